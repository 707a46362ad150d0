import QtQuick
import QtQuick.Layouts
import Parlune

// One dictionary entry: its term, the forms it is also heard as, Edit and Delete.
Item {
    id: root
    property string term
    property string alsoHeardAs
    signal edit()
    signal remove()

    objectName: "entryRow"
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
                text: root.term
                font.family: Style.body.family
                font.pixelSize: Style.body.pixelSize
                font.weight: Font.Medium
                color: Style.primary
                elide: Text.ElideRight
            }
            Text {
                objectName: "alsoHeardAs"
                width: parent.width
                visible: text !== ""
                text: root.alsoHeardAs
                font: Style.callout
                color: Style.secondary
                elide: Text.ElideRight
            }
        }
        SymbolButton { objectName: "editButton"; text: "Edit"; symbol: "pencil"; onClicked: root.edit() }
        SymbolButton { objectName: "deleteButton"; text: "Delete"; symbol: "trash"; onClicked: root.remove() }
    }
}
