#pragma once

#include <X11/Xlib.h>
#include <sys/types.h>

#include <string>

#include "tests/support/LaunchEnvironment.hpp"

namespace parlune::testing {

// Openbox on a test's X server (one that sets _NET_ACTIVE_WINDOW, focuses new windows and keeps
// four desktops), with its own empty profile so the developer's settings play no part. Ready when
// the constructor returns, stopped by the destructor. Throws std::runtime_error when openbox is
// not installed or does not come up.
class WindowManager {
 public:
  explicit WindowManager(const std::string& display);
  ~WindowManager();
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

  // Shows desktop `index` (from 0), as a pager would, and waits until the window manager has.
  void switchToDesktop(unsigned long index);

 private:
  LaunchEnvironment environment_{""};
  pid_t pid_ = -1;
  Display* display_ = nullptr;
};

}  // namespace parlune::testing
