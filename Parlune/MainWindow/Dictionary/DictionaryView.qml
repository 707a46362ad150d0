import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Parlune

// The Dictionary page; `presenter` is a DictionaryViewModel. The editor above adds or edits an
// entry, the list shows the store's entries, and the test below runs a sentence through the
// store's live matcher.
MainPage {
    id: root
    required property QtObject presenter
    objectName: "dictionaryView"
    layout: MainPage.Layout.Fill
    spacing: 16

    function applyFocus() {
        if (presenter.focus === 0) termField.forceActiveFocus()
        else if (presenter.focus === 1) alternativeField.forceActiveFocus()
    }
    Connections {
        target: root.presenter
        function onFocusChanged() { root.applyFocus() }
    }
    Component.onCompleted: applyFocus()

    Text {
        id: headline
        Accessible.role: Accessible.StaticText
        Accessible.name: text
        width: parent.width
        text: "Names and terms Parlune should always spell your way."
        font: Style.headline
        color: Style.primary
        wrapMode: Text.Wrap
    }

    Column {
        id: editor
        width: parent.width
        spacing: 10

        RowLayout {
            width: parent.width
            spacing: 8
            FieldLabel { text: "Word"; Layout.alignment: Qt.AlignBaseline }
            ThemedTextField {
                id: termField
                objectName: "termField"
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignBaseline
                placeholderText: "e.g. Parlune"
                Accessible.name: "Word"
                text: root.presenter.term
                onTextEdited: root.presenter.term = text
                Keys.onReturnPressed: root.presenter.submitTerm()
                Keys.onEnterPressed: root.presenter.submitTerm()
            }
        }
        RowLayout {
            width: parent.width
            spacing: 8
            FieldLabel {
                id: alternativeLabel
                text: "Also heard as"
                // On the first line's baseline, the field's.
                Layout.alignment: Qt.AlignTop
                Layout.topMargin: alternativeField.baselineOffset - alternativeLabel.baselineOffset
            }
            Column {
                Layout.fillWidth: true
                spacing: 6
                RowLayout {
                    width: parent.width
                    spacing: 6
                    ThemedTextField {
                        id: alternativeField
                        objectName: "alternativeField"
                        Layout.fillWidth: true
                        placeholderText: "Optional, press Return to add"
                        Accessible.name: "Also heard as"
                        text: root.presenter.newAlternative
                        onTextEdited: root.presenter.newAlternative = text
                        Keys.onReturnPressed: root.presenter.submitAlternative()
                        Keys.onEnterPressed: root.presenter.submitAlternative()
                    }
                    SymbolButton {
                        objectName: "addAlternative"
                        text: "Add Alternative"
                        symbol: "plus"
                        enabled: root.presenter.canAddAlternative
                        onClicked: root.presenter.addAlternative()
                    }
                }
                FlowLayout {
                    objectName: "chips"
                    width: parent.width
                    height: implicitHeight
                    visible: root.presenter.alternatives.length > 0
                    spacing: 6
                    Repeater {
                        model: root.presenter.alternatives
                        Chip {
                            required property string modelData
                            text: modelData
                            onRemove: root.presenter.removeAlternative(modelData)
                        }
                    }
                }
            }
        }
        RowLayout {
            width: parent.width
            spacing: 8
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
                text: root.presenter.isEditing ? "Save Word" : "Add Word"
                enabled: root.presenter.canCommit
                onClicked: root.presenter.commit()
            }
        }
    }

    Item {
        width: parent.width
        height: Math.max(150, root.height - 2 * root.padding - headline.height - editor.height - test.height
                              - 3 * root.spacing)
        Text {
            objectName: "noWords"
            visible: entries.count === 0
            text: "No words yet."
            font: Style.body
            color: Style.secondary
        }
        ListView {
            id: entries
            objectName: "entryList"
            anchors.fill: parent
            clip: true
            model: root.presenter.rows
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
            delegate: EntryRow {
                required property string entryId
                width: ListView.view.width - 14
                required term
                required alsoHeardAs
                onEdit: root.presenter.edit(entryId)
                onRemove: root.presenter.remove(entryId)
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
