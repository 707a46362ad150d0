#include "tests/support/XTestPointer.hpp"

#include <X11/extensions/XTest.h>

#include <stdexcept>

namespace parlune::testing {

XTestPointer::XTestPointer(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
  if (!display_) throw std::runtime_error("cannot open X display " + display);
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display_, &event, &error, &major, &minor)) throw std::runtime_error("XTest missing on " + display);
}

XTestPointer::~XTestPointer() {
  if (display_) XCloseDisplay(display_);
}

void XTestPointer::moveTo(int x, int y) {
  XTestFakeMotionEvent(display_, DefaultScreen(display_), x, y, CurrentTime);
  XSync(display_, False);
}

void XTestPointer::click(int x, int y, unsigned int button) {
  moveTo(x, y);
  XTestFakeButtonEvent(display_, button, True, CurrentTime);
  XTestFakeButtonEvent(display_, button, False, CurrentTime);
  XSync(display_, False);
}

}  // namespace parlune::testing
