#pragma once

#include <QIcon>

namespace parlune {

// The tray icon drawn in code, so the application needs no image files to start.
QIcon makeTrayIcon();

}  // namespace parlune
