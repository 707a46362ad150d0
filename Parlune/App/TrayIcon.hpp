#pragma once

#include <QIcon>

#include <string>

namespace parlune {

// The tray icon drawn in code, so the application needs no image files to start.
QIcon makeTrayIcon();

// The tray label for one of the controller's symbols ("mic", "mic.fill", "waveform",
// "arrow.down.circle", "exclamationmark.triangle", "mic.slash"); "mic" is the brand mark.
QIcon makeTrayIcon(const std::string& symbol);

}  // namespace parlune
