/*
 * Drives the pointer over a connection from openXTestConnection, which the destructor closes.
 */
#include "tests/support/XTestPointer.hpp"

#include <X11/extensions/XTest.h>

#include "tests/support/XKeyboard.hpp"

namespace parlune::testing {

XTestPointer::XTestPointer(const std::string& display) : display_(openXTestConnection(display)) {}

XTestPointer::~XTestPointer() {
  if (display_) XCloseDisplay(display_);
}

void XTestPointer::moveTo(int x, int y) {
  XTestFakeMotionEvent(display_, DefaultScreen(display_), x, y, CurrentTime);
  // XSync returns once the server has handled the motion, so a following click lands at the new
  // position.
  XSync(display_, False);
}

void XTestPointer::click(int x, int y, unsigned int button) {
  moveTo(x, y);
  // Press and release are sent back to back, then one XSync waits for both.
  XTestFakeButtonEvent(display_, button, True, CurrentTime);
  XTestFakeButtonEvent(display_, button, False, CurrentTime);
  XSync(display_, False);
}

}  // namespace parlune::testing
