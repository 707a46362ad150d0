import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlune

// The guide's last page: a real dictation into the page's own box. `model` is the
// PracticeStepModel; the dictation itself runs through the global hotkey and the controller.
// The stack keeps its spacing and sits centred in whatever height the guide gives the page.
Item {
    id: root
    required property QtObject model
    implicitWidth: column.implicitWidth
    implicitHeight: column.implicitHeight

    // The symbol's colour, or with `forText` the shade that reads as text.
    function toneColour(tone, forText) {
        switch (tone) {
        case "orange": return forText ? Style.orangeText : Style.orange
        case "red": return forText ? Style.redText : Style.red
        case "green": return forText ? Style.greenText : Style.green
        }
        return Style.secondary
    }

    // A dictation pastes into whatever has the focus; on each visit that is the empty box.
    function takeFocus() {
        if (root.model.active && root.visible) box.forceActiveFocus()
    }
    Connections {
        target: root.model
        function onBoxFocusRequested() {
            box.clear()
            root.takeFocus()
        }
    }
    Component.onCompleted: takeFocus()
    onVisibleChanged: takeFocus()

    ColumnLayout {
        id: column
        width: root.width
        anchors.verticalCenter: parent.verticalCenter
        spacing: 16

        StepHeader {
            objectName: "header"
            title: root.model.title
            subtitle: root.model.subtitle
            Layout.fillWidth: true
        }

        RowLayout {
            spacing: 10
            Layout.fillWidth: true
            HotkeyKeycaps {
                id: caps
                objectName: "caps"
                caps: root.model.caps
            }
            // A long failure message wraps beside the caps instead of widening the page.
            Item { Layout.fillWidth: true }
            Symbol {
                objectName: "statusSymbol"
                Layout.alignment: Qt.AlignVCenter
                name: root.model.statusSymbol
                color: root.toneColour(root.model.statusTone)
            }
            TextMetrics {
                id: statusWidth
                font: Style.body
                text: root.model.statusText
            }
            Text {
                objectName: "statusText"
                Layout.alignment: Qt.AlignVCenter
                Layout.preferredWidth: Math.min(Math.ceil(statusWidth.advanceWidth) + 1,
                                                Math.max(0, root.width - caps.width - 60))
                text: root.model.statusText
                font: Style.body
                color: root.toneColour(root.model.statusTone, true)
                wrapMode: Text.Wrap
                maximumLineCount: 3
                elide: Text.ElideRight
            }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 110
            radius: 8
            color: Style.windowBackground
            border.color: Style.controlBorder
            border.width: 1

            ScrollView {
                anchors.fill: parent
                anchors.margins: 1
                ThemedTextArea {
                    id: box
                    objectName: "practiceBox"
                    Accessible.name: "Practice box"
                    font: Style.body
                    color: Style.primary
                    wrapMode: TextEdit.Wrap
                    padding: 8
                    background: null
                    // Return types a line break here; it must not also press the window's default
                    // button, which would close the guide in the middle of a dictation.
                    Keys.onShortcutOverride: (event) => {
                        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter) event.accepted = true
                    }
                }
            }
        }

        ColumnLayout {
            objectName: "tips"
            spacing: 4
            Layout.fillWidth: true
            Repeater {
                model: root.model.tips
                RowLayout {
                    required property var modelData
                    objectName: "tip"
                    spacing: 6
                    Layout.fillWidth: true
                    Symbol {
                        name: modelData.symbol
                        color: Style.secondary
                        Layout.alignment: Qt.AlignTop
                    }
                    Text {
                        objectName: "tipText"
                        text: modelData.text
                        font: Style.body
                        color: Style.secondary
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                }
            }
        }
    }
}
