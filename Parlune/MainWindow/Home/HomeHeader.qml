import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Parlune

// The greeting, how to dictate with the hotkey's caps inline, the fn warning for a hotkey of fn
// alone, and the appearance menu at the right.
Item {
    id: root
    required property QtObject home

    implicitHeight: Math.max(column.implicitHeight, themeButton.height)

    component InlineKeycaps: Row {
        id: caps
        property var keycaps: []
        spacing: 3
        Repeater {
            model: caps.keycaps
            Item {
                id: cap
                required property var modelData
                width: capText.implicitWidth + 12
                height: capText.implicitHeight + 2
                Rectangle {
                    // The shadow: black at 0.2, one pixel down.
                    y: 1
                    width: parent.width
                    height: parent.height
                    radius: 5
                    color: Qt.rgba(0, 0, 0, 0.2)
                }
                Rectangle {
                    anchors.fill: parent
                    radius: 5
                    color: Style.controlBackground
                    border.width: 1
                    border.color: Style.separator
                }
                Text {
                    id: capText
                    anchors.centerIn: parent
                    text: cap.modelData.symbol
                    font.family: Style.body.family
                    font.pixelSize: Style.body.pixelSize
                    font.weight: Font.Medium
                    color: Style.primary
                }
                ToolTip.text: cap.modelData.name
                ToolTip.visible: capHover.hovered && cap.modelData.name !== ""
                ToolTip.delay: 600
                HoverHandler { id: capHover }
            }
        }
    }

    ColumnLayout {
        id: column
        width: root.width - themeButton.width - 16
        spacing: 6
        Text {
            objectName: "greeting"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            text: root.home.greeting
            font.family: Style.largeTitle.family
            font.pixelSize: Style.largeTitle.pixelSize
            font.weight: Font.DemiBold
            color: Style.primary
        }
        Row {
            objectName: "hint"
            spacing: 6
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: "Hold"
                font: Style.body
                color: Style.secondary
            }
            InlineKeycaps {
                objectName: "inlineKeycaps"
                anchors.verticalCenter: parent.verticalCenter
                keycaps: root.home.keycaps
            }
            Text {
                objectName: "hintEnd"
                anchors.verticalCenter: parent.verticalCenter
                text: root.home.hintEnd
                font: Style.body
                color: Style.secondary
            }
        }
        GlobeKeyWarning {
            objectName: "globeWarning"
            Layout.topMargin: 6
            Layout.maximumWidth: 560
            Layout.fillWidth: true
            boxed: true
            systemActs: root.home.globeWarning.systemActs
            visible: root.home.showsGlobeWarning && systemActs
            onOpenKeyboardSettings: root.home.openKeyboardSettings()
        }
    }

    // The appearance menu: the current theme's symbol in a capsule that darkens under the pointer.
    AbstractButton {
        id: themeButton
        objectName: "themeMenuButton"
        anchors.right: parent.right
        width: 40
        height: 36
        focusPolicy: Qt.StrongFocus
        Accessible.name: "Appearance"
        ToolTip.text: root.home.themeTooltip
        ToolTip.visible: themeHover.hovered && !themeMenu.visible
        ToolTip.delay: 600
        onClicked: themeMenu.open()
        Keys.onReturnPressed: themeMenu.open()

        HoverHandler {
            id: themeHover
            cursorShape: Qt.PointingHandCursor
        }
        background: Rectangle {
            radius: height / 2
            color: Qt.rgba(Style.primary.r, Style.primary.g, Style.primary.b, themeHover.hovered ? 0.14 : 0.06)
            border.width: themeButton.visualFocus ? 2 : 0
            border.color: Style.brand
            Behavior on color {
                ColorAnimation { duration: 120; easing.type: Easing.OutQuad }
            }
        }
        contentItem: Item {
            Symbol {
                anchors.centerIn: parent
                name: root.home.themeSymbol
                size: Style.title3.pixelSize
                color: Style.primary
            }
        }

        ThemedMenu {
            id: themeMenu
            objectName: "themeMenu"
            y: themeButton.height + 2
            x: themeButton.width - width
            Repeater {
                model: root.home.themes
                MenuItem {
                    required property int index
                    required property var modelData
                    objectName: "themeItem-" + modelData.title
                    text: modelData.title
                    icon.source: "image://symbol/" + modelData.symbol
                    checkable: true
                    checked: root.home.theme === index
                    onTriggered: {
                        root.home.chooseTheme(index)
                        checked = Qt.binding(() => root.home.theme === index)
                    }
                }
            }
        }
    }
}
