/*
 * Checks, before Qt starts, that an X server can be reached, and words a message saying why when
 * it cannot.
 */
#include "Parlune/App/X11Session.hpp"

#include <X11/Xlib.h>

#include <string_view>

#include "Base/Environment.hpp"

namespace parlune {

std::optional<std::string> x11SessionProblem() {
  const auto platform = sonalith::Environment::get("QT_QPA_PLATFORM");
  // A platform set to anything not starting with "xcb", such as offscreen, skips the check.
  if (platform && !platform->empty() && std::string_view(*platform).substr(0, 3) != "xcb") return std::nullopt;
  if (Display* display = XOpenDisplay(nullptr)) {
    XCloseDisplay(display);
    return std::nullopt;
  }
  const auto name = sonalith::Environment::get("DISPLAY");
  // The message names the DISPLAY value when there is one, else says it is unset.
  const std::string why = !name || name->empty() ? std::string("DISPLAY is not set")
                                                 : "the X display \"" + *name + "\" cannot be opened";
  return "Parlune needs an X11 session, but " + why + ". Start Parlune from an X11 desktop session.";
}

}  // namespace parlune
