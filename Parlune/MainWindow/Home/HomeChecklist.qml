import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Parlune

// The orange card of what still blocks dictation, each open point with its fix beside it.
Rectangle {
    id: root
    required property QtObject checklist

    implicitHeight: content.implicitHeight + 32
    radius: 12
    color: Qt.rgba(Style.orange.r, Style.orange.g, Style.orange.b, 0.1)
    border.width: 1
    border.color: Qt.rgba(Style.orange.r, Style.orange.g, Style.orange.b, 0.35)

    ColumnLayout {
        id: content
        x: 16
        y: 16
        width: root.width - 32
        spacing: 8
        Text {
            objectName: "checklistHeadline"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            text: root.checklist.headline
            font: Style.headline
            color: Style.primary
        }
        Repeater {
            model: root.checklist.items
            RowLayout {
                id: row
                required property var modelData
                objectName: "checklistRow-" + modelData.id
                Layout.fillWidth: true
                Layout.minimumHeight: 24
                spacing: 10
                Symbol {
                    name: row.modelData.done ? "checkmark.circle.fill" : "circle"
                    color: row.modelData.done ? Style.green : Style.secondary
                }
                Text {
                    objectName: "title"
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    text: row.modelData.title
                    font: Style.body
                    color: Style.primary
                }
                Item {
                    Layout.fillWidth: true
                    Layout.minimumWidth: 12
                }
                Text {
                    visible: row.modelData.trailing === "allowed"
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    text: "Allowed"
                    font: Style.body
                    color: Style.secondary
                }
                ThemedButton {
                    objectName: "allowButton"
                    visible: row.modelData.trailing === "allowMicrophone" || row.modelData.trailing === "allowAccessibility"
                    text: "Allow\u2026"
                    onClicked: row.modelData.trailing === "allowMicrophone" ? root.checklist.allowMicrophone()
                                                                            : root.checklist.allowAccessibility()
                }
                ThemedButton {
                    objectName: "reinstallButton"
                    visible: row.modelData.trailing === "reinstallHotkey"
                    text: "Open\u2026"
                    onClicked: root.checklist.reinstallHotkey()
                }
                // The speech model's status.
                Loader {
                    active: row.modelData.trailing === "modelStatus"
                    visible: active
                    sourceComponent: modelStatus
                }
            }
        }
    }

    Component {
        id: modelStatus
        Item {
            implicitWidth: status.implicitWidth
            implicitHeight: status.implicitHeight
            readonly property string state: root.checklist.modelState
            RowLayout {
                id: status
                spacing: 8
                ThemedButton {
                    objectName: "downloadButton"
                    visible: root.checklist.modelState === "idle"
                    text: root.checklist.downloadTitle
                    onClicked: root.checklist.prepareModel()
                }
                ThemedProgressBar {
                    objectName: "downloadProgress"
                    Accessible.name: "Speech model download"
                    visible: root.checklist.modelState === "downloading"
                    Layout.preferredWidth: 90
                    from: 0
                    to: 1
                    value: root.checklist.progress
                }
                Text {
                    objectName: "downloadPercent"
                    visible: root.checklist.modelState === "downloading"
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    text: root.checklist.percent
                    font.family: Style.body.family
                    font.pixelSize: Style.body.pixelSize
                    color: Style.secondary
                }
                ThemedBusyIndicator {
                    visible: root.checklist.modelState === "loading"
                    running: visible
                    Layout.preferredWidth: 16
                    Layout.preferredHeight: 16
                }
                Text {
                    visible: root.checklist.modelState === "loading"
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    text: "Setting up\u2026"
                    font: Style.body
                    color: Style.secondary
                }
                Text {
                    visible: root.checklist.modelState === "ready"
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    text: "Ready"
                    font: Style.body
                    color: Style.secondary
                }
                ThemedButton {
                    objectName: "retryButton"
                    visible: root.checklist.modelState === "failed"
                    text: "Try Again"
                    ToolTip.text: root.checklist.failure
                    ToolTip.visible: hovered && root.checklist.failure !== ""
                    ToolTip.delay: 600
                    onClicked: root.checklist.prepareModel()
                }
            }
        }
    }
}
