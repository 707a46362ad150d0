import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Parlune

// The Shortcut tab; `presenter` is a ShortcutSettingsPresenter. Leaving the tab or closing its
// window closes the recorder and resumes the hotkey monitor.
ScrollView {
    id: root
    required property QtObject presenter

    contentWidth: availableWidth
    Component.onDestruction: presenter.disappeared()
    Connections {
        target: root.Window.window
        function onClosing() { root.presenter.disappeared() }
    }

    ColumnLayout {
        x: 20
        y: 20
        width: root.availableWidth - 40
        spacing: 18

        SettingsGroup {
            Layout.fillWidth: true
            footer: root.presenter.footer
            RowLayout {
                objectName: "shortcutRow"
                visible: !root.presenter.recording
                Layout.fillWidth: true
                SettingsFormLabel { Layout.fillWidth: true; title: "Dictation shortcut" }
                RowLayout {
                    spacing: 12
                    Text {
                        objectName: "hotkeySymbols"
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                        text: root.presenter.hotkeySymbols
                        font.family: Style.title3.family
                        font.pixelSize: Style.title3.pixelSize
                        font.weight: Font.Medium
                        color: Style.primary
                    }
                    ThemedButton {
                        objectName: "changeButton"
                        text: "Change\u2026"
                        onClicked: root.presenter.change()
                    }
                }
            }
            GlobeKeyWarning {
                objectName: "globeWarning"
                Layout.fillWidth: true
                visible: root.presenter.showsGlobeWarning && systemActs
                boxed: false
                systemActs: root.presenter.globeWarning.systemActs
                onOpenKeyboardSettings: root.presenter.globeWarning.openKeyboardSettings()
            }
            Loader {
                objectName: "recorderLoader"
                Layout.fillWidth: true
                active: root.presenter.recording && root.presenter.recorder !== null
                visible: active
                sourceComponent: HotkeyRecorderView {
                    recorder: root.presenter.recorder
                }
            }
        }

        SettingsGroup {
            Layout.fillWidth: true
            RowLayout {
                Layout.fillWidth: true
                SettingsFormLabel {
                    Layout.fillWidth: true
                    title: "Tap for hands-free"
                    note: "Tap the shortcut once to keep recording without holding it, and press it again to finish. Holding it still works as push-to-talk."
                }
                SettingsSwitch {
                    objectName: "handsFreeSwitch"
                    Accessible.name: "Tap for hands-free"
                    checked: root.presenter.handsFreeEnabled
                    onToggled: {
                        root.presenter.setHandsFreeEnabled(checked)
                        checked = Qt.binding(function() { return root.presenter.handsFreeEnabled })
                    }
                }
            }
            RowLayout {
                Layout.fillWidth: true
                SettingsFormLabel {
                    Layout.fillWidth: true
                    title: "Stop when you go quiet"
                    note: "Finish a hands-free dictation by itself once you've stopped talking."
                }
                SettingsPicker {
                    objectName: "silencePicker"
                    Accessible.name: "Stop when you go quiet"
                    enabled: root.presenter.handsFreeEnabled
                    model: root.presenter.silenceTitles
                    currentIndex: root.presenter.silenceIndex
                    implicitContentWidthPolicy: ComboBox.WidestText
                    onActivated: (index) => root.presenter.chooseSilence(index)
                }
            }
        }
        Item { Layout.preferredHeight: 20 }
    }
}
