import QtQuick
import Parlune

// The settings page: the tab bar, a divider and the selected tab in a column at most 640 wide.
Item {
    id: root
    required property QtObject main
    readonly property QtObject navigation: main.navigation
    objectName: "settingsView"

    Row {
        id: tabBar
        objectName: "settingsTabBar"
        y: 8
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 4
        Repeater {
            model: root.main.tabs
            SettingsTabButton {
                required property var modelData
                required property int index
                title: modelData.title
                symbol: modelData.symbol
                selected: root.navigation.settingsTab === index
                onActivated: root.navigation.settingsTab = index
            }
        }
    }
    Rectangle {
        id: divider
        y: tabBar.y + tabBar.height + 8
        width: parent.width
        height: 1
        color: Style.separator
    }
    // The selected tab's view with its presenter; they change together, a fresh view on each visit.
    ViewSlot {
        id: content
        objectName: "settingsContent"
        y: divider.y + 1
        width: Math.min(parent.width, 640)
        height: parent.height - y
        anchors.horizontalCenter: parent.horizontalCenter
        view: root.main.tabView === "" ? null
            : { source: root.main.tabView, properties: { presenter: root.main.tabPresenter } }
    }
}
