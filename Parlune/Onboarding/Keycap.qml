import QtQuick
import Parlune

// One key cap: the key's symbol over its name. A pressed cap turns brand-coloured and sinks
// 2 px into where its shadow was, so it looks pushed in.
Item {
    id: root
    property string symbol
    property string name
    property bool pressed: false

    implicitWidth: 80
    implicitHeight: 44

    Item {
        id: body
        objectName: "keycapBody"
        width: parent.width
        height: parent.height
        y: root.pressed ? 2 : 0
        Behavior on y { NumberAnimation { duration: 80; easing.type: Easing.OutQuad } }

        // A hard shadow 2 px below the face; gone while pressed.
        Rectangle {
            objectName: "keycapShadow"
            width: parent.width
            height: parent.height
            y: 2
            radius: 7
            color: Qt.rgba(0, 0, 0, root.pressed ? 0 : 0.25)
            Behavior on color { ColorAnimation { duration: 80; easing.type: Easing.OutQuad } }
        }

        Rectangle {
            objectName: "keycapFace"
            anchors.fill: parent
            radius: 7
            color: root.pressed ? Style.brand : Style.controlBackground
            border.color: Style.separator
            border.width: 1
            Behavior on color { ColorAnimation { duration: 80; easing.type: Easing.OutQuad } }
        }

        Column {
            x: 8
            width: 64
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2
            Text {
                objectName: "keycapSymbol"
                text: root.symbol
                font: Style.systemFont(15, Font.Medium)
                color: root.pressed ? "white" : Style.primary
                width: parent.width
                elide: Text.ElideRight
            }
            Text {
                objectName: "keycapName"
                visible: root.name !== ""
                text: root.name
                font: Style.systemFont(12)
                color: root.pressed ? "white" : Style.primary
                width: parent.width
                elide: Text.ElideRight
            }
        }
    }
}
