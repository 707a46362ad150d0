#pragma once

#include <sys/types.h>

#include <string>

namespace parlune::testing {

// A private X server for one test: Xvfb on a display number it picks itself (-displayfd),
// ready when the constructor returns and stopped by the destructor. Throws
// std::runtime_error with a clear message when Xvfb is not installed or does not come up;
// tests let that fail them rather than skip. `screen` is Xvfb's "WIDTHxHEIGHTxDEPTH".
class XvfbServer {
 public:
  explicit XvfbServer(const std::string& screen = "640x480x24");
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // ":N", for XOpenDisplay and DISPLAY.
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace parlune::testing
