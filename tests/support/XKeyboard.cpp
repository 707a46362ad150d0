#include "tests/support/XKeyboard.hpp"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <poll.h>

#include <chrono>
#include <stdexcept>

namespace parlune::testing {

XTestKeyboard::XTestKeyboard(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
  if (!display_) throw std::runtime_error("cannot open X display " + display);
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display_, &event, &error, &major, &minor)) throw std::runtime_error("XTest missing on " + display);
}

XTestKeyboard::~XTestKeyboard() {
  if (display_) XCloseDisplay(display_);
}

void XTestKeyboard::send(KeySym keysym, bool down) {
  const KeyCode code = XKeysymToKeycode(display_, keysym);
  if (code == 0) throw std::runtime_error("no key code for keysym " + std::to_string(keysym));
  XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime);
  XFlush(display_);
}

void XTestKeyboard::press(KeySym keysym) { send(keysym, true); }
void XTestKeyboard::release(KeySym keysym) { send(keysym, false); }
void XTestKeyboard::sync() { XSync(display_, False); }

FocusedWindow::FocusedWindow(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
  if (!display_) throw std::runtime_error("cannot open X display " + display);
  const Window root = DefaultRootWindow(display_);
  window_ = XCreateSimpleWindow(display_, root, 0, 0, 200, 100, 0, 0, 0);
  XSelectInput(display_, window_, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
  XMapWindow(display_, window_);
  for (;;) {
    XEvent ev;
    XNextEvent(display_, &ev);
    if (ev.type == MapNotify) break;
  }
  XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
  XSync(display_, False);
}

FocusedWindow::~FocusedWindow() {
  if (display_) XCloseDisplay(display_);
}

void FocusedWindow::read() {
  while (XPending(display_) > 0) {
    XEvent ev;
    XNextEvent(display_, &ev);
    if (ev.type != KeyPress && ev.type != KeyRelease) continue;
    keys_.push_back({XkbKeycodeToKeysym(display_, static_cast<KeyCode>(ev.xkey.keycode), 0, 0), ev.type == KeyPress,
                     ev.xkey.state});
  }
}

const std::vector<FocusedWindow::Key>& FocusedWindow::keys() {
  read();
  return keys_;
}

bool FocusedWindow::waitForPress(KeySym keysym) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    read();
    for (const auto& k : keys_)
      if (k.keysym == keysym && k.press) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pollfd p{ConnectionNumber(display_), POLLIN, 0};
    ::poll(&p, 1, 50);
  }
}

}  // namespace parlune::testing
