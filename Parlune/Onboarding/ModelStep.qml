import QtQuick
import QtQuick.Layouts
import Parlune

// The two models with their live state; downloads started here go on after the page.
ColumnLayout {
    id: root
    required property QtObject flow

    spacing: 20

    StepHeader {
        Layout.fillWidth: true
        title: "Models"
        subtitle: "Parlune runs these models on this computer. Each downloads once and works offline after that."
    }
    ModelRow {
        objectName: "speechRow"
        Layout.fillWidth: true
        row: root.flow.speechRow
    }
    ModelRow {
        objectName: "cleanupRow"
        Layout.fillWidth: true
        row: root.flow.cleanupRow
    }
    Text {
        objectName: "modelsNote"
        Accessible.role: Accessible.StaticText
        Accessible.name: text
        Layout.fillWidth: true
        text: root.flow.modelsNote
        font: Style.body
        color: Style.secondary
        wrapMode: Text.Wrap
    }
    Item { Layout.fillHeight: true }
}
