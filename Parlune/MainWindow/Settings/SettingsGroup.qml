import QtQuick
import QtQuick.Layouts
import Parlune

// One section of a grouped form: an optional header, rows on a rounded box, an optional footer.
ColumnLayout {
    id: root
    property string header
    property string footer
    default property alias rows: box.data

    spacing: 6
    Text {
        visible: root.header !== ""
        text: root.header
        font: Style.headline
        color: Style.primary
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Rectangle {
        Layout.fillWidth: true
        implicitHeight: box.implicitHeight + 24
        radius: 8
        color: Qt.rgba(Style.quaternaryFill.r, Style.quaternaryFill.g, Style.quaternaryFill.b,
                       Style.quaternaryFill.a * 0.5)
        ColumnLayout {
            id: box
            x: 12
            y: 12
            width: parent.width - 24
            spacing: 12
        }
    }
    Text {
        objectName: "footer"
        visible: root.footer !== ""
        Layout.fillWidth: true
        text: root.footer
        font: Style.callout
        color: Style.secondary
        wrapMode: Text.Wrap
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
