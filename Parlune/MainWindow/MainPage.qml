import QtQuick
import QtQuick.Controls
import Parlune

// The column the home and records pages lay out in: padded 24, at most 980 wide with its
// padding, centred in a wider area; it scrolls or fills the detail area.
Item {
    id: root
    enum Layout { Fill, Scroll }
    property int layout: MainPage.Layout.Scroll
    property real spacing: 16
    default property alias content: column.data
    readonly property real padding: 24
    readonly property real maxContentWidth: 980

    Flickable {
        id: scroller
        anchors.fill: parent
        interactive: root.layout === MainPage.Layout.Scroll
        clip: true
        contentWidth: width
        contentHeight: root.layout === MainPage.Layout.Scroll ? frame.height : height
        ScrollBar.vertical: ScrollBar { visible: root.layout === MainPage.Layout.Scroll }

        Item {
            id: frame
            objectName: "pageColumn"
            width: Math.min(scroller.width, root.maxContentWidth)
            // Whole pixels, so the column's text stays sharp.
            x: Math.round((scroller.width - width) / 2)
            height: root.layout === MainPage.Layout.Scroll ? column.height + 2 * root.padding : scroller.height
            Column {
                id: column
                x: root.padding
                y: root.padding
                width: frame.width - 2 * root.padding
                spacing: root.spacing
            }
        }
    }
}
