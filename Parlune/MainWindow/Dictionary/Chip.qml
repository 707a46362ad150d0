import QtQuick
import Parlune

// One pending alternative on a capsule, with a button that removes it.
Rectangle {
    id: root
    property string text
    signal remove()

    objectName: "chip"
    implicitWidth: 8 + label.implicitWidth + 4 + removeButton.implicitWidth + 5
    implicitHeight: Math.max(label.implicitHeight, removeButton.implicitHeight) + 6
    radius: height / 2
    color: Style.quaternaryFill

    Text {
        id: label
        x: 8
        anchors.verticalCenter: parent.verticalCenter
        text: root.text
        font: Style.body
        color: Style.primary
    }
    SymbolButton {
        id: removeButton
        objectName: "removeChip"
        x: label.x + label.implicitWidth + 4
        anchors.verticalCenter: parent.verticalCenter
        implicitWidth: symbolSize
        implicitHeight: symbolSize
        symbolSize: Style.body.pixelSize
        symbol: "xmark.circle.fill"
        text: "Remove " + root.text
        onClicked: root.remove()
    }
}
