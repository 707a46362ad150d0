#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <vector>

#include "Platform/Desktop/KeySynthesizer.hpp"
#include "Platform/Desktop/X11Errors.hpp"

namespace platform {
namespace {

struct HeldModifiers {
  std::vector<KeyCode> others;  // down keys bound to Shift or Mod1..Mod5
  bool control = false;         // a Control key is down
};

// Modifier keys down now, by the server's key state and modifier map. The Lock row is left
// out: Caps Lock is a toggle, not a held key.
HeldModifiers heldModifiers(Display* d) {
  HeldModifiers held;
  char keys[32] = {};
  XQueryKeymap(d, keys);
  XModifierKeymap* map = XGetModifierMapping(d);
  if (!map) return held;
  for (int row = 0; row < 8; ++row) {
    if (row == LockMapIndex) continue;
    for (int i = 0; i < map->max_keypermod; ++i) {
      const KeyCode code = map->modifiermap[row * map->max_keypermod + i];
      if (code == 0 || !(keys[code / 8] & (1 << (code % 8)))) continue;
      if (row == ControlMapIndex) held.control = true;
      else held.others.push_back(code);
    }
  }
  XFreeModifiermap(map);
  return held;
}

}  // namespace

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
  // A dictation finished with the hotkey is pasted while the hotkey may still be down, and the
  // server would add it to the V (Ctrl+Alt+V is no paste). The held modifiers are released
  // here and stay released: pressing them again afterwards would look to our own hotkey tap
  // like a fresh press of the hotkey, and would leave a key stuck down had the user let go in
  // between. The user's own key-up that follows is dropped by the server, as the key is
  // already up. Waiting for the user to let go instead would block the main thread with no
  // bound on how long the keys stay down. A held Control is part of the chord and stays.
  const HeldModifiers held = heldModifiers(d);
  for (KeyCode code : held.others) XTestFakeKeyEvent(d, code, False, CurrentTime);
  // Sticky keys: a latched modifier would apply to the V as well.
  XkbLatchModifiers(d, XkbUseCoreKbd, 0xFF & ~ControlMask, 0);
  if (!held.control) XTestFakeKeyEvent(d, control, True, CurrentTime);
  XTestFakeKeyEvent(d, v, True, CurrentTime);
  XTestFakeKeyEvent(d, v, False, CurrentTime);
  if (!held.control) XTestFakeKeyEvent(d, control, False, CurrentTime);
  return !errors.failed();
}

}  // namespace platform
