import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Parlune

// A year of dictation, a cell per day coloured by its words against the busiest shown day, with
// the year's count and chooser, a legend and the hovered day's tip.
Item {
    id: root
    required property QtObject card
    readonly property real cell: card.cell
    readonly property real gap: card.gap
    readonly property var levelColours: card.levelColours

    implicitHeight: content.implicitHeight + 32

    Rectangle {
        anchors.fill: parent
        radius: 12
        color: "transparent"
        border.width: 1
        border.color: Style.separator
    }

    ColumnLayout {
        id: content
        x: 16
        y: 16
        width: root.width - 32
        spacing: 12

        // The title, the year's count and the year chooser.
        RowLayout {
            Layout.fillWidth: true
            Text {
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                text: "Activity"
                font: Style.headline
                color: Style.primary
            }
            Item { Layout.fillWidth: true }
            Row {
                spacing: 3
                Text {
                    objectName: "activitySummary"
                    anchors.verticalCenter: parent.verticalCenter
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    text: root.card.summary
                    font: Style.body
                    color: Style.secondary
                }
                Text {
                    objectName: "yearText"
                    visible: root.card.years.length < 2
                    anchors.verticalCenter: parent.verticalCenter
                    text: String(root.card.year)
                    font: Style.body
                    color: Style.secondary
                }
                AbstractButton {
                    id: yearButton
                    objectName: "yearButton"
                    visible: root.card.years.length >= 2
                    anchors.verticalCenter: parent.verticalCenter
                    focusPolicy: Qt.StrongFocus
                    implicitWidth: yearLabel.implicitWidth + 4
                    implicitHeight: yearLabel.implicitHeight + 2
                    Accessible.name: "Year"
                    onClicked: yearMenu.open()
                    Keys.onReturnPressed: yearMenu.open()
                    HoverHandler { cursorShape: Qt.PointingHandCursor }
                    background: Rectangle {
                        color: "transparent"
                        radius: 4
                        border.width: yearButton.visualFocus ? 2 : 0
                        border.color: Style.brand
                    }
                    contentItem: Item {
                        Row {
                            id: yearLabel
                            x: 2
                            y: 1
                            spacing: 2
                            Text {
                                anchors.verticalCenter: parent.verticalCenter
                                text: String(root.card.year)
                                font: Style.body
                                color: Style.secondary
                            }
                            Symbol {
                                anchors.verticalCenter: parent.verticalCenter
                                name: "chevron.down"
                                size: Style.body.pixelSize * 0.7
                                color: Style.secondary
                            }
                        }
                    }
                    ThemedMenu {
                        id: yearMenu
                        objectName: "yearMenu"
                        y: yearButton.height + 2
                        Repeater {
                            model: root.card.years
                            MenuItem {
                                required property var modelData
                                objectName: "yearItem-" + modelData
                                text: String(modelData)
                                checkable: true
                                checked: root.card.year === modelData
                                onTriggered: {
                                    root.card.year = modelData
                                    checked = Qt.binding(() => root.card.year === modelData)
                                }
                            }
                        }
                    }
                }
            }
        }

        // The weekday labels beside the scrolling grid of weeks.
        RowLayout {
            Layout.fillWidth: true
            spacing: 4
            Column {
                Layout.alignment: Qt.AlignTop
                Layout.preferredWidth: root.card.weekdayColumn
                topPadding: root.card.monthRow + 4
                spacing: root.gap
                Repeater {
                    model: root.card.weekdayLabels
                    Text {
                        required property int index
                        required property string modelData
                        objectName: "weekdayLabel-" + index
                        // Sized even when empty: a positioner skips items without a size.
                        width: root.card.weekdayColumn
                        height: root.cell
                        verticalAlignment: Text.AlignVCenter
                        text: modelData
                        font: Style.subheadline
                        color: Style.secondary
                    }
                }
            }
            Flickable {
                id: scroller
                objectName: "activityScroller"
                Layout.fillWidth: true
                Layout.preferredHeight: contentHeight
                contentWidth: grid.width
                contentHeight: weeks.height + 8
                flickableDirection: Flickable.HorizontalFlick
                boundsBehavior: Flickable.StopAtBounds
                clip: true
                ScrollBar.horizontal: ScrollBar { policy: ScrollBar.AsNeeded }
                onWidthChanged: {
                    root.card.width = width
                    scrollToToday()
                }
                Component.onCompleted: scrollToToday()
                Connections {
                    target: root.card
                    function onYearChanged() { scroller.scrollToToday() }
                }
                // On the next turn, once the new columns are laid out: the last one meets the trailing edge.
                function scrollToToday() {
                    Qt.callLater(() => { scroller.contentX = Math.max(0, scroller.contentWidth - scroller.width) })
                }

                Column {
                    id: weeks
                    spacing: 4
                    // The month labels, each over the first column of its month.
                    Item {
                        objectName: "monthRow"
                        width: root.card.monthRowWidth
                        height: root.card.monthRow
                        Repeater {
                            id: monthLabels
                            model: root.card.monthLabels
                            // Over the first column of its month, and always whole: held at the
                            // visible edges while its month shows, hidden once there is no room
                            // before the next month's label.
                            Text {
                                required property var modelData
                                required property int index
                                readonly property real step: root.cell + root.gap
                                readonly property real start: modelData.column * step
                                readonly property real next: index + 1 < monthLabels.count
                                                             ? root.card.monthLabels[index + 1].column * step
                                                             : Infinity
                                readonly property real shownLeft: scroller.contentX
                                readonly property real shownRight: Math.min(scroller.contentX + scroller.width,
                                                                       root.card.monthRowWidth)
                                objectName: "monthLabel"
                                x: Math.min(Math.max(start, shownLeft), next - implicitWidth - 4, shownRight - implicitWidth)
                                visible: x >= shownLeft - 0.5
                                text: modelData.text
                                font: Style.subheadline
                                color: Style.secondary
                            }
                        }
                    }
                    Grid {
                        id: grid
                        objectName: "activityGrid"
                        rows: 7
                        flow: Grid.TopToBottom
                        spacing: root.gap
                        Repeater {
                            model: root.card.cellModel
                            Rectangle {
                                id: day
                                required property int index
                                required property int level
                                width: root.cell
                                height: root.cell
                                radius: 0.2 * root.cell
                                color: level < 0 ? "transparent"
                                     : level === 0 ? Style.quaternary
                                     : root.levelColours[level - 1]
                                MouseArea {
                                    enabled: day.level >= 0
                                    anchors.fill: parent
                                    hoverEnabled: true
                                    acceptedButtons: Qt.NoButton
                                    onEntered: root.card.enter(day.index)
                                    onExited: root.card.leave(day.index)
                                }
                            }
                        }
                    }
                }
            }
        }

        // The privacy note and the legend.
        RowLayout {
            Layout.fillWidth: true
            spacing: 4
            Symbol {
                name: "lock"
                size: Style.callout.pixelSize
                color: Style.secondary
            }
            Text {
                text: "Counts only, never your words"
                font: Style.callout
                color: Style.secondary
            }
            Item { Layout.fillWidth: true }
            Text {
                text: "Less"
                font: Style.callout
                color: Style.secondary
            }
            Repeater {
                model: [Style.quaternary].concat(root.levelColours)
                Rectangle {
                    required property color modelData
                    width: root.card.legendCell
                    height: root.card.legendCell
                    radius: 2
                    color: modelData
                }
            }
            Text {
                text: "More"
                font: Style.callout
                color: Style.secondary
            }
        }
    }

    // The hovered day's tip, over the whole card; it takes no pointer input.
    Item {
        id: tipLayer
        anchors.fill: parent
        readonly property int hovered: root.card.hovered
        readonly property rect cellRect: {
            if (hovered < 0) return Qt.rect(0, 0, 0, 0)
            const column = Math.floor(hovered / 7)
            const row = hovered % 7
            // Follows the scroll and the width too.
            void scroller.contentX; void root.cell; void tipLayer.width
            const at = grid.mapToItem(tipLayer, column * (root.cell + root.gap), row * (root.cell + root.gap))
            return Qt.rect(at.x, at.y, root.cell, root.cell)
        }
        Rectangle {
            // The tip's shadow: black at 0.15, two pixels down.
            visible: tip.visible
            x: tip.x
            y: tip.y + 2
            width: tip.width
            height: tip.height
            radius: tip.radius
            color: Qt.rgba(0, 0, 0, 0.15)
        }
        Rectangle {
            id: tip
            objectName: "activityTip"
            visible: tipLayer.hovered >= 0
            readonly property point centre: root.card.tipPlace(tipLayer.cellRect, width, tipLayer.width)
            x: centre.x - width / 2
            y: centre.y - height / 2
            width: tipText.implicitWidth + 16
            height: tipText.implicitHeight + 8
            radius: 6
            color: Style.windowBackground
            border.width: 1
            border.color: Style.separator
            Text {
                id: tipText
                anchors.centerIn: parent
                text: root.card.tipText
                font: Style.callout
                color: Style.primary
            }
        }
    }
}
