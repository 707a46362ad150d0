import QtQuick
import Parlune

// The settings page: the tab bar, a divider and the selected tab in a column at most 640 wide.
Item {
    id: root
    required property QtObject main
    readonly property QtObject navigation: main.navigation
    objectName: "settingsView"

    function release() {
        if (content.item && content.item.leaving !== undefined) content.item.leaving = true
    }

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
    Loader {
        id: content
        objectName: "settingsContent"
        y: divider.y + 1
        width: Math.min(parent.width, 640)
        height: parent.height - y
        anchors.horizontalCenter: parent.horizontalCenter
        // The presenter and its view change together; a fresh view on each visit.
        property QtObject presenter: root.main.tabPresenter
        function reload() {
            // The old view closes its popups and lets go of its lists while it is whole.
            if (item && item.leaving !== undefined) item.leaving = true
            if (root.main.tabView === "") source = ""
            else setSource(root.main.tabView, { presenter: presenter })
        }
        onPresenterChanged: reload()
        Component.onCompleted: reload()
    }
}
