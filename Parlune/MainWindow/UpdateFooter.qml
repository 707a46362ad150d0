import QtQuick
import QtQuick.Controls
import Parlune

// Where the self-update stands, at the foot of the sidebar: a status row, the check button or
// the ready card.
Item {
    id: root
    required property QtObject footer
    objectName: "updateFooter"
    implicitHeight: footer.kind === "readyCard" ? card.implicitHeight : row.implicitHeight
    height: implicitHeight
    Behavior on implicitHeight { NumberAnimation { duration: 200; easing.type: Easing.InOutQuad } }

    // The status row; a button only in the check state.
    FocusScope {
        id: row
        objectName: "footerRow"
        visible: root.footer.kind !== "readyCard"
        width: parent.width
        implicitHeight: rowContent.implicitHeight + 14
        activeFocusOnTab: root.footer.kind === "checkButton"
        Accessible.role: root.footer.kind === "checkButton" ? Accessible.Button : Accessible.StaticText
        Accessible.name: root.footer.title
        Accessible.description: root.footer.subtitle
        Keys.onSpacePressed: root.footer.checkForUpdates()

        Rectangle {
            anchors.fill: parent
            radius: 8
            visible: root.footer.kind === "checkButton"
            color: Qt.rgba(Style.primary.r, Style.primary.g, Style.primary.b,
                           rowMouse.pressed ? 0.12 : rowMouse.containsMouse ? 0.07 : 0)
            border.width: row.activeFocus ? 2 : 0
            border.color: Style.brand
        }
        Row {
            id: rowContent
            x: 8
            y: 7
            width: parent.width - 16
            spacing: 10
            Item {
                width: 18
                height: 18
                anchors.verticalCenter: parent.verticalCenter
                ThemedBusyIndicator {
                    objectName: "footerSpinner"
                    anchors.fill: parent
                    padding: 0
                    visible: root.footer.spinner
                    running: visible
                }
                Symbol {
                    objectName: "footerSymbol"
                    anchors.centerIn: parent
                    visible: !root.footer.spinner
                    name: root.footer.symbol
                    color: root.footer.symbolTint === "green" ? Style.green
                         : root.footer.symbolTint === "orange" ? Style.orange : Style.secondary
                }
            }
            Column {
                width: parent.width - 28
                spacing: 1
                Text {
                    objectName: "footerTitle"
                    width: parent.width
                    text: root.footer.title
                    font: Style.body
                    color: Style.primary
                    elide: Text.ElideRight
                }
                Text {
                    objectName: "footerSubtitle"
                    width: parent.width
                    visible: text !== ""
                    text: root.footer.subtitle
                    font: Style.callout
                    color: Style.secondary
                    elide: Text.ElideRight
                }
            }
        }
        MouseArea {
            id: rowMouse
            anchors.fill: parent
            enabled: root.footer.kind === "checkButton"
            hoverEnabled: true
            onClicked: root.footer.checkForUpdates()
            ToolTip.visible: enabled && containsMouse && root.footer.tooltip !== ""
            ToolTip.text: root.footer.tooltip
            ToolTip.delay: 600
        }
    }

    // The ready card, sliding in from the bottom.
    Rectangle {
        id: card
        objectName: "readyCard"
        visible: opacity > 0
        opacity: root.footer.kind === "readyCard" ? 1 : 0
        Behavior on opacity { NumberAnimation { duration: 200; easing.type: Easing.InOutQuad } }
        y: opacity === 1 ? 0 : 12 * (1 - opacity)
        width: parent.width
        implicitHeight: cardColumn.implicitHeight + 24
        radius: 12
        color: Qt.rgba(Style.quaternaryFill.r, Style.quaternaryFill.g, Style.quaternaryFill.b,
                       Style.quaternaryFill.a * 0.5)
        Column {
            id: cardColumn
            x: 12
            y: 12
            width: parent.width - 24
            spacing: 10
            Row {
                spacing: 10
                Symbol {
                    anchors.verticalCenter: parent.verticalCenter
                    name: "arrow.down.circle.fill"
                    size: Style.title2.pixelSize
                    color: Style.brandText
                }
                Column {
                    spacing: 1
                    Text { text: "Update ready"; font.family: Style.body.family; font.pixelSize: Style.body.pixelSize; font.weight: Font.DemiBold; color: Style.primary }
                    Text { text: "Parlune " + root.footer.readyVersion; font: Style.callout; color: Style.secondary }
                }
            }
            ThemedButton {
                objectName: "relaunchButton"
                width: parent.width
                text: "Relaunch to Update"
                highlighted: true
                onClicked: root.footer.relaunch()
            }
            Text {
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: "Or it installs the next time you quit."
                font: Style.subheadline
                color: Style.secondary
            }
        }
    }
}
