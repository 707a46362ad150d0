import QtQuick
import QtQuick.Controls.Basic
import Parlune

// The application's menu in the theme's colours, since Basic's is white in both themes. Its
// items (MenuItem, which takes the menu's palette) read 4.5:1 on it, the hovered one too.
Menu {
    palette.window: Style.controlBackground
    palette.windowText: Qt.tint(Style.controlBackground, Style.primary)
    palette.light: Qt.tint(Style.controlBackground, Style.dark ? Qt.rgba(1, 1, 1, 0.12) : Qt.rgba(0, 0, 0, 0.06))
    palette.midlight: Qt.tint(Style.controlBackground, Style.dark ? Qt.rgba(1, 1, 1, 0.18) : Qt.rgba(0, 0, 0, 0.1))
    palette.dark: Style.controlBorder
}
