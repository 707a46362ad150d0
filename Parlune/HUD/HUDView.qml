import QtQuick
import QtQuick.Shapes
import Qt5Compat.GraphicalEffects
import Parlune

// The recording HUD inside its panel: a capsule near the top or the bottom of the panel, or a
// black shape that grows out of the camera housing. It only reads `hud` (HUDModel) and
// `presenter` (HUDPresenter); the panel fills it and fades it through its opacity.
Item {
    id: root
    required property QtObject hud
    required property QtObject presenter

    readonly property var layout: hud.layout
    readonly property bool hasNotice: hud.notice !== undefined

    // Set by the panel: whether see-through pixels show what lies below (a compositor runs).
    // Without one the fills are drawn opaque and the panel is cut to `outline`.
    property bool composited: true
    readonly property var outline: layoutLoader.item ? layoutLoader.item.outline : []
    readonly property color material: composited ? Style.regularMaterial : Style.windowBackground
    // The capsules' border: the translucent separator under a compositor; without one X would show
    // its pixels darkened toward black, so the opaque colour it gives over the fill.
    readonly property color edge: composited ? Style.separator : Qt.tint(material, Style.separator)
    // A pixel of the cut edge lies at most this far inside it where it crosses a corner's arc, so
    // the border is as wide there and no fill darker than the border shows in the outermost pixels.
    readonly property real edgeWidth: composited ? 1 : 1.5

    // The springs of the notch and the notice line, given as response and damping fraction and
    // turned into SpringAnimation's per-16-ms-step terms: spring = ω²·0.016, damping = 2ζω·0.016,
    // ω = 2π / response.
    function springTerms(response, dampingFraction) {
        const omega = 2 * Math.PI / response
        return { spring: omega * omega * 0.016, damping: 2 * dampingFraction * omega * 0.016 }
    }
    readonly property var openSpring: springTerms(0.4, 0.75)
    readonly property var closeSpring: springTerms(0.3, 1.0)
    readonly property var noticeSpring: springTerms(0.3, 0.85)

    // The notch always draws in the dark scheme, whatever the desktop's theme.
    readonly property QtObject darkScheme: QtObject {
        readonly property color primary: Qt.rgba(1, 1, 1, 0.85)
        readonly property color secondary: Qt.rgba(1, 1, 1, 0.55)
        readonly property color quaternaryFill: Qt.rgba(1, 1, 1, 0.1)
        readonly property color red: Qt.rgba(1, 69 / 255, 58 / 255, 1)
        readonly property color yellow: Qt.rgba(1, 214 / 255, 10 / 255, 1)
        readonly property color green: Qt.rgba(50 / 255, 215 / 255, 75 / 255, 1)
    }

    // The level history as bars 3 wide and level × 20 + 4 high, gliding from chunk to chunk.
    component Waveform: Item {
        id: waveform
        property var levels: []
        property bool active: false
        property QtObject scheme: Style
        readonly property color ink: active ? scheme.primary
                                            : Qt.rgba(scheme.secondary.r, scheme.secondary.g, scheme.secondary.b,
                                                      scheme.secondary.a * 0.5)
        implicitWidth: bars.implicitWidth
        implicitHeight: 24
        Row {
            id: bars
            spacing: 3
            height: parent.height
            Repeater {
                model: 24
                Rectangle {
                    objectName: "bar"
                    required property int index
                    width: 3
                    radius: 1.5
                    height: (waveform.levels[index] ?? 0) * 20 + 4
                    y: (bars.height - height) / 2
                    color: waveform.ink
                    Behavior on height { NumberAnimation { duration: 80; easing.type: Easing.Linear } }
                }
            }
        }
    }

    // The hands-free clock; its text comes from the presenter, which ticks on whole seconds.
    component ElapsedTime: Text {
        property QtObject scheme: Style
        font: Style.body
        color: scheme.secondary
        // Qt 6.4 has no tabular digits: the box is as wide as the same text in eights, so the
        // row does not shift while the seconds count.
        width: Math.ceil(digits.advanceWidth(text.replace(/[0-9]/g, "8")))
        horizontalAlignment: Text.AlignRight
        FontMetrics { id: digits; font: Style.body }
    }

    // A small turning arc in place of the icon while work is under way.
    component Spinner: Item {
        id: spinner
        property color ink
        implicitWidth: 16
        implicitHeight: 16
        Shape {
            anchors.fill: parent
            RotationAnimator on rotation { from: 0; to: 360; duration: 1000; loops: Animation.Infinite }
            ShapePath {
                strokeColor: spinner.ink
                strokeWidth: 2
                fillColor: "transparent"
                capStyle: ShapePath.RoundCap
                PathAngleArc { centerX: 8; centerY: 8; radiusX: 6; radiusY: 6; startAngle: 0; sweepAngle: 270 }
            }
        }
    }

    // Icon, waveform or text, clock and tag, at most `maxWidth` wide.
    component HUDRow: Row {
        id: row
        required property QtObject hud
        required property QtObject presenter
        property real maxWidth: 288
        property QtObject scheme: Style
        // How many lines the phase's text may take; past them it is cut with an ellipsis.
        property int lines: 1
        readonly property real textHeight: phaseText.visible ? phaseText.height : 0
        spacing: 10
        readonly property real fixedWidth: iconBox.width + spacing
                                           + (clock.visible ? clock.width + spacing : 0)
                                           + (tagPill.visible ? tagPill.width + spacing : 0)

        Item {
            id: iconBox
            width: 16
            height: parent.height
            Spinner { anchors.centerIn: parent; visible: row.presenter.busy; ink: row.scheme.secondary }
            Symbol {
                objectName: "icon"
                anchors.centerIn: parent
                visible: !row.presenter.busy
                name: row.presenter.icon
                size: 16
                color: row.scheme[row.presenter.iconColor] ?? row.scheme.primary
            }
        }
        Waveform {
            objectName: "waveform"
            visible: row.presenter.showsWaveform
            anchors.verticalCenter: parent.verticalCenter
            levels: row.hud.levels
            active: row.presenter.waveformActive
            scheme: row.scheme
        }
        Text {
            id: phaseText
            objectName: "phaseText"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            visible: !row.presenter.showsWaveform
            anchors.verticalCenter: parent.verticalCenter
            text: row.presenter.text
            font: Style.body
            color: row.scheme.primary
            wrapMode: row.lines > 1 ? Text.Wrap : Text.NoWrap
            maximumLineCount: row.lines
            elide: Text.ElideRight
            width: Math.ceil(Math.min(implicitWidth, Math.max(0, row.maxWidth - row.fixedWidth)))
        }
        ElapsedTime {
            id: clock
            objectName: "elapsed"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            visible: row.presenter.showsElapsed
            anchors.verticalCenter: parent.verticalCenter
            text: row.presenter.elapsedText
            scheme: row.scheme
        }
        Rectangle {
            id: tagPill
            objectName: "tag"
            visible: row.presenter.showsTag
            anchors.verticalCenter: parent.verticalCenter
            width: tagText.implicitWidth + 14
            height: tagText.implicitHeight + 4
            radius: height / 2
            color: row.scheme.quaternaryFill
            Text {
                id: tagText
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                anchors.centerIn: parent
                text: row.hud.tag ?? ""
                font: Style.systemFont(11, Font.Medium)
                color: row.scheme.secondary
            }
        }
    }

    // Without a compositor the panel is cut to the capsules at whole pixels, and a pixel their
    // antialiased edges leave partly uncovered shows what lies under them in the window: this
    // ground in the border's colour, so no edge comes out darker than the border. Below everything.
    Rectangle {
        objectName: "edgeGround"
        visible: !root.composited && !root.layout.notch
        width: root.width
        height: root.height
        color: root.edge
    }

    // Only the layout in use exists, so a level pushed updates one waveform.
    Loader {
        id: layoutLoader
        sourceComponent: root.layout.notch ? notchLayout : capsuleLayout
    }

    // Capsule: the row and, below it, the notice, each on translucent material. A phase's text
    // wraps, so a sentence is read whole; the capsule grows with it.
    Component {
        id: capsuleLayout
        Column {
            id: capsule
            objectName: "capsule"
            width: root.width
            spacing: 4
            y: root.layout.atTop ? 0 : root.height - height
            readonly property var outline: {
                const shapes = [{ x: rowCapsule.x, y: y + rowCapsule.y, width: rowCapsule.width,
                                  height: rowCapsule.height, radius: rowCapsule.radius }]
                if (notice.visible)
                    shapes.push({ x: notice.x, y: y + notice.y, width: notice.width, height: notice.height,
                                  radius: notice.radius })
                return shapes
            }

            // At whole pixels, so the borders lie on pixels of their own.
            Rectangle {
                id: rowCapsule
                objectName: "rowCapsule"
                x: Math.round((parent.width - width) / 2)
                width: Math.ceil(capsuleRow.width) + 32
                height: Math.max(40, Math.ceil(capsuleRow.textHeight) + 16)
                radius: 20
                color: root.material
                border.color: root.edge
                border.width: root.edgeWidth
                Behavior on width { NumberAnimation { duration: 150; easing.type: Easing.OutQuad } }
                HUDRow {
                    id: capsuleRow
                    x: 16
                    height: parent.height
                    maxWidth: root.width - 32
                    lines: 3
                    hud: root.hud
                    presenter: root.presenter
                }
            }
            Rectangle {
                id: notice
                objectName: "notice"
                visible: root.hasNotice
                x: Math.round((parent.width - width) / 2)
                width: Math.ceil(noticeText.width) + 16
                height: Math.ceil(noticeText.height) + 4
                radius: Math.min(height / 2, 12)
                color: root.material
                border.color: root.edge
                border.width: root.edgeWidth
                Text {
                    id: noticeText
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    x: 8
                    y: 2
                    width: Math.min(implicitWidth, root.width - 16)
                    text: root.hud.notice ?? ""
                    font: Style.subheadline
                    color: Style.secondary
                    wrapMode: Text.Wrap
                    // With the phase's three lines, what the panel holds.
                    maximumLineCount: 2
                    elide: Text.ElideRight
                }
            }
        }
    }

    // Notch: one spring moves `openness` from 0 (the housing's size, corners of 10, content
    // transparent and blurred) to 1 (the full width and the content's height, corners of 18, sharp).
    Component {
        id: notchLayout
        Item {
            id: notch
            objectName: "notch"
            readonly property real housingHeight: root.layout.height
            readonly property real housingWidth: root.layout.notchWidth
            readonly property real openWidth: root.layout.width
            property real openness: root.hud.expanded ? 1 : 0
            Behavior on openness {
                enabled: root.presenter.expandAnimation !== "none"
                SpringAnimation {
                    spring: root.presenter.expandAnimation === "close" ? root.closeSpring.spring : root.openSpring.spring
                    damping: root.presenter.expandAnimation === "close" ? root.closeSpring.damping : root.openSpring.damping
                    epsilon: 0.001
                }
            }
            readonly property real radius: 10 + 8 * openness
            readonly property var outline: [{ x: x, y: y, width: width, height: height, radius: radius, topRadius: 0 }]

            x: (root.width - width) / 2
            width: housingWidth + (openWidth - housingWidth) * openness
            height: housingHeight + (content.height - housingHeight) * openness
            clip: true

            Shape {
                objectName: "notchShape"
                anchors.fill: parent
                ShapePath {
                    fillColor: "black"
                    strokeWidth: -1
                    startX: 0; startY: 0
                    PathLine { x: notch.width; y: 0 }
                    PathLine { x: notch.width; y: notch.height - notch.radius }
                    PathArc {
                        x: notch.width - notch.radius; y: notch.height
                        radiusX: notch.radius; radiusY: notch.radius
                    }
                    PathLine { x: notch.radius; y: notch.height }
                    PathArc {
                        x: 0; y: notch.height - notch.radius
                        radiusX: notch.radius; radiusY: notch.radius
                    }
                    PathLine { x: 0; y: 0 }
                }
            }

            // Laid out at the open width at all times, so nothing reflows while the shape moves.
            Item {
                id: content
                objectName: "notchContent"
                x: (notch.width - width) / 2
                width: notch.openWidth
                // The notice line slides in and out on its spring.
                property real noticeShown: root.hasNotice ? 1 : 0
                Behavior on noticeShown {
                    SpringAnimation { spring: root.noticeSpring.spring; damping: root.noticeSpring.damping; epsilon: 0.001 }
                }
                height: notch.housingHeight + 32 + noticeShown * (2 + notchNotice.height) + 8
                opacity: Math.max(0, Math.min(1, notch.openness))
                readonly property real blur: 6 * Math.max(0, 1 - notch.openness)
                // The blur needs shaders, which the software renderer has not.
                layer.enabled: blur > 0.05 && GraphicsInfo.api !== GraphicsInfo.Software
                layer.effect: FastBlur { radius: content.blur }

                HUDRow {
                    x: (parent.width - width) / 2
                    y: notch.housingHeight
                    height: 32
                    maxWidth: parent.width - 40
                    scheme: root.darkScheme
                    hud: root.hud
                    presenter: root.presenter
                }
                Text {
                    id: notchNotice
                    objectName: "notchNotice"
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    x: 20
                    y: notch.housingHeight + 34
                    visible: root.hasNotice
                    width: parent.width - 40
                    horizontalAlignment: Text.AlignHCenter
                    text: root.hud.notice ?? ""
                    font: Style.subheadline
                    color: root.darkScheme.secondary
                    opacity: content.noticeShown
                    maximumLineCount: 1
                    elide: Text.ElideRight
                }
            }
        }
    }
}
