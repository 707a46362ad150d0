import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Parlune

// The Snippets page; `presenter` is a SnippetsViewModel. Layout, focus flow and modes follow
// the Dictionary page; a trigger another snippet already answers to cannot be saved.
MainPage {
    id: root
    required property QtObject presenter
    objectName: "snippetsView"
    layout: MainPage.Layout.Fill
    spacing: 16

    function applyFocus() {
        if (presenter.focus === 0) triggerField.forceActiveFocus()
        else if (presenter.focus === 1) expansionField.forceActiveFocus()
    }
    Connections {
        target: root.presenter
        function onFocusChanged() { root.applyFocus() }
    }
    Component.onCompleted: applyFocus()

    Column {
        id: header
        width: parent.width
        spacing: 4
        Text {
            width: parent.width
            text: "Say a phrase, get your text."
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            font: Style.headline
            color: Style.primary
            wrapMode: Text.Wrap
        }
        Text {
            width: parent.width
            text: "Say the trigger anywhere in a dictation and Parlune inserts the text exactly as you typed it. Pick a phrase you wouldn\u2019t say otherwise, like \u201Cmy calendly link\u201D."
            font: Style.body
            color: Style.secondary
            wrapMode: Text.Wrap
        }
    }

    Column {
        id: editor
        width: parent.width
        spacing: 10

        RowLayout {
            width: parent.width
            spacing: 8
            FieldLabel { text: "When I say"; Layout.alignment: Qt.AlignBaseline }
            ThemedTextField {
                id: triggerField
                objectName: "triggerField"
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignBaseline
                placeholderText: "e.g. my calendly link"
                Accessible.name: "When I say"
                text: root.presenter.trigger
                onTextEdited: root.presenter.trigger = text
                Keys.onReturnPressed: root.presenter.submitTrigger()
                Keys.onEnterPressed: root.presenter.submitTrigger()
            }
        }
        RowLayout {
            width: parent.width
            spacing: 8
            FieldLabel {
                id: expansionLabel
                text: "Insert"
                // On the first line's baseline, the field's.
                Layout.alignment: Qt.AlignTop
                Layout.topMargin: expansionField.baselineOffset - expansionLabel.baselineOffset
            }
            ScrollView {
                id: expansionBox
                Layout.fillWidth: true
                // Grows with its text from three lines to eight, then scrolls.
                readonly property real fieldPadding: expansionField.topPadding + expansionField.bottomPadding
                Layout.preferredHeight: Math.min(Math.max(expansionField.implicitHeight, 3 * lines.height + fieldPadding),
                                                 8 * lines.height + fieldPadding)
                background: FieldFrame { focused: expansionField.activeFocus }
                ThemedTextArea {
                    id: expansionField
                    objectName: "expansionField"
                    placeholderText: "Text to insert. Alt+Return for a new line"
                    Accessible.name: "Insert"
                    wrapMode: TextEdit.Wrap
                    background: null
                    text: root.presenter.expansion
                    onTextChanged: if (text !== root.presenter.expansion) root.presenter.expansion = text
                    // Plain Return does nothing here; Alt+Return types the line break.
                    function returnKey(event) {
                        if (event.modifiers & Qt.AltModifier) insert(cursorPosition, "\n")
                        event.accepted = true
                    }
                    Keys.onReturnPressed: (event) => returnKey(event)
                    Keys.onEnterPressed: (event) => returnKey(event)
                }
            }
            FontMetrics { id: lines; font: Style.body }
        }
        RowLayout {
            width: parent.width
            spacing: 8
            Row {
                objectName: "duplicateNotice"
                visible: root.presenter.duplicateMessage !== ""
                Layout.leftMargin: 100
                spacing: 4
                Symbol {
                    anchors.verticalCenter: parent.verticalCenter
                    name: "exclamationmark.circle"
                    color: Style.secondary
                }
                Text {
                    objectName: "duplicateMessage"
                    text: root.presenter.duplicateMessage
                    font: Style.body
                    color: Style.secondary
                }
            }
            Item { Layout.fillWidth: true }
            ThemedButton {
                objectName: "cancelButton"
                visible: root.presenter.isEditing
                text: "Cancel"
                onClicked: root.presenter.clearFields()
            }
            ThemedButton {
                objectName: "commitButton"
                highlighted: true
                text: root.presenter.isEditing ? "Save Snippet" : "Add Snippet"
                enabled: root.presenter.canSave
                onClicked: root.presenter.commit()
            }
        }
    }

    Item {
        width: parent.width
        height: Math.max(150, root.height - 2 * root.padding - header.height - editor.height - test.height
                              - 3 * root.spacing)
        Text {
            objectName: "noSnippets"
            visible: snippets.count === 0
            text: "No snippets yet."
            font: Style.body
            color: Style.secondary
        }
        ListView {
            id: snippets
            objectName: "snippetList"
            anchors.fill: parent
            clip: true
            model: root.presenter.rows
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
            delegate: SnippetRow {
                required property string snippetId
                width: ListView.view.width - 14
                required trigger
                required expansion
                onEdit: root.presenter.edit(snippetId)
                onRemove: root.presenter.remove(snippetId)
            }
        }
    }

    TestSentence {
        id: test
        width: parent.width
        objectName: "testBlock"
        sample: root.presenter.sample
        result: root.presenter.testResult
        onEdited: (text) => root.presenter.sample = text
    }
}
