import QtQuick
import Parlune

// One tab of the settings page's tab bar: its symbol over its title.
FocusScope {
    id: root
    property string title
    property string symbol
    property bool selected: false
    signal activated()

    objectName: "settingsTab-" + title
    implicitWidth: Math.max(64, label.implicitWidth) + 12
    implicitHeight: label.implicitHeight + 12
    activeFocusOnTab: true
    Accessible.role: Accessible.PageTab
    Accessible.name: title
    Accessible.selected: selected
    Keys.onSpacePressed: root.activated()

    Rectangle {
        objectName: "tabBackground"
        anchors.fill: parent
        radius: 8
        color: Qt.rgba(Style.primary.r, Style.primary.g, Style.primary.b,
                       root.selected ? 0.08 : mouse.containsMouse ? 0.04 : 0)
        border.width: root.activeFocus ? 2 : 0
        border.color: Style.brand
    }
    Column {
        id: label
        anchors.centerIn: parent
        spacing: 3
        Item {
            width: Math.max(64, titleText.implicitWidth)
            height: 20
            Symbol {
                anchors.centerIn: parent
                name: root.symbol
                size: 17
                color: root.selected ? Style.brandText : Style.secondary
            }
        }
        Text {
            id: titleText
            anchors.horizontalCenter: parent.horizontalCenter
            text: root.title
            font: Style.callout
            color: root.selected ? Style.brandText : Style.secondary
        }
    }
    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        onClicked: root.activated()
    }
}
