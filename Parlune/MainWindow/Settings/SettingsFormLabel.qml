import QtQuick
import QtQuick.Layouts
import Parlune

// A control's title with its explanatory note under it.
ColumnLayout {
    property string title
    property string note
    spacing: 2
    Text {
        Layout.fillWidth: true
        text: parent.title
        font: Style.body
        color: Style.primary
        wrapMode: Text.Wrap
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Text {
        objectName: "note"
        visible: parent.note !== ""
        Layout.fillWidth: true
        text: parent.note
        font: Style.callout
        color: Style.secondary
        wrapMode: Text.Wrap
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
