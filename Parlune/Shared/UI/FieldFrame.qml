import QtQuick
import Parlune

// The frame of a text field or text area: the field's ground with an outline at least 3:1
// against the window and the groups, the brand colour while `focused`.
Rectangle {
    property bool focused: false
    implicitWidth: 200
    implicitHeight: 40
    radius: 3
    color: Style.controlBackground
    border.width: focused ? 2 : 1
    border.color: focused ? Style.brandText : Style.controlBorder
}
