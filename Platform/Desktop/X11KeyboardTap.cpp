#include "Platform/Desktop/X11KeyboardTap.hpp"

#include <QSocketNotifier>

#include <bitset>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

#include "Platform/Desktop/ModifierTracker.hpp"
#include "Platform/Desktop/X11Errors.hpp"

namespace platform {

struct X11KeyboardTap::Impl {
  std::string displayName;
  Display* display = nullptr;
  int xiOpcode = 0;
  Window root = 0;
  KeyCode escapeKeyCode = 0;
  bool swallowing = false;
  bool grabbed = false;
  Handler handler;
  ModifierTracker modifiers;
  std::unique_ptr<QSocketNotifier> notifier;

  bool selectRawEvents() {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    return XISelectEvents(display, root, &mask, 1) == Success;
  }

  // Keys already down when the tap starts count as held.
  void readHeldModifiers() {
    modifiers.clear();
    down.reset();
    char keys[32] = {};
    XQueryKeymap(display, keys);
    for (int code = 8; code < 256; ++code) {
      if (keys[code / 8] & (1 << (code % 8))) {
        down.set(code);
        modifiers.press(XkbKeycodeToKeysym(display, KeyCode(code), 0, 0));
      }
    }
  }

  void updateGrab() {
    if (!display || escapeKeyCode == 0) return;
    const bool want = swallowing && handler;
    if (want == grabbed) return;
    if (want) {
      x11errors::Scope errors(display);
      XGrabKey(display, escapeKeyCode, AnyModifier, root, False, GrabModeAsync, GrabModeAsync);
      grabbed = !errors.failed();
    } else {
      XUngrabKey(display, escapeKeyCode, AnyModifier, root);
      XFlush(display);
      grabbed = false;
    }
  }

  void dispatch(KeyboardEventType type, uint64_t flags, int64_t keyCode) {
    if (!handler) return;
    // Copy: the handler may stop the tap from inside.
    Handler h = handler;
    h(KeyboardEvent{type, flags, keyCode});
  }

  // Keys seen down, so that a key reported twice (raw event and grabbed core event) or a
  // repeat counts once.
  std::bitset<256> down;

  void onKey(unsigned int code, bool press) {
    if (code >= down.size() || down.test(code) == press) return;
    down.set(code, press);
    const KeySym sym = XkbKeycodeToKeysym(display, KeyCode(code), 0, 0);
    if (ModifierTracker::isModifier(sym)) {
      const bool changed = press ? modifiers.press(sym) : modifiers.release(sym);
      if (changed) dispatch(KeyboardEventType::flagsChanged, modifiers.flags(), 0);
      return;
    }
    dispatch(press ? KeyboardEventType::keyDown : KeyboardEventType::keyUp, modifiers.flags(), keyCodeFor(sym, code));
  }

  bool draining = false;

  void drain() {
    draining = true;
    while (display && XPending(display) > 0) {
      XEvent ev;
      XNextEvent(display, &ev);
      // While the Escape grab is active the server sends this client core events instead of
      // raw ones (raw events of a grabbed device go to its grabber only by the grab's mask).
      if (ev.type == KeyPress || ev.type == KeyRelease) {
        onKey(ev.xkey.keycode, ev.type == KeyPress);
        updateGrab();
        continue;
      }
      if (ev.type != GenericEvent || ev.xcookie.extension != xiOpcode) continue;
      if (!XGetEventData(display, &ev.xcookie)) continue;
      if (ev.xcookie.evtype == XI_RawKeyPress || ev.xcookie.evtype == XI_RawKeyRelease) {
        const XIRawEvent raw = *static_cast<XIRawEvent*>(ev.xcookie.data);
        const bool press = ev.xcookie.evtype == XI_RawKeyPress;
        XFreeEventData(display, &ev.xcookie);
        onKey(static_cast<unsigned int>(raw.detail), press);
        // The handler may have changed the grab or stopped the tap.
        updateGrab();
        continue;
      }
      XFreeEventData(display, &ev.xcookie);
    }
    draining = false;
  }

  // A grab change outside drain() may read events into Xlib's queue, where the socket
  // notifier would not see them; read them on the next turn of the loop.
  void drainLater() {
    if (draining || !notifier) return;
    QMetaObject::invokeMethod(notifier.get(), [this] { drain(); }, Qt::QueuedConnection);
  }

  void close() {
    // close() may run inside the notifier's own signal (the handler stopped the tap).
    if (notifier) notifier.release()->deleteLater();
    if (display) {
      if (grabbed) XUngrabKey(display, escapeKeyCode, AnyModifier, root);
      XCloseDisplay(display);
    }
    display = nullptr;
    grabbed = false;
    handler = nullptr;
    modifiers.clear();
    down.reset();
  }
};

X11KeyboardTap::X11KeyboardTap(std::string displayName) : impl_(std::make_unique<Impl>()) {
  impl_->displayName = std::move(displayName);
}

X11KeyboardTap::~X11KeyboardTap() { impl_->close(); }

bool X11KeyboardTap::start(Handler handler) {
  if (impl_->display) return true;
  x11errors::installOnce();
  Display* display = XOpenDisplay(impl_->displayName.empty() ? nullptr : impl_->displayName.c_str());
  if (!display) return false;
  int event = 0, error = 0, major = 2, minor = 1;
  if (!XQueryExtension(display, "XInputExtension", &impl_->xiOpcode, &event, &error) ||
      XIQueryVersion(display, &major, &minor) != Success || (major * 10 + minor) < 21) {
    // Raw events reach the root window during other clients' grabs only from XInput 2.1 on.
    XCloseDisplay(display);
    return false;
  }
  impl_->display = display;
  impl_->root = DefaultRootWindow(display);
  impl_->escapeKeyCode = XKeysymToKeycode(display, XK_Escape);
  if (!impl_->selectRawEvents()) {
    impl_->close();
    return false;
  }
  impl_->readHeldModifiers();
  impl_->handler = std::move(handler);
  impl_->notifier = std::make_unique<QSocketNotifier>(ConnectionNumber(display), QSocketNotifier::Read);
  QObject::connect(impl_->notifier.get(), &QSocketNotifier::activated, impl_->notifier.get(),
                   [impl = impl_.get()] { impl->drain(); });
  XFlush(display);
  impl_->updateGrab();
  impl_->drain();
  return true;
}

void X11KeyboardTap::stop() {
  impl_->close();
}

bool X11KeyboardTap::isRunning() const { return impl_->display != nullptr; }

void X11KeyboardTap::reenable() {
  if (!impl_->display) return;
  impl_->selectRawEvents();
  XFlush(impl_->display);
}

void X11KeyboardTap::setEscapeSwallowing(bool on) {
  impl_->swallowing = on;
  impl_->updateGrab();
  impl_->drainLater();
}

bool X11KeyboardTap::escapeGrabbed() const { return impl_->grabbed; }

}  // namespace platform
