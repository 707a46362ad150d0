import QtQuick
import QtQuick.Controls.Basic
import Parlune

// The settings' drop-down: Basic's, its field, chevrons and list in the theme's colours, since
// Basic's own palette is the light one in both themes. In the light theme it keeps Basic's look.
ComboBox {
    id: control

    palette.button: Style.dark ? Qt.tint(Style.windowBackground, Qt.rgba(1, 1, 1, 0.12)) : "#e0e0e0"
    palette.mid: Style.dark ? Qt.tint(Style.windowBackground, Qt.rgba(1, 1, 1, 0.2)) : "#bdbdbd"
    palette.buttonText: Style.dark ? Qt.tint(Style.windowBackground, Style.primary) : "#26282a"
    // The chevrons.
    palette.dark: Style.dark ? Qt.tint(Style.windowBackground, Style.primary) : "#353637"
    // The list.
    palette.window: Style.dark ? Style.controlBackground : "#ffffff"
    palette.text: Style.dark ? Qt.tint(Style.controlBackground, Style.primary) : "#353637"
    palette.light: Style.dark ? Qt.tint(Style.controlBackground, Qt.rgba(1, 1, 1, 0.12)) : "#f6f6f6"
    palette.midlight: Style.dark ? Qt.tint(Style.controlBackground, Qt.rgba(1, 1, 1, 0.18)) : "#e4e4e4"
    palette.highlightedText: Style.dark ? Qt.tint(Style.controlBackground, Style.primary) : "#090909"

    // Basic draws a disabled drop-down as an enabled one. Faded once: not again inside a row
    // that is faded as a whole.
    opacity: enabled || (parent && !parent.enabled) ? 1 : 0.45

    // Basic's field has no outline; this one's marks it 3:1 against the groups.
    background: Rectangle {
        implicitWidth: 140
        implicitHeight: 40
        radius: 4
        color: control.down ? control.palette.mid : control.palette.button
        border.color: control.visualFocus ? Style.brandText : Style.controlBorder
        border.width: control.visualFocus ? 2 : 1
    }

    // Basic's own rows take their background from the light palette, which left the current
    // row white with light text in the dark theme: these rows read the list's colours above.
    delegate: ItemDelegate {
        objectName: "pickerRow"
        width: ListView.view.width
        text: control.textRole ? (Array.isArray(control.model) ? modelData[control.textRole] : model[control.textRole])
                               : modelData
        palette.text: control.palette.text
        palette.highlightedText: control.palette.highlightedText
        palette.light: control.palette.light
        palette.midlight: control.palette.midlight
        font.weight: control.currentIndex === index ? Font.DemiBold : Font.Normal
        highlighted: control.highlightedIndex === index
        hoverEnabled: control.hoverEnabled
    }
}
