import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Parlune

// A segmented picker: one radio button per title in one exclusive group. `activated` gives
// the chosen index; `currentIndex` is set by the owner from what it stores. The picker draws its
// own colours, so that the selected segment stands out at least 3:1 from the others, text and
// fill, in both themes and when disabled (it is never faded by opacity).
Row {
    id: root
    property var titles: []
    property int currentIndex: -1
    signal activated(int index)

    // Opaque mixes of the theme's text over a ground, as faded text would look.
    function mix(top, ground, amount) {
        return Qt.rgba(top.r * amount + ground.r * (1 - amount), top.g * amount + ground.g * (1 - amount),
                       top.b * amount + ground.b * (1 - amount), 1)
    }
    readonly property color ground: Style.controlBackground
    readonly property color ink: Qt.rgba(Style.primary.r, Style.primary.g, Style.primary.b, 1)
    // The brand's text colour: the selected text reads 4.5:1 on it in both themes.
    readonly property color selectedFill: enabled ? Style.brandText : mix(ink, ground, 0.5)
    readonly property color selectedText: !enabled || Style.dark ? ground : "white"
    readonly property color unselectedText: enabled ? mix(ink, ground, 0.85) : mix(ink, ground, 0.45)

    spacing: 0
    // One group named by its owner after its label; one choice of it per segment.
    Accessible.role: Accessible.Grouping

    ButtonGroup { id: group }
    Repeater {
        model: root.titles
        // A radio button drawn as a segment: a control's own role is what the accessibility bridge
        // reports, whatever role is set on it, and a checkable button's is a check box.
        RadioButton {
            id: segment
            required property int index
            required property string modelData
            objectName: "segment" + index
            text: modelData
            checked: index === root.currentIndex
            ButtonGroup.group: group
            focusPolicy: Qt.StrongFocus
            // The segment is its fill and its text; a button's padding.
            indicator: null
            spacing: 0
            padding: 6
            horizontalPadding: 8
            onClicked: {
                root.activated(index)
                // The owner's value wins over the click.
                checked = Qt.binding(function() { return index === root.currentIndex })
            }
            contentItem: Text {
                objectName: "segmentText"
                text: segment.text
                font: segment.font
                color: segment.checked ? root.selectedText : root.unselectedText
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                elide: Text.ElideRight
            }
            background: Rectangle {
                objectName: "segmentFill"
                implicitWidth: 100
                implicitHeight: 40
                color: segment.checked ? root.selectedFill
                     : segment.down ? root.mix(root.ink, root.ground, 0.12) : root.ground
                border.color: segment.visualFocus ? Style.brand : Style.controlBorder
                border.width: segment.visualFocus ? 2 : 1
            }
        }
    }
}
