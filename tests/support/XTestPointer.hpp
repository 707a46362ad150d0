#pragma once

#include <X11/Xlib.h>

#include <string>

namespace parlune::testing {

// Moves the pointer and clicks on an X server through XTest, as a user would.
class XTestPointer {
 public:
  explicit XTestPointer(const std::string& display);
  ~XTestPointer();
  XTestPointer(const XTestPointer&) = delete;
  XTestPointer& operator=(const XTestPointer&) = delete;

  // Root-window coordinates.
  void moveTo(int x, int y);
  // Moves there, then presses and releases `button`; returns once the server has taken it.
  void click(int x, int y, unsigned int button = Button1);

 private:
  Display* display_ = nullptr;
};

}  // namespace parlune::testing
