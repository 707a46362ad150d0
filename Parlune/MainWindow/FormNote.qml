import QtQuick
import Parlune

// The settings tabs' explanatory line: callout font, secondary colour.
Text {
    font: Style.callout
    color: Style.secondary
    wrapMode: Text.Wrap
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
