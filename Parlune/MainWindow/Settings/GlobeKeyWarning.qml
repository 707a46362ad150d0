import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Parlune

// The warning that fn also opens the emoji picker: a plain row on the Shortcut tab, a tinted box
// on the home page and in the hotkey recorder. Draws nothing while `systemActs` is false.
Rectangle {
    id: root
    property bool boxed: false
    property bool systemActs: true
    signal openKeyboardSettings()

    visible: systemActs
    implicitWidth: content.implicitWidth + 2 * content.x
    implicitHeight: content.implicitHeight + 2 * content.y
    radius: 8
    color: boxed ? Qt.rgba(Style.brand.r, Style.brand.g, Style.brand.b, 0.12) : "transparent"

    RowLayout {
        id: content
        x: root.boxed ? 12 : 0
        y: root.boxed ? 8 : 0
        width: root.width - 2 * x
        spacing: 10
        Symbol {
            name: "globe"
            color: Style.brandText
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Text {
                Layout.fillWidth: true
                text: "fn also opens the emoji picker"
                font: Style.body
                color: Style.primary
                wrapMode: Text.Wrap
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Text {
                Layout.fillWidth: true
                text: "Keyboard \u203A Press \uD83C\uDF10 key to \u203A Do Nothing"
                font: Style.callout
                color: Style.secondary
                wrapMode: Text.Wrap
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
        Item { Layout.minimumWidth: 12 }
        ThemedButton {
            objectName: "openKeyboardSettings"
            text: "Open Keyboard Settings"
            icon.source: "image://symbol/arrow.up.forward.app"
            highlighted: true
            onClicked: root.openKeyboardSettings()
        }
    }
}
