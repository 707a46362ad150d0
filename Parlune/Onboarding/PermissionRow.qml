import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Parlune

// One permission: what it is for, and either the green "Allowed" or the button that asks for it.
Rectangle {
    id: root
    property string icon
    property string title
    property string detail
    property bool granted: false
    signal grant()

    implicitHeight: row.implicitHeight + 28
    radius: 10
    color: Qt.rgba(Style.quaternaryFill.r, Style.quaternaryFill.g, Style.quaternaryFill.b,
                   Style.quaternaryFill.a * 0.5)

    RowLayout {
        id: row
        x: 14
        y: 14
        width: root.width - 28
        spacing: 14

        Item {
            Layout.alignment: Qt.AlignTop
            Layout.preferredWidth: 32
            Layout.preferredHeight: Style.title2.pixelSize
            Symbol {
                anchors.centerIn: parent
                name: root.icon
                size: Style.title2.pixelSize
                color: Style.brandText
            }
        }
        ColumnLayout {
            Layout.alignment: Qt.AlignTop
            Layout.fillWidth: true
            spacing: 4
            Text {
                text: root.title
                font: Style.headline
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                color: Style.primary
            }
            Text {
                objectName: "detail"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                Layout.fillWidth: true
                text: root.detail
                font: Style.body
                color: Style.secondary
                wrapMode: Text.Wrap
            }
        }
        RowLayout {
            objectName: "badge"
            Layout.alignment: Qt.AlignTop
            visible: root.granted
            spacing: 4
            Symbol {
                name: "checkmark.circle.fill"
                color: Style.green
            }
            Text {
                text: "Allowed"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                font: Style.body
                color: Style.greenText
            }
        }
        ThemedButton {
            objectName: "allow"
            Layout.alignment: Qt.AlignTop
            visible: !root.granted
            text: "Allow\u2026"
            onClicked: root.grant()
        }
    }
}
