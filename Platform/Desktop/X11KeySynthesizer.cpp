#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "Platform/Desktop/KeySynthesizer.hpp"
#include "Platform/Desktop/X11Errors.hpp"

namespace platform {

struct X11KeySynthesizer::Impl {
  std::string displayName;
  Display* display = nullptr;

  bool open() {
    if (display) return true;
    x11errors::installOnce();
    display = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
    if (!display) return false;
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &event, &error, &major, &minor)) {
      XCloseDisplay(display);
      display = nullptr;
      return false;
    }
    return true;
  }
};

X11KeySynthesizer::X11KeySynthesizer(std::string displayName) : impl_(std::make_unique<Impl>()) {
  impl_->displayName = std::move(displayName);
}

X11KeySynthesizer::~X11KeySynthesizer() {
  if (impl_->display) XCloseDisplay(impl_->display);
}

bool X11KeySynthesizer::sendPaste() {
  if (!impl_->open()) return false;
  Display* d = impl_->display;
  const KeyCode control = XKeysymToKeycode(d, XK_Control_L);
  const KeyCode v = XKeysymToKeycode(d, XK_v);
  if (control == 0 || v == 0) return false;
  x11errors::Scope errors(d);
  XTestFakeKeyEvent(d, control, True, CurrentTime);
  XTestFakeKeyEvent(d, v, True, CurrentTime);
  XTestFakeKeyEvent(d, v, False, CurrentTime);
  XTestFakeKeyEvent(d, control, False, CurrentTime);
  return !errors.failed();
}

}  // namespace platform
