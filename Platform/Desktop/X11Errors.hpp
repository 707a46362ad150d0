#pragma once

#include <X11/Xlib.h>

namespace platform::x11errors {

// Xlib's default error handler ends the process; the layer's connections report failures
// instead. Installed once per process (Qt's own connection is xcb and unaffected).
void installOnce();

// Catches the errors of the requests made while it lives, on one connection.
class Scope {
 public:
  explicit Scope(Display* display);
  ~Scope();
  // Waits for the server's answers and tells whether any request failed.
  bool failed();

 private:
  Display* display_;
  unsigned long firstSerial_;
};

}  // namespace platform::x11errors
