#pragma once

#include <optional>
#include <string>

namespace parlune {

// Why the application cannot start in this session, or nothing. It needs an X11 session: the
// hotkey, the paste keystroke and the windows all go through the X server, so the display must
// open. A Qt platform chosen explicitly in QT_QPA_PLATFORM other than xcb (tests use offscreen)
// is taken as it is.
std::optional<std::string> x11SessionProblem();

}  // namespace parlune
