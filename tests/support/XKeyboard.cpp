/*
 * Drives and observes keyboard and pointer input on a test X server. XTestKeyboard fakes key
 * presses and releases through the XTest extension on its own connection, turning keysyms into key
 * codes of the current keymap. FocusedWindow creates a plain window at a requested place, waits
 * until it is on screen, gives it the input focus and, if a window manager runs, asks it to make
 * the window active. After that, keys(), clicks() and the wait methods each drain pending events
 * from the window's connection into the collected lists before reading them.
 */
#include "tests/support/XKeyboard.hpp"

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <poll.h>

#include <chrono>
#include <stdexcept>

#include "tests/support/XFocusProbe.hpp"

namespace parlune::testing {

// The connection is closed before throwing, so a server without XTest does not leave it open.
Display* openXTestConnection(const std::string& display) {
  Display* connection = XOpenDisplay(display.c_str());
  if (!connection) throw std::runtime_error("cannot open X display " + display);
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(connection, &event, &error, &major, &minor)) {
    XCloseDisplay(connection);
    throw std::runtime_error("XTest missing on " + display);
  }
  return connection;
}

XTestKeyboard::XTestKeyboard(const std::string& display) : display_(openXTestConnection(display)) {}

XTestKeyboard::~XTestKeyboard() {
  if (display_) XCloseDisplay(display_);
}

void XTestKeyboard::send(KeySym keysym, bool down) {
  const KeyCode code = XKeysymToKeycode(display_, keysym);
  // A keysym with no key in the current keymap throws instead of sending key code 0.
  if (code == 0) throw std::runtime_error("no key code for keysym " + std::to_string(keysym));
  XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime);
  // XFlush only sends the event; sync() waits until the server has processed it.
  XFlush(display_);
}

void XTestKeyboard::press(KeySym keysym) { send(keysym, true); }
void XTestKeyboard::release(KeySym keysym) { send(keysym, false); }
void XTestKeyboard::sync() { XSync(display_, False); }

FocusedWindow::FocusedWindow(const std::string& display) : FocusedWindow(display, Geometry{0, 0, 200, 100}) {}

FocusedWindow::FocusedWindow(const std::string& display, Geometry geometry) : display_(XOpenDisplay(display.c_str())) {
  if (!display_) throw std::runtime_error("cannot open X display " + display);
  const Window root = DefaultRootWindow(display_);
  window_ = XCreateSimpleWindow(display_, root, geometry.x, geometry.y, static_cast<unsigned>(geometry.width),
                                static_cast<unsigned>(geometry.height), 0, 0, 0);
  // A window manager keeps a position the user asked for instead of placing the window itself.
  XSizeHints hints{};
  // Marking position and size as user-specified is what makes the window manager keep them.
  hints.flags = USPosition | USSize;
  hints.x = geometry.x;
  hints.y = geometry.y;
  hints.width = geometry.width;
  hints.height = geometry.height;
  XSetWMNormalHints(display_, window_, &hints);
  XSelectInput(display_, window_, KeyPressMask | KeyReleaseMask | ButtonPressMask | StructureNotifyMask);
  XMapWindow(display_, window_);
  // Blocks until the server reports the window mapped, which StructureNotifyMask delivers; every
  // other event read here is discarded.
  for (;;) {
    XEvent ev;
    XNextEvent(display_, &ev);
    if (ev.type == MapNotify) break;
  }
  // Under a window manager the window is on screen only once its frame is mapped too; focusing
  // it before that fails.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The loop also ends if the attribute request fails, so a window that vanished does not wait out
  // the deadline.
  for (XWindowAttributes a{}; XGetWindowAttributes(display_, window_, &a) && a.map_state != IsViewable;) {
    if (std::chrono::steady_clock::now() >= deadline) throw std::runtime_error("the focused window never showed");
    ::poll(nullptr, 0, 10);
  }
  XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
  // Tell the window manager too, as a pager would (source 2), and wait until it calls the window
  // active; without one nobody listens.
  XEvent message{};
  message.xclient.type = ClientMessage;
  message.xclient.window = window_;
  message.xclient.message_type = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
  message.xclient.format = 32;
  message.xclient.data.l[0] = 2;
  message.xclient.data.l[1] = CurrentTime;
  XSendEvent(display_, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &message);
  XSync(display_, False);
  XFocusProbe probe(display);
  // Without a window manager windowManagerRunning is false and the loop ends at once; this wait
  // shares its deadline with the viewable wait, so both together get 30 seconds.
  while (probe.windowManagerRunning() && probe.activeWindow() != window_) {
    if (std::chrono::steady_clock::now() >= deadline) throw std::runtime_error("the window manager never activated the focused window");
    ::poll(nullptr, 0, 10);
  }
}

FocusedWindow::~FocusedWindow() {
  if (display_) XCloseDisplay(display_);
}

void FocusedWindow::read() {
  while (XPending(display_) > 0) {
    XEvent ev;
    XNextEvent(display_, &ev);
    // Clicks are kept in root coordinates together with the button number.
    if (ev.type == ButtonPress) clicks_.push_back({ev.xbutton.x_root, ev.xbutton.y_root, ev.xbutton.button});
    if (ev.type != KeyPress && ev.type != KeyRelease) continue;
    // The keysym comes from group 0, level 0, so a shifted key reports its unshifted keysym;
    // `state` keeps the modifiers held at the event.
    keys_.push_back({XkbKeycodeToKeysym(display_, static_cast<KeyCode>(ev.xkey.keycode), 0, 0), ev.type == KeyPress,
                     ev.xkey.state});
  }
}

const std::vector<FocusedWindow::Key>& FocusedWindow::keys() {
  read();
  return keys_;
}

const std::vector<FocusedWindow::Click>& FocusedWindow::clicks() {
  read();
  return clicks_;
}

// Each pass drains events, checks `done`, then waits up to 50 ms for data on the connection's
// socket, so a new event wakes it early; false after 30 seconds.
bool FocusedWindow::waitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    read();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pollfd p{ConnectionNumber(display_), POLLIN, 0};
    ::poll(&p, 1, 50);
  }
}

bool FocusedWindow::waitForPress(KeySym keysym) {
  return waitFor([&] {
    // Searches every key collected since construction, so a press that arrived before this call
    // also counts.
    for (const auto& k : keys_)
      if (k.keysym == keysym && k.press) return true;
    return false;
  });
}

bool FocusedWindow::waitForClicks(size_t count) {
  // Counts every click since construction, not only those arriving during the wait.
  return waitFor([&] { return clicks_.size() >= count; });
}

}  // namespace parlune::testing
