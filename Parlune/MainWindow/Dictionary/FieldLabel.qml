import QtQuick
import QtQuick.Layouts
import Parlune

// The label at the head of an editor row, right-aligned in a fixed box so every row's field
// starts at the same place.
Text {
    width: 92
    Layout.preferredWidth: 92
    Layout.minimumWidth: 92
    horizontalAlignment: Text.AlignRight
    font: Style.body
    color: Style.primary
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
