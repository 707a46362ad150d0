import QtQuick
import Parlune

// The home page: the header, the setup checklist while dictation is not possible, the figures,
// the year of activity and the newest dictations.
MainPage {
    id: root
    required property QtObject home

    objectName: "page-home"
    layout: MainPage.Layout.Scroll
    spacing: 20

    HomeHeader {
        objectName: "homeHeader"
        width: parent.width
        home: root.home
    }
    HomeChecklist {
        objectName: "homeChecklist"
        width: parent.width
        checklist: root.home.checklist
        visible: !root.home.canDictate
    }
    HomeStatTiles {
        objectName: "homeTiles"
        width: parent.width
        tiles: root.home.tiles
    }
    HomeActivityCard {
        objectName: "homeActivity"
        width: parent.width
        card: root.home.activity
    }
    HomeRecentDictations {
        objectName: "homeRecent"
        width: parent.width
        recent: root.home.recent
    }
}
