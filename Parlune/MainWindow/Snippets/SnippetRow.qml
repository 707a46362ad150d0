import QtQuick
import QtQuick.Layouts
import Parlune

// One snippet: its quoted trigger, its expansion cut to two lines, Edit and Delete.
Item {
    id: root
    property string trigger
    property string expansion
    signal edit()
    signal remove()

    objectName: "snippetRow"
    implicitHeight: row.implicitHeight + 4

    RowLayout {
        id: row
        y: 2
        width: parent.width
        spacing: 8
        Column {
            Layout.fillWidth: true
            spacing: 2
            Text {
                width: parent.width
                text: root.trigger
                font.family: Style.body.family
                font.pixelSize: Style.body.pixelSize
                font.weight: Font.Medium
                color: Style.primary
                elide: Text.ElideRight
            }
            Text {
                objectName: "expansion"
                width: parent.width
                text: root.expansion
                font: Style.callout
                color: Style.secondary
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
            }
        }
        SymbolButton { objectName: "editButton"; text: "Edit"; symbol: "pencil"; onClicked: root.edit() }
        SymbolButton { objectName: "deleteButton"; text: "Delete"; symbol: "trash"; onClicked: root.remove() }
    }
}
