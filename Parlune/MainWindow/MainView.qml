import QtQuick
import QtQuick.Controls
import Parlune

// The main window: the sidebar of sections and the selected section's page.
Rectangle {
    id: root
    required property QtObject main
    readonly property QtObject navigation: main.navigation

    color: Style.windowBackground
    // Tooltips follow the theme: Basic's own are white in both.
    palette.toolTipBase: Style.dark ? Style.controlBackground : "#ffffff"
    palette.toolTipText: Style.dark ? Qt.tint(Style.controlBackground, Style.primary) : "#000000"
    palette.dark: Style.dark ? Style.controlBorder : "#353637"

    // Ctrl+, : the settings, on the tab last chosen there.
    Shortcut {
        sequence: "Ctrl+,"
        context: Qt.WindowShortcut
        onActivated: root.navigation.showSettings()
    }

    Rectangle {
        id: sidebar
        objectName: "sidebar"
        width: Math.max(180, Math.min(240, 200))
        height: parent.height
        color: Style.controlBackground

        Column {
            objectName: "sectionRows"
            x: 10
            y: 10
            width: parent.width - 20
            spacing: 2
            Repeater {
                model: 4
                SidebarRow {
                    required property int index
                    width: parent.width
                    title: root.main.sections[index].title
                    symbol: root.main.sections[index].symbol
                    selected: root.navigation.section === index
                    onActivated: root.navigation.section = index
                }
            }
        }

        Column {
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 10
            width: parent.width
            spacing: 8
            UpdateFooter {
                x: 10
                width: parent.width - 20
                footer: root.main.footer
            }
            Rectangle {
                x: 10
                width: parent.width - 20
                height: 1
                color: Style.separator
            }
            SidebarRow {
                x: 10
                width: parent.width - 20
                title: root.main.sections[4].title
                symbol: root.main.sections[4].symbol
                shortcut: root.main.settingsShortcut
                selected: root.navigation.section === 4
                onActivated: root.navigation.section = 4
            }
        }
    }
    Rectangle {
        anchors.left: sidebar.right
        width: 1
        height: parent.height
        color: Style.separator
    }

    // The selected section's page, built anew whenever the section changes; the history,
    // dictionary and snippets pages whenever their view-model does too.
    ViewSlot {
        id: detail
        objectName: "detail"
        x: sidebar.width + 1
        width: parent.width - x
        height: parent.height
        view: root.navigation.section === 4 ? settingsPage
            : root.navigation.section === 0 && root.main.home ? homePage
            : root.main.recordsView !== "" ? { source: root.main.recordsView,
                                               properties: { presenter: root.main.recordsPresenter } }
            : emptyPage
    }
    Component {
        id: homePage
        HomeView { home: root.main.home }
    }
    Component {
        id: settingsPage
        SettingsView { main: root.main }
    }
    // Between a section change and its page.
    Component {
        id: emptyPage
        MainPage {
            objectName: "page-" + ["home", "history", "dictionary", "snippets"][root.navigation.section]
        }
    }
}
