import QtQuick
import QtQuick.Controls.Basic
import Parlune

// One dictation: its final text (selectable, cut to four lines), its time and a copy button;
// a right-click anywhere on the row offers Copy and Delete.
Item {
    id: root
    property string text
    property string time
    signal copy()
    signal remove()

    objectName: "historyRow"
    implicitHeight: Math.max(textBox.height, timeText.implicitHeight, copyButton.implicitHeight) + 20

    Rectangle {
        width: parent.width
        height: 1
        color: Style.separator
    }
    MouseArea {
        objectName: "rowMenuArea"
        anchors.fill: parent
        acceptedButtons: Qt.RightButton
        onClicked: (mouse) => menu.popup()
    }
    // Qt 6.4's Text limits lines but cannot be selected, so a read-only edit cut to four lines.
    Item {
        id: textBox
        y: 10
        width: parent.width - 12 - timeText.implicitWidth - 12 - copyButton.implicitWidth - 12
        height: Math.min(finalText.contentHeight, 4 * metrics.height)
        clip: true
        TextEdit {
            id: finalText
            objectName: "finalText"
            width: parent.width
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            text: root.text
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.Wrap
            font: Style.body
            color: Style.primary
            selectionColor: Style.brand
            textFormat: TextEdit.PlainText
        }
        FontMetrics { id: metrics; font: Style.body }
    }
    Text {
        id: timeText
        objectName: "time"
        x: copyButton.x - 12 - width
        y: 10
        Accessible.role: Accessible.StaticText
        Accessible.name: text
        text: root.time
        font: Style.callout
        color: Style.secondary
    }
    SymbolButton {
        id: copyButton
        objectName: "copyButton"
        x: parent.width - width
        y: 10 - 4
        text: "Copy"
        // Said with its dictation, so a screen reader tells the rows' buttons apart.
        Accessible.name: "Copy \u201C" + root.text + "\u201D"
        symbol: "doc.on.doc"
        onClicked: root.copy()
    }
    ThemedMenu {
        id: menu
        MenuItem { objectName: "menuCopy"; text: "Copy"; onTriggered: root.copy() }
        MenuItem {
            objectName: "menuDelete"
            text: "Delete"
            palette.windowText: Style.redText
            onTriggered: root.remove()
        }
    }
}
