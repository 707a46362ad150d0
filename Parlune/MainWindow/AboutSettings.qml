import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlune

// The About tab: the mark, the name and version, and the welcome guide again.
Item {
    id: root
    required property QtObject presenter
    objectName: "aboutSettings"

    Column {
        x: 20
        y: 20
        width: parent.width - 40
        spacing: 12

        // The groups of the other tabs.
        SettingsGroup {
            width: parent.width
            Row {
                id: identity
                spacing: 14
                topPadding: 4
                bottomPadding: 4
                Image {
                    objectName: "brandMark"
                    width: 48
                    height: 48
                    sourceSize: Qt.size(96, 96)
                    fillMode: Image.PreserveAspectFit
                    source: "qrc:/parlune/brand/BrandMark.svg"
                }
                Column {
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 2
                    Text {
                        text: "Parlune"
                        font.family: Style.title3.family
                        font.pixelSize: Style.title3.pixelSize
                        font.weight: Font.DemiBold
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                        color: Style.primary
                    }
                    Text {
                        objectName: "versionText"
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                        text: root.presenter.versionText
                        font: Style.body
                        color: Style.secondary
                    }
                }
            }
        }
        SettingsGroup {
            width: parent.width
            Item {
                id: guideRow
                Layout.fillWidth: true
                implicitHeight: showButton.implicitHeight
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: "Welcome guide"
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    font: Style.body
                    color: Style.primary
                }
                ThemedButton {
                    id: showButton
                    objectName: "showGuideButton"
                    anchors.right: parent.right
                    text: "Show…"
                    onClicked: root.presenter.showWelcomeGuide()
                }
            }
        }
    }
}
