import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Parlune

// The five newest dictations with their age and a copy button under the pointer, or what to do
// while history is off or empty.
Column {
    id: root
    required property QtObject recent

    RowLayout {
        width: root.width
        height: implicitHeight + 8
        Text {
            Layout.alignment: Qt.AlignTop
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            text: "Recent"
            font: Style.headline
            color: Style.primary
        }
        Item { Layout.fillWidth: true }
        Button {
            id: seeAll
            objectName: "seeAllButton"
            Layout.alignment: Qt.AlignTop
            visible: root.recent.showsSeeAll
            text: "See All"
            flat: true
            padding: 2
            background: Rectangle {
                color: "transparent"
                radius: 4
                border.width: seeAll.visualFocus ? 2 : 0
                border.color: Style.brand
            }
            contentItem: Text {
                text: seeAll.text
                font: Style.body
                color: Style.brandText
            }
            onClicked: root.recent.showAll()
        }
    }

    // History off.
    Item {
        objectName: "historyOff"
        visible: !root.recent.historyEnabled
        width: root.width
        height: offRow.implicitHeight + 20
        Rectangle { width: parent.width; height: 1; color: Style.separator }
        RowLayout {
            id: offRow
            y: 10
            width: parent.width
            Text {
                Layout.fillWidth: true
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                text: "Turn on history to see your latest dictations here. It stays on this computer."
                font: Style.body
                color: Style.secondary
                wrapMode: Text.Wrap
            }
            ThemedButton {
                objectName: "turnOnButton"
                text: "Turn On"
                onClicked: root.recent.turnOn()
            }
        }
    }

    // History on, nothing recorded yet.
    Item {
        objectName: "historyEmpty"
        visible: root.recent.historyEnabled && root.recent.rows.length === 0
        width: root.width
        height: emptyText.implicitHeight + 20
        Rectangle { width: parent.width; height: 1; color: Style.separator }
        Text {
            id: emptyText
            y: 10
            width: parent.width
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            text: "Your dictations will show up here."
            font: Style.body
            color: Style.secondary
        }
    }

    Repeater {
        model: root.recent.rows
        Item {
            id: row
            required property int index
            required property var modelData
            objectName: "recentRow-" + index
            width: root.width
            height: line.implicitHeight + 20
            readonly property bool hovering: rowHover.hovered

            HoverHandler { id: rowHover }
            Rectangle { width: parent.width; height: 1; color: Style.separator }
            RowLayout {
                id: line
                y: 10
                width: parent.width
                spacing: 12
                Text {
                    objectName: "rowText"
                    Layout.fillWidth: true
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    text: row.modelData.text
                    font: Style.body
                    color: Style.primary
                    maximumLineCount: 1
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                }
                ThemedButton {
                    objectName: "copyButton"
                    flat: true
                    visible: row.hovering
                    Layout.preferredWidth: 24
                    Layout.preferredHeight: 22
                    padding: 2
                    Accessible.name: "Copy \u201C" + row.modelData.text + "\u201D"
                    ToolTip.text: "Copy"
                    ToolTip.visible: hovered
                    ToolTip.delay: 600
                    contentItem: Item {
                        Symbol {
                            anchors.centerIn: parent
                            name: "doc.on.doc"
                            color: Style.secondary
                        }
                    }
                    onClicked: root.recent.copy(row.index)
                }
                Text {
                    objectName: "rowDate"
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    text: row.modelData.date
                    font: Style.callout
                    color: Style.secondary
                }
            }
        }
    }
}
