import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Parlune

// The General tab with its Tone section; every control reads and writes through `presenter`
// (GeneralSettingsPresenter).
ScrollView {
    id: root
    required property QtObject presenter

    contentWidth: availableWidth
    Component.onCompleted: presenter.shown()

    ColumnLayout {
        x: 20
        y: 20
        width: root.availableWidth - 40
        spacing: 18

        SettingsGroup {
            Layout.fillWidth: true
            RowLayout {
                Layout.fillWidth: true
                SettingsFormLabel {
                    Layout.fillWidth: true
                    title: "Open at login"
                    note: "Start Parlune when you log in, so the shortcut is always ready."
                }
                SettingsSwitch {
                    objectName: "loginSwitch"
                    Accessible.name: "Open at login"
                    checked: root.presenter.loginOn
                    onToggled: {
                        root.presenter.setLoginEnabled(checked)
                        checked = Qt.binding(function() { return root.presenter.loginOn })
                    }
                }
            }
            RowLayout {
                objectName: "approvalRow"
                visible: root.presenter.showsApprovalRow
                Layout.fillWidth: true
                Symbol { name: "info.circle"; color: Style.secondary }
                Text {
                    Layout.fillWidth: true
                    text: "Your desktop's startup settings turned this off. Allow Parlune in Startup Applications."
                    font: Style.body
                    color: Style.secondary
                    wrapMode: Text.Wrap
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                ThemedButton {
                    text: "Open Autostart Folder\u2026"
                    onClicked: root.presenter.openLoginItems()
                }
            }
        }

        SettingsGroup {
            Layout.fillWidth: true
            RowLayout {
                Layout.fillWidth: true
                SettingsFormLabel {
                    Layout.fillWidth: true
                    title: "Clean up transcripts"
                    note: "Removes filler words, applies your self-corrections and fixes punctuation."
                }
                SettingsSwitch {
                    objectName: "cleanupSwitch"
                    Accessible.name: "Clean up transcripts"
                    checked: root.presenter.cleanupEnabled
                    onToggled: {
                        root.presenter.setCleanupEnabled(checked)
                        checked = Qt.binding(function() { return root.presenter.cleanupEnabled })
                    }
                }
            }
            RowLayout {
                Layout.fillWidth: true
                SettingsFormLabel { Layout.fillWidth: true; title: "Cleanup engine" }
                SettingsPicker {
                    objectName: "enginePicker"
                    Accessible.name: "Cleanup engine"
                    enabled: root.presenter.cleanupEnabled
                    model: root.presenter.engineTitles
                    currentIndex: root.presenter.engineIndex
                    implicitContentWidthPolicy: ComboBox.WidestText
                    onActivated: (index) => root.presenter.chooseEngine(index)
                }
            }
            RowLayout {
                objectName: "availabilityNote"
                visible: root.presenter.availabilityNote !== ""
                Layout.fillWidth: true
                Symbol { name: "info.circle"; color: Style.secondary }
                Text {
                    Layout.fillWidth: true
                    text: root.presenter.availabilityNote
                    font: Style.body
                    color: Style.secondary
                    wrapMode: Text.Wrap
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }

        SettingsGroup {
            objectName: "toneSection"
            Layout.fillWidth: true
            header: "Tone"
            footer: root.presenter.toneFooter
            Repeater {
                model: root.presenter.toneRows
                RowLayout {
                    required property int index
                    required property var modelData
                    objectName: "toneRow" + index
                    Layout.fillWidth: true
                    enabled: root.presenter.toneAvailable
                    // The label fades; the picker draws its own disabled look.
                    SettingsFormLabel {
                        Layout.fillWidth: true
                        opacity: parent.enabled ? 1 : 0.45
                        title: modelData.title
                        note: modelData.apps
                    }
                    SegmentedPicker {
                        titles: ["Casual", "Formal"]
                        Accessible.name: modelData.title
                        currentIndex: modelData.formal ? 1 : 0
                        onActivated: (choice) => root.presenter.setTone(index, choice === 1)
                    }
                }
            }
        }

        SettingsGroup {
            Layout.fillWidth: true
            RowLayout {
                Layout.fillWidth: true
                SettingsFormLabel { Layout.fillWidth: true; title: "Microphone" }
                SettingsPicker {
                    objectName: "microphonePicker"
                    Accessible.name: "Microphone"
                    model: root.presenter.microphoneTitles
                    currentIndex: root.presenter.microphoneIndex
                    implicitContentWidthPolicy: ComboBox.WidestText
                    onActivated: (index) => root.presenter.chooseMicrophone(index)
                }
            }
        }

        SettingsGroup {
            Layout.fillWidth: true
            RowLayout {
                Layout.fillWidth: true
                SettingsFormLabel { Layout.fillWidth: true; title: "Appearance" }
                SegmentedPicker {
                    objectName: "themePicker"
                    Accessible.name: "Appearance"
                    titles: root.presenter.themeTitles
                    currentIndex: root.presenter.themeIndex
                    onActivated: (index) => root.presenter.chooseTheme(index)
                }
            }
            RowLayout {
                Layout.fillWidth: true
                SettingsFormLabel {
                    Layout.fillWidth: true
                    title: "Recording indicator"
                    note: "Shown while you dictate, on the screen with the pointer."
                }
                SettingsPicker {
                    objectName: "positionPicker"
                    Accessible.name: "Recording indicator"
                    model: root.presenter.positionTitles
                    currentIndex: root.presenter.positionIndex
                    implicitContentWidthPolicy: ComboBox.WidestText
                    onActivated: (index) => root.presenter.choosePosition(index)
                }
            }
            RowLayout {
                Layout.fillWidth: true
                SettingsFormLabel {
                    Layout.fillWidth: true
                    title: "Play sounds"
                    note: "A short sound when recording starts, finishes or is cancelled."
                }
                SettingsSwitch {
                    objectName: "soundsSwitch"
                    Accessible.name: "Play sounds"
                    checked: root.presenter.soundsEnabled
                    onToggled: {
                        root.presenter.setSoundsEnabled(checked)
                        checked = Qt.binding(function() { return root.presenter.soundsEnabled })
                    }
                }
            }
            RowLayout {
                objectName: "soundRow"
                Layout.fillWidth: true
                enabled: root.presenter.soundsEnabled
                opacity: enabled ? 1 : 0.45
                Text { text: "Sound"; font: Style.body; color: Style.primary; Accessible.role: Accessible.StaticText; Accessible.name: text }
                ThemedButton {
                    objectName: "previewButton"
                    flat: true
                    // A tool button's size, not a push button's.
                    padding: 6
                    background.implicitWidth: 0
                    background.implicitHeight: 0
                    Accessible.name: "Preview sounds"
                    Accessible.description: ToolTip.text
                    icon.source: "image://symbol/play.circle"
                    ToolTip.visible: hovered
                    ToolTip.text: "Play the start, finish and cancel sounds"
                    onClicked: root.presenter.previewSounds()
                }
                Item { Layout.fillWidth: true }
                SettingsPicker {
                    objectName: "soundPicker"
                    Accessible.name: "Sound"
                    model: root.presenter.soundThemeTitles
                    currentIndex: root.presenter.soundThemeIndex
                    implicitContentWidthPolicy: ComboBox.WidestText
                    onActivated: (index) => root.presenter.chooseSoundTheme(index)
                }
            }
        }
        Item { Layout.preferredHeight: 20 }
    }

    ThemedDialog {
        objectName: "loginAlert"
        title: "Couldn't change Open at login"
        modal: true
        anchors.centerIn: parent
        visible: root.presenter.showsLoginError
        Label { text: root.presenter.loginError; wrapMode: Text.Wrap }
        footer: DialogButtonBox {
            ThemedButton {
                text: "Open Autostart Folder\u2026"
                DialogButtonBox.buttonRole: DialogButtonBox.ActionRole
                onClicked: { root.presenter.openLoginItems(); root.presenter.dismissLoginError() }
            }
            ThemedButton {
                text: "OK"
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
        }
        onClosed: root.presenter.dismissLoginError()
    }
}
