import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlune

// The panel for recording a new dictation hotkey. `recorder` is the HotkeyRecorderView
// object that holds the state and the rules; this file only draws it.
ColumnLayout {
    id: root
    required property var recorder
    spacing: 12
    // Named after the row it stands in for, the one it changes.
    Accessible.role: Accessible.Grouping
    Accessible.name: "Dictation shortcut"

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
        font.family: Style.title3.family
        font.pixelSize: Style.title3.pixelSize
        font.weight: Font.DemiBold
        color: Style.primary
    }

    Label {
        text: root.recorder.hint
        color: Style.secondary
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }

    RowLayout {
        spacing: 10
        Layout.preferredHeight: 56

        HotkeyKeycaps {
            caps: root.recorder.shownKeycaps
        }

        Label {
            visible: root.recorder.shownKeycaps.length === 0
            text: "Waiting for keys\u2026"
            color: Style.secondary
        }
    }

    Label {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        visible: root.recorder.problemText !== ""
        color: Style.orangeText
        text: "\u26A0 " + root.recorder.problemText
    }

    GlobeKeyWarning {
        objectName: "globeWarning"
        visible: root.recorder.problemText === "" && root.recorder.showsFunctionKeyWarning
        Layout.fillWidth: true
        boxed: true
        onOpenKeyboardSettings: root.recorder.openKeyboardSettings()
    }

    // Keeps the layout from jumping when there is nothing to say.
    Label {
        visible: root.recorder.problemText === "" && !root.recorder.showsFunctionKeyWarning
        text: " "
    }

    RowLayout {
        Layout.fillWidth: true

        ThemedButton {
            text: root.recorder.resetTitle
            onClicked: root.recorder.resetToDefault()
        }
        Item {
            Layout.fillWidth: true
        }
        ThemedButton {
            text: "Cancel"
            onClicked: root.recorder.cancel()
        }
        ThemedButton {
            text: "Use Shortcut"
            highlighted: true
            enabled: root.recorder.canUseShortcut
            onClicked: root.recorder.useShortcut()
        }
    }
}
