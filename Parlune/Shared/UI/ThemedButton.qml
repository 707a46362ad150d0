import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Controls.impl
import Parlune

// The application's push button in the theme's colours, since Basic's own palette is the light
// one in both themes. Its outline stands 3:1 from the window, the groups and the fields; the
// primary action (`highlighted`) and a `destructive` one are filled, their text 4.5:1 on the
// fill. Disabled, it is drawn plain and faded, never filled, so it never outshines the others.
// `flat` shows its face only while pressed or focused.
Button {
    id: control
    property bool destructive: false

    readonly property bool filled: enabled && (highlighted || destructive)
    readonly property color face: !filled ? Style.controlFill : destructive ? Style.redText : Style.brandText
    readonly property color label: filled ? (Style.dark ? Style.windowBackground : "white")
                                          : Qt.tint(flat ? Style.windowBackground : face, Style.primary)

    // Faded once: not again inside a row that is faded as a whole.
    opacity: enabled || (parent && !parent.enabled) ? 1 : 0.45
    icon.color: label

    contentItem: IconLabel {
        objectName: "buttonLabel"
        spacing: control.spacing
        mirrored: control.mirrored
        display: control.display
        icon: control.icon
        text: control.text
        font: control.font
        color: control.label
    }
    background: Rectangle {
        objectName: "buttonFace"
        // Basic's size, which the layouts were made for.
        implicitWidth: 100
        implicitHeight: 40
        radius: 6
        visible: !control.flat || control.down || control.visualFocus
        color: control.down ? Qt.tint(control.face, Style.dark ? Qt.rgba(1, 1, 1, 0.12) : Qt.rgba(0, 0, 0, 0.12))
                            : control.face
        border.width: control.visualFocus ? 2 : 1
        border.color: control.visualFocus ? (control.filled ? Qt.tint(Style.windowBackground, Style.primary) : Style.brandText) : control.filled ? control.face : Style.controlBorder
    }
}
