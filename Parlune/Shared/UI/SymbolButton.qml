import QtQuick
import QtQuick.Controls.Basic
import Parlune

// A borderless button showing only a symbol; its title is the tooltip and what accessibility
// reads out.
AbstractButton {
    id: root
    property string symbol
    property color symbolColor: Style.secondary
    property real symbolSize: Style.body.pixelSize + 2

    implicitWidth: symbolSize + 8
    implicitHeight: symbolSize + 8
    hoverEnabled: true
    focusPolicy: Qt.TabFocus
    Accessible.role: Accessible.Button
    Accessible.name: text
    ToolTip.text: text
    ToolTip.visible: hovered && text !== ""
    ToolTip.delay: 600
    opacity: enabled ? 1 : 0.4

    background: Rectangle {
        radius: 5
        color: root.down ? Style.quaternaryFill : "transparent"
        border.width: root.visualFocus ? 2 : 0
        border.color: Style.brand
    }
    contentItem: Item {
        Symbol {
            anchors.centerIn: parent
            name: root.symbol
            color: root.symbolColor
            size: root.symbolSize
        }
    }
}
