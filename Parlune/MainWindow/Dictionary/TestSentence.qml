import QtQuick
import QtQuick.Controls.Basic
import Parlune

// "Try it": a sentence field and, while it holds anything, what a dictation would make of it,
// selectable for copying.
Column {
    id: root
    property string sample
    property string result
    signal edited(string text)

    spacing: 6
    ThemedTextField {
        objectName: "sampleField"
        width: parent.width
        placeholderText: "Type or dictate a sentence to test"
        Accessible.name: "Try it"
        text: root.sample
        onTextEdited: root.edited(text)
    }
    TextEdit {
        objectName: "testResult"
        width: parent.width
        visible: root.sample !== ""
        text: root.result
        readOnly: true
        selectByMouse: true
        wrapMode: TextEdit.Wrap
        textFormat: TextEdit.PlainText
        font: Style.body
        color: Style.secondary
        selectionColor: Style.brand
    }
}
