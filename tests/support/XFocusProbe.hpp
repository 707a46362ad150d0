#pragma once

#include <X11/Xlib.h>

#include <optional>
#include <string>
#include <vector>

namespace parlune::testing {

// Reads, on a connection of its own, what the X server and the window manager say about focus
// and windows: the input focus, _NET_ACTIVE_WINDOW and how a window is mapped and placed.
class XFocusProbe {
 public:
  explicit XFocusProbe(const std::string& display);
  ~XFocusProbe();
  XFocusProbe(const XFocusProbe&) = delete;
  XFocusProbe& operator=(const XFocusProbe&) = delete;

  // The window holding the keyboard focus (None or PointerRoot when none does).
  Window inputFocus();
  // A window manager has published its check window on the root window.
  bool windowManagerRunning();
  // _NET_ACTIVE_WINDOW of the root window; nothing while no window manager publishes it.
  std::optional<Window> activeWindow();
  // Mapped with every ancestor, so on screen.
  bool isViewable(Window window);
  // Reads until `window` is viewable (generous timeout).
  bool waitViewable(Window window);
  // The window's top-left corner on the root window.
  std::pair<int, int> rootPosition(Window window);
  // The window's ancestor that is a child of the root: a window manager's frame, or the window.
  Window topLevel(Window window);
  // Reads until the top level of `window` takes input where `window` does, as a reparenting window
  // manager arranges some time after the window's input region changed (generous timeout).
  bool waitInputRegionOnFrame(Window window);
  // The deepest window under the pointer: where the server sends a click (input regions count;
  // grabs aside).
  Window windowUnderPointer();
  // The names of the atoms in an ATOM list property (_NET_WM_STATE), empty when it is absent.
  std::vector<std::string> atomNames(Window window, const char* property);
  // A CARDINAL property's first value (_NET_WM_DESKTOP).
  std::optional<unsigned long> cardinal(Window window, const char* property);
  Display* connection() const { return display_; }

 private:
  Display* display_ = nullptr;
};

}  // namespace parlune::testing
