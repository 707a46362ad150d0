import QtQuick
import Parlune

// One of the application's symbols (Symbols.hpp), drawn in `color` in a square of `size`
// pixels; the default size is that of body text.
Image {
    id: root
    property string name
    property color color: Style.primary
    property real size: Style.body.pixelSize

    width: size
    height: size
    sourceSize: Qt.size(Math.ceil(size), Math.ceil(size))
    fillMode: Image.PreserveAspectFit
    // The provider wants the colour's hex digits without "#", which would start a URL fragment.
    source: name === "" ? "" : "image://symbol/" + encodeURIComponent(name) + "?color=" + String(color).substring(1)
}
