import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Parlune

// The Privacy tab; `presenter` is a PrivacySettingsPresenter. Each deletion is confirmed first;
// Escape or a click outside closes a confirmation without changing anything.
ScrollView {
    id: root
    required property QtObject presenter

    contentWidth: availableWidth

    component PermissionStatus: RowLayout {
        property string title
        property bool granted
        signal grant()
        Layout.fillWidth: true
        Text { Layout.fillWidth: true; text: parent.title; font: Style.body; color: Style.primary; Accessible.role: Accessible.StaticText; Accessible.name: text }
        RowLayout {
            visible: parent.granted
            spacing: 4
            Symbol { name: "checkmark.circle.fill"; color: Style.green }
            Text { text: "Allowed"; font: Style.body; color: Style.greenText; Accessible.role: Accessible.StaticText; Accessible.name: text }
        }
        ThemedButton {
            visible: !parent.granted
            text: "Allow\u2026"
            onClicked: parent.grant()
        }
    }

    ColumnLayout {
        x: 20
        y: 20
        width: root.availableWidth - 40
        spacing: 18

        SettingsGroup {
            Layout.fillWidth: true
            header: "Permissions"
            footer: root.presenter.permissionsFooter
            PermissionStatus {
                objectName: "microphoneRow"
                title: "Microphone"
                granted: root.presenter.microphoneGranted
                onGrant: root.presenter.requestMicrophone()
            }
            PermissionStatus {
                objectName: "accessibilityRow"
                title: "Accessibility"
                granted: root.presenter.accessibilityGranted
                onGrant: root.presenter.requestAccessibility()
            }
        }

        SettingsGroup {
            Layout.fillWidth: true
            header: "Your data"
            footer: "Your voice is transcribed on this computer, and nothing leaves it."
            RowLayout {
                Layout.fillWidth: true
                SettingsFormLabel {
                    Layout.fillWidth: true
                    title: "Keep dictation history"
                    note: "Earlier dictations and your fixes to them, kept on this computer only and never sent. Turning this off deletes them."
                }
                SettingsSwitch {
                    objectName: "historySwitch"
                    Accessible.name: "Keep dictation history"
                    checked: root.presenter.historyEnabled
                    onToggled: {
                        root.presenter.setHistoryEnabled(checked)
                        checked = Qt.binding(function() { return root.presenter.historyEnabled })
                    }
                }
            }
            RowLayout {
                Layout.fillWidth: true
                SettingsFormLabel {
                    Layout.fillWidth: true
                    title: "Activity stats"
                    note: "Daily word and time counts behind Home. Never the text itself."
                }
                ThemedButton {
                    objectName: "resetButton"
                    text: "Reset\u2026"
                    enabled: root.presenter.canResetStats
                    onClicked: root.presenter.askStatsReset()
                }
            }
        }
        Item { Layout.preferredHeight: 20 }
    }

    // Named through its id: inside the button `action` would be the button's own.
    component Confirmation: ThemedDialog {
        id: confirmation
        property string message
        property string action
        signal confirmed()
        modal: true
        anchors.centerIn: parent
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        Label { objectName: "message"; text: confirmation.message; wrapMode: Text.Wrap }
        footer: DialogButtonBox {
            ThemedButton {
                objectName: "destructiveButton"
                text: confirmation.action
                destructive: true
                DialogButtonBox.buttonRole: DialogButtonBox.DestructiveRole
                onClicked: confirmation.confirmed()
            }
        }
        onClosed: root.presenter.dismissConfirmation()
    }

    // Each dialog exists only while it shows: a dialog torn down with its tab takes the
    // accessibility bridge's view of the window with it.
    Instantiator {
        active: root.presenter.confirmingHistoryOff
        Confirmation {
            parent: root
            objectName: "historyOffDialog"
            title: "Turn off history?"
            message: root.presenter.historyOffMessage
            action: "Turn Off and Delete"
            visible: true
            onConfirmed: root.presenter.confirmHistoryOff()
        }
    }
    Instantiator {
        active: root.presenter.confirmingStatsReset
        Confirmation {
            parent: root
            objectName: "statsResetDialog"
            title: "Reset activity stats?"
            message: "Your word counts, streaks and activity calendar start over."
            action: "Reset"
            visible: true
            onConfirmed: root.presenter.confirmStatsReset()
        }
    }
    Instantiator {
        active: root.presenter.alertTitle !== ""
        ThemedDialog {
            parent: root
            objectName: "failureAlert"
            title: root.presenter.alertTitle
            modal: true
            anchors.centerIn: parent
            visible: true
            Label { text: root.presenter.alertMessage; wrapMode: Text.Wrap }
            standardButtons: Dialog.Ok
            onClosed: root.presenter.dismissAlert()
        }
    }
}
