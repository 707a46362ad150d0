import QtQuick
import Parlune

// One sidebar entry: the section's symbol and title, an optional shortcut hint at the right end.
FocusScope {
    id: root
    property string title
    property string symbol
    property bool selected: false
    property string shortcut: ""
    signal activated()

    objectName: "sidebarRow-" + title
    implicitHeight: label.implicitHeight + 12
    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: title
    Accessible.selected: selected
    Keys.onSpacePressed: root.activated()

    Rectangle {
        objectName: "rowBackground"
        anchors.fill: parent
        radius: 6
        color: root.selected ? Qt.rgba(Style.brand.r, Style.brand.g, Style.brand.b, 0.18)
             : mouse.containsMouse ? Qt.rgba(Style.primary.r, Style.primary.g, Style.primary.b, 0.05)
             : "transparent"
        border.width: root.activeFocus ? 2 : 0
        border.color: Style.brand
    }
    Row {
        id: label
        x: 8
        anchors.verticalCenter: parent.verticalCenter
        width: parent.width - 16
        spacing: 8
        Item {
            width: 18
            height: titleText.height
            Symbol {
                anchors.centerIn: parent
                name: root.symbol
                color: root.selected ? Style.brandText : Style.secondary
            }
        }
        Text {
            id: titleText
            text: root.title
            font.family: Style.body.family
            font.pixelSize: Style.body.pixelSize
            font.weight: root.selected ? Font.Medium : Font.Normal
            color: root.selected ? Style.brandText : Style.primary
            // The row spaces only the items it shows: the hint brings a gap of its own.
            width: label.width - 18 - label.spacing - (hint.visible ? label.spacing + hint.width : 0)
            elide: Text.ElideRight
        }
        Text {
            id: hint
            objectName: "shortcutHint"
            visible: root.shortcut !== ""
            width: visible ? implicitWidth : 0
            text: root.shortcut
            font: Style.callout
            color: Style.secondary
            anchors.verticalCenter: parent.verticalCenter
        }
    }
    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        onClicked: root.activated()
    }
}
