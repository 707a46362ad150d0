import QtQuick
import QtQuick.Controls.Basic
import Parlune

// The application's busy indicator: its dots in the secondary ink, since Basic draws them in a
// dark grey that vanishes in the dark theme.
BusyIndicator {
    palette.dark: Qt.tint(Style.windowBackground, Style.secondary)
}
