import QtQuick
import QtQuick.Controls.Basic
import Parlune

// The settings' switch: Basic's, drawn in the theme's colours, since Basic's own palette is the
// same in both themes (its off track all but vanishes on the light groups, its on track on the
// dark ones). Off, the track is the secondary ink over the window, at least 3:1 against the
// groups in both themes; on, the brand colour.
Switch {
    id: control

    readonly property color offTrack: Qt.tint(Style.windowBackground, Style.secondary)
    readonly property color onTrack: Style.brand

    indicator: Item {
        objectName: "switchIndicator"
        implicitWidth: 56
        implicitHeight: 28
        x: control.text ? (control.mirrored ? control.width - width - control.rightPadding : control.leftPadding)
                        : control.leftPadding + (control.availableWidth - width) / 2
        y: control.topPadding + (control.availableHeight - height) / 2
        opacity: control.enabled ? 1 : 0.45

        Rectangle {
            objectName: "switchTrack"
            y: 6
            width: parent.width
            height: 16
            radius: 8
            color: control.checked ? control.onTrack : control.offTrack
        }
        Rectangle {
            objectName: "switchHandle"
            x: Math.max(0, Math.min(parent.width - width, control.visualPosition * parent.width - (width / 2)))
            width: 28
            height: 28
            radius: 14
            color: control.down ? Qt.tint("white", Qt.rgba(0, 0, 0, 0.08)) : "white"
            border.width: control.visualFocus ? 2 : 1
            border.color: control.visualFocus ? Style.brand : Qt.tint(Style.windowBackground, Style.tertiary)

            Behavior on x {
                enabled: !control.down
                SmoothedAnimation { velocity: 200 }
            }
        }
    }
}
