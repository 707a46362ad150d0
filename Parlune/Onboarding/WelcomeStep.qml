import QtQuick
import QtQuick.Layouts
import Parlune

// The guide's first page: the mark, what Parlune does, and the hotkey to hold.
Item {
    id: root
    required property QtObject flow

    ColumnLayout {
        anchors.centerIn: parent
        width: root.width
        spacing: 18

        Image {
            objectName: "brandMark"
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 72
            Layout.preferredHeight: 72
            source: "qrc:/parlune/brand/BrandMark.svg"
            sourceSize: Qt.size(72, 72)
        }
        Text {
            Layout.alignment: Qt.AlignHCenter
            text: "Welcome to Parlune"
            font.family: Style.largeTitle.family
            font.pixelSize: Style.largeTitle.pixelSize
            font.weight: Font.Bold
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            color: Style.primary
        }
        Text {
            Layout.fillWidth: true
            text: "Dictate into any app. Your voice is transcribed on this computer \u2014 nothing leaves it."
            font: Style.title3
            color: Style.secondary
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 8
            spacing: 10
            Text {
                text: "Hold"
                font: Style.title3
                color: Style.primary
            }
            HotkeyKeycaps {
                objectName: "welcomeCaps"
                caps: root.flow.welcomeKeycaps
            }
            Text {
                text: "speak, then let go."
                font: Style.title3
                color: Style.primary
            }
        }
        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: root.width - 80
            Layout.topMargin: 8
            spacing: 6
            Symbol {
                Layout.alignment: Qt.AlignTop
                name: root.flow.trayShown ? "menubar.arrow.up.rectangle" : "info.circle"
                color: Style.secondary
            }
            Text {
                objectName: "backgroundNote"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                Layout.maximumWidth: root.width - 110
                text: root.flow.backgroundNote
                font: Style.body
                color: Style.secondary
                wrapMode: Text.Wrap
            }
        }
    }
}
