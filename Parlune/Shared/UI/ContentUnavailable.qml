import QtQuick
import QtQuick.Controls.Basic
import Parlune

// The empty-state view: a large symbol, a title, a description and optional actions (the
// children), centred in its parent. With `query` set it is the no-results view for that search.
Column {
    id: root
    property string symbol
    property string title
    property string description
    property string query
    default property alias actions: actionRow.data

    readonly property string shownTitle: query !== "" ? "No Results for \u201C" + query + "\u201D" : title
    readonly property string shownDescription: query !== "" ? "Check the spelling or try a new search." : description

    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 40 : 400, 420)
    spacing: 8

    Symbol {
        anchors.horizontalCenter: parent.horizontalCenter
        name: root.query !== "" ? "magnifyingglass" : root.symbol
        color: Style.secondary
        size: 40
    }
    Item { width: 1; height: 2 }
    Text {
        objectName: "emptyTitle"
        width: parent.width
        horizontalAlignment: Text.AlignHCenter
        text: root.shownTitle
        font: Style.title3
        color: Style.primary
        wrapMode: Text.Wrap
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Text {
        objectName: "emptyDescription"
        width: parent.width
        horizontalAlignment: Text.AlignHCenter
        visible: text !== ""
        text: root.shownDescription
        font: Style.body
        color: Style.secondary
        wrapMode: Text.Wrap
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Row {
        id: actionRow
        anchors.horizontalCenter: parent.horizontalCenter
        visible: children.length > 0
        topPadding: 6
        spacing: 12
    }
}
