import QtQuick
import QtQuick.Controls.Basic
import Parlune

// The download card: which model is coming and why the user waits, its progress and the choices
// the situation allows. Everything shown comes from `card` (DownloadCardPresenter); the view only
// animates. The panel around it is transparent and takes clicks only on the item named "card".
Item {
    id: root

    required property QtObject card

    // Tooltips follow the theme: Basic's own are white in both.
    palette.toolTipBase: Style.dark ? Style.controlBackground : "#ffffff"
    palette.toolTipText: Style.dark ? Qt.tint(Style.controlBackground, Style.primary) : "#000000"
    palette.dark: Style.dark ? Style.controlBorder : "#353637"

    // Set by the panel: whether see-through pixels show what lies below (a compositor runs).
    // Without one the card is drawn opaque, without its shadow, and the panel is cut to `outline`.
    property bool composited: true
    readonly property var outline: root.card.shown
                                   ? [{ x: shaker.x + body.x, y: shaker.y + body.y, width: body.width,
                                        height: body.height, radius: body.radius }]
                                   : []

    // The card's border: translucent ink under a compositor; without one X would show its pixels
    // darkened toward black, so the opaque colour it gives over the card's fill.
    readonly property color ink: Qt.rgba(Style.primary.r, Style.primary.g, Style.primary.b, 0.12)
    readonly property color edge: composited ? ink : Qt.tint(Style.windowBackground, ink)
    // A pixel of the cut edge lies at most this far inside it where it crosses a corner's arc, so
    // the border is as wide there and no fill darker than the border shows in the outermost pixels.
    readonly property real edgeWidth: composited ? 1 : 1.5

    readonly property int margin: 20
    readonly property int cardWidth: 380
    readonly property int padding: 16
    readonly property int innerWidth: cardWidth - 2 * padding

    // Without a download nothing is drawn, but the width is kept.
    implicitWidth: cardWidth + 2 * margin
    implicitHeight: (card.shown ? body.height : 1) + 2 * margin
    onImplicitWidthChanged: card.resized()
    onImplicitHeightChanged: card.resized()

    // A bar filled to `value`; without a value it is full and pulses.
    component Bar: Item {
        id: bar
        property bool measurable: false
        property real value: 0
        property real shownValue: value
        Behavior on shownValue { NumberAnimation { duration: 300; easing.type: Easing.Linear } }

        implicitHeight: 6
        Rectangle {
            objectName: "track"
            width: bar.width
            height: bar.height
            radius: height / 2
            color: Qt.rgba(Style.primary.r, Style.primary.g, Style.primary.b, 0.12)
        }
        Rectangle {
            id: fill
            objectName: "fill"
            width: bar.measurable ? bar.width * bar.shownValue : bar.width
            height: bar.height
            radius: height / 2
            color: Style.dark ? "#0a84ff" : "#007aff"
            SequentialAnimation on opacity {
                running: !bar.measurable && bar.visible
                loops: Animation.Infinite
                onRunningChanged: if (!running) fill.opacity = 1
                NumberAnimation { from: 1; to: 0.4; duration: 800; easing.type: Easing.InOutQuad }
                NumberAnimation { from: 0.4; to: 1; duration: 800; easing.type: Easing.InOutQuad }
            }
        }
    }

    // Without a compositor the panel is cut to the card at whole pixels, and a pixel its
    // antialiased edge leaves partly uncovered shows what lies under it in the window: this ground
    // in the border's colour, so no edge comes out darker than the border.
    Rectangle {
        objectName: "edgeGround"
        visible: !root.composited && root.card.shown
        width: root.width
        height: root.height
        color: root.edge
    }

    Item {
        id: shaker
        width: root.width
        height: root.height
        x: root.card.nudgeOffset
        Behavior on x { NumberAnimation { duration: 60; easing.type: Easing.InOutQuad } }

        // The card's soft shadow, black at 0.3 in all, 6 points down, fading over 12 points.
        Repeater {
            model: root.card.shown && root.composited ? 6 : 0
            Rectangle {
                readonly property real spread: 2 * (index + 1)
                x: body.x - spread
                y: body.y + 6 - spread
                width: body.width + 2 * spread
                height: body.height + 2 * spread
                radius: 16 + spread
                color: Qt.rgba(0, 0, 0, 0.05)
            }
        }

        Rectangle {
            id: body
            objectName: "card"
            visible: root.card.shown
            x: root.margin
            y: root.margin
            width: root.cardWidth
            height: Math.ceil(content.height) + 2 * root.padding
            radius: 16
            color: root.composited ? Style.thickMaterial : Style.windowBackground
            border.width: root.edgeWidth
            border.color: root.edge

            Item {
                id: content
                x: root.padding
                y: root.padding
                width: root.innerWidth
                height: buttonRow.visible ? buttonRow.y + buttonRow.height
                                          : progress.visible ? progress.y + progress.height : header.height

                Item {
                    id: header
                    width: parent.width
                    height: Math.max(tile.height, texts.height, closeButton.height)

                    Rectangle {
                        id: tile
                        objectName: "tile"
                        width: 30
                        height: 30
                        radius: 8
                        color: root.card.failed ? Style.orange : Style.brand
                        Symbol {
                            anchors.centerIn: parent
                            name: root.card.symbol
                            color: "white"
                            size: 14
                        }
                    }

                    Item {
                        id: texts
                        x: tile.width + 10
                        width: closeButton.x - 10 - x
                        height: subtitle.y + subtitle.height

                        Text {
                            id: title
                            objectName: "title"
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                            width: parent.width
                            text: root.card.title
                            // The body text at semibold.
                            font: Style.headline
                            color: Style.primary
                            wrapMode: Text.Wrap
                        }
                        Text {
                            id: subtitle
                            objectName: "subtitle"
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                            y: title.height + 2
                            width: parent.width
                            text: root.card.subtitle
                            font: Style.callout
                            color: Style.secondary
                            wrapMode: Text.Wrap
                        }
                    }

                    AbstractButton {
                        id: closeButton
                        objectName: "close"
                        Accessible.name: ToolTip.text
                        x: parent.width - width
                        width: 20
                        height: 20
                        focusPolicy: Qt.NoFocus
                        hoverEnabled: true
                        ToolTip.text: "Hide"
                        ToolTip.visible: hovered
                        ToolTip.delay: 500
                        background: Rectangle { radius: 10; color: Style.quaternaryFill }
                        contentItem: Item {
                            Symbol {
                                anchors.centerIn: parent
                                name: "xmark"
                                color: Style.secondary
                                size: 10
                            }
                        }
                        onClicked: root.card.close()
                    }
                }

                Item {
                    id: progress
                    objectName: "progress"
                    visible: !root.card.failed
                    y: header.height + 10
                    width: parent.width
                    height: amountRow.y + amountRow.height

                    Bar {
                        id: bar
                        objectName: "bar"
                        width: parent.width
                        height: implicitHeight
                        measurable: root.card.measurable
                        value: root.card.progress
                    }
                    Item {
                        id: amountRow
                        y: bar.height + 4
                        width: parent.width
                        height: amount.height
                        // Digits of the desktop's sans fonts are of one width already.
                        Text {
                            id: amount
                            objectName: "amount"
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                            text: root.card.amount
                            font: Style.callout
                            color: Style.secondary
                        }
                        Text {
                            objectName: "percent"
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                            x: parent.width - width
                            text: root.card.percent
                            font: Style.callout
                            color: Style.secondary
                        }
                    }
                }

                // The default choice is drawn as such; the card never takes the keyboard, so
                // Return stays with the application being dictated into.
                Row {
                    id: buttonRow
                    visible: root.card.buttons.length > 0
                    x: parent.width - width
                    y: (progress.visible ? progress.y + progress.height : header.height) + 10
                    // Set here rather than by the row's own layout pass, so the panel reads the
                    // card's height as soon as the buttons change.
                    height: childrenRect.height
                    spacing: 8
                    Repeater {
                        model: root.card.buttons
                        ThemedButton {
                            objectName: "button:" + modelData.text
                            text: modelData.text
                            highlighted: modelData.isDefault
                            focusPolicy: Qt.NoFocus
                            onClicked: root.card[modelData.action]()
                        }
                    }
                }
            }
        }
    }
}
