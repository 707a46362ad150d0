import QtQuick
import QtQuick.Controls.Basic
import Parlune

// The application's text area in the theme's colours, as ThemedTextField. Inside a ScrollView
// the view draws the frame (a FieldFrame) and the area none.
TextArea {
    id: control
    color: Qt.tint(Style.controlBackground, Style.primary)
    placeholderTextColor: Qt.tint(Style.controlBackground, Style.secondary)
    selectionColor: Style.brandText
    selectedTextColor: Style.dark ? Style.windowBackground : "white"
    // Faded once: not again inside a row that is faded as a whole.
    opacity: enabled || (parent && !parent.enabled) ? 1 : 0.45
    background: FieldFrame {
        implicitWidth: 200
        implicitHeight: 40
        focused: control.activeFocus
    }
}
