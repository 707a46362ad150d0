import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Parlune

// One downloadable model: its name and purpose, its progress or failure, and at the trailing edge
// the button that starts or retries it, or its state. Everything comes from `row`
// (ModelRowPresenter); every button runs `row.download()`.
Rectangle {
    id: root
    required property QtObject row

    implicitHeight: content.implicitHeight + 28
    radius: 10
    color: Qt.rgba(Style.quaternaryFill.r, Style.quaternaryFill.g, Style.quaternaryFill.b,
                   Style.quaternaryFill.a * 0.5)

    RowLayout {
        id: content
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
                name: root.row.icon
                size: Style.title2.pixelSize
                color: Style.brandText
            }
        }

        ColumnLayout {
            Layout.alignment: Qt.AlignTop
            Layout.fillWidth: true
            spacing: 4
            Text {
                text: root.row.title
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                font: Style.headline
                color: Style.primary
            }
            Text {
                Layout.fillWidth: true
                text: root.row.detail
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                font: Style.body
                color: Style.secondary
                wrapMode: Text.Wrap
            }
            Item {
                objectName: "track"
                visible: root.row.showsBar
                Layout.fillWidth: true
                Layout.topMargin: 6
                Layout.preferredHeight: 6
                Rectangle {
                    width: parent.width
                    height: parent.height
                    radius: height / 2
                    color: Qt.rgba(Style.primary.r, Style.primary.g, Style.primary.b, 0.12)
                }
                Rectangle {
                    objectName: "fill"
                    width: parent.width * root.row.barValue
                    height: parent.height
                    radius: height / 2
                    color: Style.brand
                }
            }
            Text {
                objectName: "amounts"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                visible: root.row.amounts !== ""
                text: root.row.amounts
                font: Style.callout
                color: Style.secondary
            }
            RowLayout {
                objectName: "failure"
                visible: root.row.message !== ""
                Layout.fillWidth: true
                Layout.topMargin: 2
                spacing: 4
                Symbol {
                    Layout.alignment: Qt.AlignTop
                    name: "exclamationmark.triangle.fill"
                    size: Style.callout.pixelSize
                    color: Style.orange
                }
                Text {
                    Layout.fillWidth: true
                    text: root.row.message
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    font: Style.callout
                    color: Style.orangeText
                    wrapMode: Text.Wrap
                }
            }
        }

        // The trailing element: one of the following shows.
        ColumnLayout {
            objectName: "action"
            visible: root.row.button !== ""
            Layout.alignment: Qt.AlignTop
            spacing: 4
            ThemedButton {
                objectName: "button"
                Layout.alignment: Qt.AlignRight
                text: root.row.button
                onClicked: root.row.download()
            }
            Text {
                objectName: "size"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                visible: root.row.size !== ""
                Layout.alignment: Qt.AlignRight
                text: root.row.size
                font: Style.callout
                color: Style.secondary
            }
        }
        Text {
            objectName: "percent"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            visible: root.row.percent !== ""
            Layout.alignment: Qt.AlignTop
            text: root.row.percent
            font: Style.headline
            color: Style.primary
        }
        RowLayout {
            objectName: "badge"
            visible: root.row.badge !== ""
            Layout.alignment: Qt.AlignTop
            spacing: 4
            Symbol {
                name: "checkmark.circle.fill"
                color: Style.green
            }
            Text {
                text: root.row.badge
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                font: Style.body
                color: Style.greenText
            }
        }
        Text {
            objectName: "note"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            visible: root.row.note !== ""
            Layout.alignment: Qt.AlignTop
            text: root.row.note
            font: Style.body
            color: Style.secondary
        }
        RowLayout {
            objectName: "settingUp"
            visible: root.row.settingUp
            Layout.alignment: Qt.AlignTop
            spacing: 6
            ThemedBusyIndicator {
                Layout.preferredWidth: 16
                Layout.preferredHeight: 16
                running: parent.visible
            }
            Text {
                text: "Setting up\u2026"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                font: Style.body
                color: Style.secondary
            }
        }
    }
}
