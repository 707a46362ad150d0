import QtQuick
import Parlune

// Four tiles of equal width: words, time saved, pace and streak.
Row {
    id: root
    required property QtObject tiles

    spacing: 12
    Repeater {
        model: root.tiles.tiles
        Rectangle {
            id: tile
            required property int index
            required property var modelData
            objectName: "statTile-" + index
            width: (root.width - 3 * root.spacing) / 4
            height: content.implicitHeight + 28
            radius: 12
            color: Qt.rgba(Style.quaternaryFill.r, Style.quaternaryFill.g, Style.quaternaryFill.b,
                           Style.quaternaryFill.a * 0.5)
            Column {
                id: content
                x: 14
                y: 14
                width: tile.width - 28
                spacing: 4
                Row {
                    spacing: 6
                    Symbol {
                        anchors.verticalCenter: parent.verticalCenter
                        name: tile.modelData.icon
                        color: Style.secondary
                    }
                    Text {
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                        text: tile.modelData.title
                        font: Style.body
                        color: Style.secondary
                    }
                }
                Text {
                    objectName: "value"
                    width: parent.width
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    text: tile.modelData.value
                    font.family: Style.body.family
                    font.pixelSize: 24
                    font.weight: Font.DemiBold
                    color: Style.primary
                    fontSizeMode: Text.HorizontalFit
                    minimumPixelSize: 14
                    elide: Text.ElideRight
                }
                Text {
                    objectName: "detail"
                    width: parent.width
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    text: tile.modelData.detail
                    font: Style.callout
                    color: Style.secondary
                    fontSizeMode: Text.HorizontalFit
                    minimumPixelSize: Math.round(Style.callout.pixelSize * 0.8)
                    elide: Text.ElideRight
                }
            }
        }
    }
}
