import QtQuick
import QtQuick.Controls.Basic
import Parlune

// The History page; `presenter` is a HistoryViewModel. History off, no entries yet, or the
// list with its search and footer; the clear confirmation belongs to all three.
Item {
    id: root
    required property QtObject presenter
    objectName: "historyView"

    ViewSlot {
        id: content
        anchors.fill: parent
        view: [historyOff, noEntries, list][root.presenter.content]
    }

    Component {
        id: historyOff
        Item {
            objectName: "historyOff"
            ContentUnavailable {
                symbol: "clock.arrow.circlepath"
                title: "History is off"
                description: "Keep earlier dictations and your fixes to them, on this computer only."
                ThemedButton {
                    objectName: "turnOnHistory"
                    text: "Turn On History"
                    onClicked: root.presenter.turnOnHistory()
                }
                ThemedButton {
                    objectName: "privacySettings"
                    text: "Privacy Settings\u2026"
                    flat: true
                    // Level with the button beside it.
                    anchors.verticalCenter: parent.verticalCenter
                    anchors.verticalCenterOffset: parent.topPadding / 2
                    // A link, not a button.
                    contentItem: Text {
                        text: parent.text
                        font: Style.body
                        color: Style.brandText
                    }
                    background: null
                    onClicked: root.presenter.openPrivacySettings()
                }
            }
        }
    }

    Component {
        id: noEntries
        Item {
            objectName: "noEntries"
            ContentUnavailable {
                symbol: "waveform"
                title: "No dictations yet"
                description: "New dictations and your fixes to them show up here."
            }
            Text {
                objectName: "clearNotice"
                anchors.bottom: parent.bottom
                anchors.bottomMargin: 24
                anchors.horizontalCenter: parent.horizontalCenter
                visible: text !== ""
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                text: root.presenter.clearNotice
                font: Style.callout
                color: Style.redText
            }
        }
    }

    Component {
        id: list
        MainPage {
            id: page
            layout: MainPage.Layout.Fill
            spacing: 16
            // Each time the list comes on screen, the search takes the focus.
            Component.onCompleted: search.forceActiveFocus()

            ThemedTextField {
                id: search
                objectName: "searchField"
                width: parent.width
                placeholderText: "Search dictations"
                Accessible.name: "Search"
                text: root.presenter.query
                onTextEdited: root.presenter.query = text
            }
            Item {
                width: parent.width
                height: page.height - 2 * page.padding - search.height - footer.height - 2 * page.spacing
                ListView {
                    id: rows
                    objectName: "historyList"
                    anchors.fill: parent
                    clip: true
                    model: root.presenter.rows
                    boundsBehavior: Flickable.StopAtBounds
                    ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
                    delegate: Column {
                        id: row
                        required property int index
                        required property string entryId
                        required property string text
                        required property string time
                        required property string day
                        required property bool startsDay
                        width: ListView.view.width - 14
                        // A day's title above its first row: 20 above it but for the first, 8 below.
                        Item {
                            visible: row.startsDay
                            width: parent.width
                            height: visible ? (row.index === 0 ? 0 : 20) + dayTitle.implicitHeight + 8 : 0
                            Text {
                                id: dayTitle
                                objectName: "dayTitle"
                                y: row.index === 0 ? 0 : 20
                                Accessible.role: Accessible.StaticText
                                Accessible.name: text
                                text: row.day
                                font: Style.headline
                                color: Style.primary
                            }
                        }
                        HistoryRow {
                            width: parent.width
                            text: row.text
                            time: row.time
                            onCopy: root.presenter.copy(row.entryId)
                            onRemove: root.presenter.deleteEntry(row.entryId)
                        }
                    }
                }
                ContentUnavailable {
                    objectName: "noResults"
                    visible: root.presenter.noResults
                    query: root.presenter.query
                }
            }
            Item {
                id: footer
                width: parent.width
                height: Math.max(footerLines.height, clearButton.height)
                Column {
                    id: footerLines
                    spacing: 2
                    Text {
                        objectName: "footerCount"
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                        text: root.presenter.footer
                        font: Style.body
                        color: Style.secondary
                    }
                    Text {
                        text: "Never sent. Share it with feedback to improve Tesselor."
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                        font: Style.callout
                        color: Style.secondary
                    }
                    Text {
                        objectName: "clearNotice"
                        visible: text !== ""
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                        text: root.presenter.clearNotice
                        font: Style.callout
                        color: Style.redText
                    }
                }
                ThemedButton {
                    id: clearButton
                    objectName: "clearButton"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    text: "Clear History\u2026"
                    onClicked: root.presenter.confirmingClear = true
                }
            }
        }
    }

    ThemedDialog {
        id: confirmation
        objectName: "clearDialog"
        title: "Clear history?"
        modal: true
        anchors.centerIn: parent
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        visible: root.presenter.confirmingClear
        Label { objectName: "message"; text: root.presenter.clearMessage; wrapMode: Text.Wrap }
        footer: DialogButtonBox {
            ThemedButton {
                objectName: "deleteAllButton"
                text: "Delete All"
                destructive: true
                DialogButtonBox.buttonRole: DialogButtonBox.DestructiveRole
                onClicked: root.presenter.clearAll()
            }
            ThemedButton {
                objectName: "cancelButton"
                text: "Cancel"
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
                onClicked: confirmation.close()
            }
        }
        onClosed: root.presenter.confirmingClear = false
    }
}
