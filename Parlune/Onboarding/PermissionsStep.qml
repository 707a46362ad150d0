import QtQuick
import QtQuick.Layouts
import Parlune

// The grants Parlune needs, each following the permissions manager while the page shows.
ColumnLayout {
    id: root
    required property QtObject flow

    spacing: 20

    StepHeader {
        Layout.fillWidth: true
        title: "Two permissions"
        subtitle: "Parlune needs two things from this computer: the microphone, which your desktop session "
                  + "grants, and an X11 display, through which it hears the hotkey and pastes."
    }
    PermissionRow {
        objectName: "microphone"
        Layout.fillWidth: true
        icon: "mic.fill"
        title: "Microphone"
        detail: "To hear you while you hold the hotkey. Nothing is recorded otherwise."
        granted: root.flow.microphoneGranted
        onGrant: root.flow.requestMicrophone()
    }
    PermissionRow {
        objectName: "accessibility"
        Layout.fillWidth: true
        icon: "accessibility"
        title: "Accessibility"
        detail: root.flow.accessibilityDetail
        granted: root.flow.accessibilityGranted
        onGrant: root.flow.requestAccessibility()
    }
    Item { Layout.fillHeight: true }
}
