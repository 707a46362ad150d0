import QtQuick
import Parlune

// A control's title with its explanatory note under it. A plain column, not a layout: a row's
// layout reads its height again whenever the texts wrap anew, so a height from a narrower moment
// never stays behind.
Item {
    id: root
    property string title
    property string note
    implicitWidth: Math.max(titleText.implicitWidth, noteText.visible ? noteText.implicitWidth : 0)
    implicitHeight: column.height
    Column {
        id: column
        width: root.width
        spacing: 2
        Text {
            id: titleText
            width: parent.width
            text: root.title
            font: Style.body
            color: Style.primary
            wrapMode: Text.Wrap
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Text {
            id: noteText
            objectName: "note"
            visible: root.note !== ""
            width: parent.width
            text: root.note
            font: Style.callout
            color: Style.secondary
            wrapMode: Text.Wrap
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
}
