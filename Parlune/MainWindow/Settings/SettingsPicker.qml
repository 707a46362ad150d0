import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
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

    // Basic's field, read-only as these pickers are, named by the value it shows: Basic's own
    // reached a screen reader as a nameless text beside the picker.
    contentItem: T.TextField {
        leftPadding: control.mirrored ? 1 : 12
        rightPadding: control.mirrored ? 12 : 1
        topPadding: 6 - control.padding
        bottomPadding: 6 - control.padding
        text: control.displayText
        Accessible.name: text
        enabled: false
        autoScroll: false
        readOnly: true
        color: control.palette.buttonText
        verticalAlignment: Text.AlignVCenter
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
        // The current value, as a screen reader hears an open list.
        Accessible.selected: control.currentIndex === index
        hoverEnabled: control.hoverEnabled
    }
}
