/*
 * Starts openbox on a given X display for one test, stops it again, and switches its desktops with
 * the client message a pager sends. The constructor spawns the process through a LaunchEnvironment
 * with DISPLAY set and QT_QPA_PLATFORM removed, then waits in two stages: first until a check
 * window appears or the process exits, then until openbox answers a frame-extents request on a
 * scratch window. A failure in either stage stops the process, closes the connection and throws.
 */
#include "tests/support/WindowManager.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "tests/support/XFocusProbe.hpp"

namespace parlune::testing {
namespace {

// Polls every 10 ms for up to 30 seconds; returns true at once when `done` already holds and false
// only on timeout.
template <typename Done>
bool waitUntil(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

WindowManager::WindowManager(const std::string& display) {
  const std::string openbox = findProgram("openbox");
  if (openbox.empty()) throw std::runtime_error("openbox is not installed (Debian package openbox; run scripts/setup)");
  display_ = XOpenDisplay(display.c_str());
  if (!display_) throw std::runtime_error("cannot open X display " + display);
  environment_.set("DISPLAY", display);
  environment_.unset("QT_QPA_PLATFORM");
  pid_ = environment_.spawn(openbox, {"--sm-disable"}, environment_.home() / "openbox.log");
  XFocusProbe probe(display);
  const bool up = waitUntil([&] {
    // Noticing an exit with a zero timeout ends the wait early so a crashing openbox does not cost
    // the full 30 seconds; the second windowManagerRunning check below then fails.
    return probe.windowManagerRunning() || waitForExit(pid_, std::chrono::milliseconds(0)).has_value();
  });
  // Openbox publishes its check window early in its start-up and drops what comes before it has
  // finished; only its running event loop answers a frame-extents request, so ask until it does.
  const Window root = DefaultRootWindow(display_);
  const Window scratch = XCreateSimpleWindow(display_, root, 0, 0, 1, 1, 0, 0, 0);
  XEvent request{};
  request.xclient.type = ClientMessage;
  request.xclient.window = scratch;
  request.xclient.message_type = XInternAtom(display_, "_NET_REQUEST_FRAME_EXTENTS", False);
  request.xclient.format = 32;
  int attempt = 0;
  const bool running = up && probe.windowManagerRunning() && waitUntil([&] {
    // The request goes out on the first poll and every tenth after it, about once per 100 ms,
    // instead of on every 10 ms poll.
    if (attempt++ % 10 == 0) {
      XSendEvent(display_, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &request);
      XSync(display_, False);
    }
    return probe.cardinal(scratch, "_NET_FRAME_EXTENTS").has_value();
  });
  // The scratch window is removed whatever the outcome, before the result is acted on.
  XDestroyWindow(display_, scratch);
  XSync(display_, False);
  if (!running) {
    // A throwing constructor never reaches the destructor, so the process and the connection are
    // released here.
    terminate(pid_);
    pid_ = -1;
    XCloseDisplay(display_);
    throw std::runtime_error("openbox did not take the screen");
  }
}

WindowManager::~WindowManager() {
  if (pid_ > 0) terminate(pid_);
  if (display_) XCloseDisplay(display_);
}

void WindowManager::switchToDesktop(unsigned long index) {
  const Window root = DefaultRootWindow(display_);
  XEvent message{};
  message.xclient.type = ClientMessage;
  message.xclient.window = root;
  message.xclient.message_type = XInternAtom(display_, "_NET_CURRENT_DESKTOP", False);
  message.xclient.format = 32;
  // data.l[0] is the desktop index counted from 0 and data.l[1] the timestamp.
  message.xclient.data.l[0] = static_cast<long>(index);
  message.xclient.data.l[1] = CurrentTime;
  XSendEvent(display_, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &message);
  XSync(display_, False);
  // A separate connection reads the root's _NET_CURRENT_DESKTOP until it equals `index`, so
  // returning means openbox has switched, not merely that the request was sent.
  XFocusProbe probe(DisplayString(display_));
  if (!waitUntil([&] { return probe.cardinal(root, "_NET_CURRENT_DESKTOP") == index; }))
    throw std::runtime_error("openbox did not switch to desktop " + std::to_string(index));
}

}  // namespace parlune::testing
