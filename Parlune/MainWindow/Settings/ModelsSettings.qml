import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Parlune

// The Models tab: the two on-device models with their live state and download buttons.
ScrollView {
    id: root
    required property QtObject presenter

    contentWidth: availableWidth
    ScrollBar.vertical.policy: ScrollBar.AsNeeded

    ColumnLayout {
        x: 24
        y: 24
        width: root.availableWidth - 48
        spacing: 14

        Text {
            objectName: "introduction"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            Layout.fillWidth: true
            text: root.presenter.introduction
            font: Style.body
            color: Style.secondary
            wrapMode: Text.Wrap
        }
        ModelRow {
            objectName: "speechRow"
            Layout.fillWidth: true
            row: root.presenter.speechRow
        }
        ModelRow {
            objectName: "cleanupRow"
            Layout.fillWidth: true
            row: root.presenter.cleanupRow
        }
        Item { Layout.preferredHeight: 24 }
    }
}
