#pragma once

#include <X11/Xlib.h>

#include <string>
#include <vector>

namespace parlune::testing {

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

// A mapped window holding the keyboard focus, standing in for the application in front.
class FocusedWindow {
 public:
  struct Key {
    KeySym keysym;
    bool press;
    unsigned int state;  // the core modifier mask at the event
  };

  explicit FocusedWindow(const std::string& display);
  ~FocusedWindow();
  FocusedWindow(const FocusedWindow&) = delete;
  FocusedWindow& operator=(const FocusedWindow&) = delete;

  // Key events received so far (reads what the server has sent).
  const std::vector<Key>& keys();
  // Reads until a press of `keysym` has arrived (generous timeout); false if it never does.
  bool waitForPress(KeySym keysym);

 private:
  void read();
  Display* display_ = nullptr;
  Window window_ = 0;
  std::vector<Key> keys_;
};

}  // namespace parlune::testing
