#pragma once

#include <X11/Xlib.h>

#include <functional>
#include <string>
#include <vector>

namespace parlune::testing {

// A connection to `display` whose server has XTest; throws std::runtime_error otherwise.
Display* openXTestConnection(const std::string& display);

// Presses keys on an X server through XTest, as a user would.
class XTestKeyboard {
 public:
  explicit XTestKeyboard(const std::string& display);
  ~XTestKeyboard();
  XTestKeyboard(const XTestKeyboard&) = delete;
  XTestKeyboard& operator=(const XTestKeyboard&) = delete;

  void press(KeySym keysym);
  void release(KeySym keysym);
  // Waits until the server has processed what was sent.
  void sync();
  Display* connection() const { return display_; }

 private:
  void send(KeySym keysym, bool down);
  Display* display_ = nullptr;
};

// A mapped window holding the keyboard focus, standing in for the application in front. It
// records the keys and clicks it receives; under a window manager it is also the active window.
class FocusedWindow {
 public:
  struct Key {
    KeySym keysym;
    bool press;
    unsigned int state;  // the core modifier mask at the event
  };
  struct Click {
    int x, y;  // on the root window
    unsigned int button;
  };
  struct Geometry {
    int x, y, width, height;
  };

  explicit FocusedWindow(const std::string& display);  // 200 × 100 at the top-left corner
  FocusedWindow(const std::string& display, Geometry geometry);
  ~FocusedWindow();
  FocusedWindow(const FocusedWindow&) = delete;
  FocusedWindow& operator=(const FocusedWindow&) = delete;

  Window window() const { return window_; }
  // Key events received so far (reads what the server has sent).
  const std::vector<Key>& keys();
  // Reads until a press of `keysym` has arrived (generous timeout); false if it never does.
  bool waitForPress(KeySym keysym);
  // Button presses received so far.
  const std::vector<Click>& clicks();
  // Reads until `count` button presses have arrived in all (generous timeout).
  bool waitForClicks(size_t count);

 private:
  void read();
  bool waitFor(const std::function<bool()>& done);
  Display* display_ = nullptr;
  Window window_ = 0;
  std::vector<Key> keys_;
  std::vector<Click> clicks_;
};

}  // namespace parlune::testing
