import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Parlune

// A segmented picker: one checkable button per title in one exclusive group. `activated` gives
// the chosen index; `currentIndex` is set by the owner from what it stores.
Row {
    id: root
    property var titles: []
    property int currentIndex: -1
    signal activated(int index)

    spacing: 0
    // Inside a row that is disabled, and faded, as a whole it would fade twice.
    opacity: enabled || (parent && !parent.enabled) ? 1 : 0.45

    ButtonGroup { id: group }
    Repeater {
        model: root.titles
        Button {
            required property int index
            required property string modelData
            objectName: "segment" + index
            text: modelData
            checkable: true
            checked: index === root.currentIndex
            ButtonGroup.group: group
            focusPolicy: Qt.StrongFocus
            onClicked: {
                root.activated(index)
                // The owner's value wins over the click.
                checked = Qt.binding(function() { return index === root.currentIndex })
            }
        }
    }
}
