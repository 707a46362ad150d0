import QtQuick
import Parlune

// The title block at the top of the guide's later pages.
Column {
    id: root
    property string title
    property string subtitle

    spacing: 6

    Text {
        width: root.width
        text: root.title
        font.family: Style.title.family
        font.pixelSize: Style.title.pixelSize
        font.weight: Font.Bold
        color: Style.primary
        wrapMode: Text.Wrap
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Text {
        width: root.width
        text: root.subtitle
        font: Style.body
        color: Style.secondary
        wrapMode: Text.Wrap
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
