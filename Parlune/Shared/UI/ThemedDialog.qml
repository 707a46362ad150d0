import QtQuick
import QtQuick.Controls.Basic
import Parlune

// The application's dialog in the theme's colours (Basic's is white in both themes): its
// title, texts and standard buttons read on it. Buttons of its own are ThemedButtons.
Dialog {
    palette.window: Style.windowBackground
    palette.windowText: Qt.tint(Style.windowBackground, Style.primary)
    palette.dark: Style.controlBorder
    palette.button: Style.controlFill
    palette.buttonText: Qt.tint(Style.controlFill, Style.primary)
    palette.mid: Style.controlBorder
}
