import QtQuick
import QtQuick.Controls.Basic
import Parlune

// The application's text field in the theme's colours (Basic's field is white in both themes):
// the text 4.5:1 and the placeholder 3:1 on the field, the outline 3:1 around it.
TextField {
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
