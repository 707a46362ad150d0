import QtQuick
import QtQuick.Controls.Basic
import Parlune

// The application's progress bar: the brand colour on a track a shade off the window, since
// Basic's track is a light grey in both themes.
ProgressBar {
    palette.dark: Style.brand
    palette.midlight: Qt.tint(Style.windowBackground, Style.tertiary)
}
