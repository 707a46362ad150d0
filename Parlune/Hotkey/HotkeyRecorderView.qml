import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The panel for recording a new dictation hotkey. `recorder` is the HotkeyRecorderView
// object that holds the state and the rules; this file only draws it.
ColumnLayout {
    id: root
    required property var recorder
    spacing: 12

    Component.onCompleted: recorder.startMonitoring()
    Component.onDestruction: recorder.stopMonitoring()

    // The key monitor lets Escape and Return through only when no modifier is held.
    Shortcut {
        sequence: "Escape"
        onActivated: root.recorder.cancel()
    }
    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: root.recorder.canUseShortcut
        onActivated: root.recorder.useShortcut()
    }

    Label {
        text: "Hold the keys you want to use, then let go."
        font.bold: true
        font.pointSize: Qt.application.font.pointSize * 1.15
    }

    Label {
        text: root.recorder.hint
        opacity: 0.7
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }

    RowLayout {
        spacing: 10
        Layout.preferredHeight: 56

        Repeater {
            model: root.recorder.shownKeycaps
            delegate: Rectangle {
                required property var modelData
                implicitWidth: Math.max(56, capColumn.implicitWidth + 16)
                implicitHeight: 52
                radius: 8
                color: modelData.pressed ? palette.highlight : palette.button
                border.color: palette.mid

                Column {
                    id: capColumn
                    anchors.centerIn: parent
                    Label {
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: modelData.symbol
                        font.pointSize: Qt.application.font.pointSize * 1.3
                    }
                    Label {
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: modelData.name
                        font.pointSize: Qt.application.font.pointSize * 0.8
                    }
                }
            }
        }

        Label {
            visible: root.recorder.shownKeycaps.length === 0
            text: "Waiting for keys\u2026"
            opacity: 0.7
        }
    }

    Label {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        visible: root.recorder.problemText !== ""
        color: "orange"
        text: "\u26A0 " + root.recorder.problemText
    }

    Frame {
        visible: root.recorder.problemText === "" && root.recorder.showsFunctionKeyWarning
        Layout.fillWidth: true
        Label {
            width: parent.width
            wrapMode: Text.Wrap
            text: "The fn key still has an action of its own on this system, so pressing it may also trigger that."
        }
    }

    // Keeps the layout from jumping when there is nothing to say.
    Label {
        visible: root.recorder.problemText === "" && !root.recorder.showsFunctionKeyWarning
        text: " "
    }

    RowLayout {
        Layout.fillWidth: true

        Button {
            text: root.recorder.resetTitle
            onClicked: root.recorder.resetToDefault()
        }
        Item {
            Layout.fillWidth: true
        }
        Button {
            text: "Cancel"
            onClicked: root.recorder.cancel()
        }
        Button {
            text: "Use Shortcut"
            highlighted: true
            enabled: root.recorder.canUseShortcut
            onClicked: root.recorder.useShortcut()
        }
    }
}
