/*
 * Answers questions about X windows on a connection of its own, mostly by reading 32-bit
 * properties through the helper longs and by walking the window tree. The two wait methods poll
 * every 10 ms for up to 30 seconds and report a timeout as false instead of throwing.
 * windowManagerRunning swaps in a temporary error handler whose flag is a single static, shared by
 * every probe in the process.
 */
#include "tests/support/XFocusProbe.hpp"

#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/shape.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <tuple>

namespace parlune::testing {
namespace {

// Reads up to 1024 items of `property` and returns them only when the server holds exactly `type`
// in format 32; a missing property, another type or format, or a failed request all give an empty
// vector. The buffer is freed in every case.
std::vector<unsigned long> longs(Display* display, Window window, const char* property, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  const Atom name = XInternAtom(display, property, False);
  if (XGetWindowProperty(display, window, name, 0, 1024, False, type, &actual, &format, &count, &after, &data) ==
          Success &&
      actual == type && format == 32) {
    // Format 32 arrives as longs, sign-extended: keep the 32 bits the server holds.
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    // A value stored as 0xFFFFFFFF can arrive on a 64-bit client with its upper bits set; the mask
    // turns it back into 4294967295.
    for (unsigned long i = 0; i < count; ++i) out.push_back(values[i] & 0xFFFFFFFFul);
  }
  if (data) XFree(data);
  return out;
}

}  // namespace

XFocusProbe::XFocusProbe(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
  if (!display_) throw std::runtime_error("cannot open X display " + display);
}

XFocusProbe::~XFocusProbe() {
  if (display_) XCloseDisplay(display_);
}

Window XFocusProbe::inputFocus() {
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display_, &focus, &revert);
  return focus;
}

bool XFocusProbe::windowManagerRunning() {
  const auto check = longs(display_, DefaultRootWindow(display_), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
  if (check.empty()) return false;
  // A window manager that has gone leaves the root's property behind but not its check window,
  // which names itself. Reading a window that is gone is an error, caught here.
  static bool failed = false;
  // The static outlives each call, so it is cleared before use; the XSync that follows delivers
  // errors from earlier requests before the temporary handler is in place, so they are not blamed
  // on this read.
  failed = false;
  XSync(display_, False);
  const auto previous = XSetErrorHandler([](Display*, XErrorEvent*) {
    failed = true;
    return 0;
  });
  const auto self = longs(display_, static_cast<Window>(check.front()), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
  // This XSync forces any error from the read to arrive while the temporary handler is installed;
  // the previous handler is restored right after.
  XSync(display_, False);
  XSetErrorHandler(previous);
  // Running only when the named window still exists and names itself: root and check window must
  // report the same identifier.
  return !failed && !self.empty() && self.front() == check.front();
}

std::optional<Window> XFocusProbe::activeWindow() {
  const auto values = longs(display_, DefaultRootWindow(display_), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  if (values.empty()) return std::nullopt;
  return static_cast<Window>(values.front());
}

bool XFocusProbe::isViewable(Window window) {
  XWindowAttributes attributes{};
  // A failed attribute request, as for a window that no longer exists, counts as not viewable.
  return XGetWindowAttributes(display_, window, &attributes) && attributes.map_state == IsViewable;
}

bool XFocusProbe::waitViewable(Window window) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!isViewable(window)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::pair<int, int> XFocusProbe::rootPosition(Window window) {
  int x = 0, y = 0;
  Window child = None;
  // Translating the window's origin (0, 0) into root coordinates gives its top-left corner; the
  // child result is not used.
  XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
  return {x, y};
}

Window XFocusProbe::topLevel(Window window) {
  for (;;) {
    Window root = None, parent = None, *children = nullptr;
    unsigned int count = 0;
    // A failed tree query ends the walk at the window reached so far.
    if (!XQueryTree(display_, window, &root, &parent, &children, &count)) return window;
    if (children) XFree(children);
    // A window whose parent is the root is the top level: either a window manager's frame or the
    // window itself.
    if (parent == root || parent == None) return window;
    window = parent;
  }
}

bool XFocusProbe::waitInputRegionOnFrame(Window window) {
  const auto rectangles = [this](Window w) {
    // Fetches the window's input shape as a list of rectangles in that window's own coordinates;
    // the region is destroyed after each fetch.
    const XserverRegion region = XFixesCreateRegionFromWindow(display_, w, ShapeInput);
    int count = 0;
    XRectangle bounds{};
    XRectangle* rects = XFixesFetchRegionAndBounds(display_, region, &count, &bounds);
    std::vector<std::tuple<int, int, int, int>> out;
    for (int i = 0; i < count; ++i) out.emplace_back(rects[i].x, rects[i].y, rects[i].width, rects[i].height);
    if (rects) XFree(rects);
    XFixesDestroyRegion(display_, region);
    return out;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const Window frame = topLevel(window);
    // An undecorated frame sits right on its window, so the two regions are alike.
    if (frame == window || rectangles(frame) == rectangles(window)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Window XFocusProbe::windowUnderPointer() {
  Window window = DefaultRootWindow(display_);
  for (;;) {
    Window root = None, child = None;
    int rootX = 0, rootY = 0, x = 0, y = 0;
    unsigned int mask = 0;
    // Descends one level per query into the child containing the pointer, stopping when there is
    // none or the query fails.
    if (!XQueryPointer(display_, window, &root, &child, &rootX, &rootY, &x, &y, &mask) || child == None) return window;
    window = child;
  }
}

std::vector<std::string> XFocusProbe::atomNames(Window window, const char* property) {
  std::vector<std::string> names;
  for (unsigned long atom : longs(display_, window, property, XA_ATOM)) {
    char* name = XGetAtomName(display_, static_cast<Atom>(atom));
    // Atoms whose name cannot be fetched are left out of the list.
    if (name) names.emplace_back(name);
    XFree(name);
  }
  return names;
}

std::optional<unsigned long> XFocusProbe::cardinal(Window window, const char* property) {
  const auto values = longs(display_, window, property, XA_CARDINAL);
  // Only the first value is returned, even when the property holds several.
  if (values.empty()) return std::nullopt;
  return values.front();
}

}  // namespace parlune::testing
