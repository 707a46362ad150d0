import QtQuick
import Parlune

// A hotkey as a row of key caps joined by "+". `caps` is a list of {symbol, name, pressed}
// maps in display order (keycapList() in C++). The delegates go by position, so a new list of
// the same length only updates `pressed` and the caps animate instead of being rebuilt.
Row {
    id: root
    property var caps: []
    spacing: 10

    Repeater {
        model: root.caps ? root.caps.length : 0
        Row {
            required property int index
            readonly property var cap: root.caps[index] ?? ({})
            spacing: root.spacing
            Text {
                visible: index > 0
                anchors.verticalCenter: parent.verticalCenter
                text: "+"
                font: Style.title2
                color: Style.secondary
            }
            Keycap {
                objectName: "keycap"
                symbol: cap.symbol ?? ""
                name: cap.name ?? ""
                pressed: cap.pressed === true
            }
        }
    }
}
