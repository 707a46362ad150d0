/*
 * Gives a Qt top-level window the X11 properties, WM hints and XFixes shape regions of a floating
 * panel that never takes focus, using Qt's own Xlib display. Each public call fetches that display
 * through qtDisplay and answers false when there is none. It then runs its requests inside an
 * x11errors::Scope and answers false if the server rejected any of them. applyHints is meant for
 * an unmapped window. Both region setters go through setShapeRegion and differ only in the shape
 * kind. Whether XFixes 2 is present is probed once and the answer reused.
 */
#include "Platform/Desktop/PanelWindow.hpp"

#include <QGuiApplication>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <limits>
#include <string>

#include "Platform/Desktop/X11Errors.hpp"
#include "Base/LogCore.hpp"

namespace platform::panelwindow {
namespace {

const sonalith::LogChannel& logger() {
  static const sonalith::LogChannel log = sonalith::applicationLogChannel("Panels");
  return log;
}

// Null without a QGuiApplication or off the X11 platform; the callers treat that as nothing to do.
Display* qtDisplay() {
  if (!qGuiApp) return nullptr;
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11) return nullptr;  // not on X11: nothing to do
  Display* display = x11->display();
  if (!display) {
    // The notice is logged at most once per process.
    static bool told = false;
    if (!told) logger().notice("Qt's X connection has no Xlib display; floating panels may take focus and clicks");
    told = true;
  }
  return display;
}

bool hasShapeRegions(Display* display) {
  // The lambda runs only on the first call, with that call's display; later calls reuse its
  // answer.
  static const bool present = [display] {
    int event = 0, error = 0, major = 2, minor = 0;
    // major and minor are passed in as the client's requested version, then overwritten with the
    // server's.
    if (!XFixesQueryExtension(display, &event, &error) || !XFixesQueryVersion(display, &major, &minor) || major < 2) {
      logger().notice("No XFixes 2 on this X server; floating panels take every click");
      return false;
    }
    return true;
  }();
  return present;
}

// With False, a name that has no atom yet gets one created.
Atom atom(Display* display, const char* name) { return XInternAtom(display, name, False); }

std::vector<Atom> atomList(Display* display, Window window, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<Atom> out;
  // Reads at most 1024 entries; a missing property, or one that is not a 32-bit atom list, gives
  // an empty vector.
  if (XGetWindowProperty(display, window, property, 0, 1024, False, XA_ATOM, &type, &format, &count, &after, &data) ==
          Success &&
      type == XA_ATOM && format == 32) {
    const auto* atoms = reinterpret_cast<const Atom*>(data);  // format 32 arrives as long
    out.assign(atoms, atoms + count);
  }
  // Xlib may hand back a buffer even when the checks above fail, so it is freed either way.
  if (data) XFree(data);
  return out;
}

void setAtoms(Display* display, Window window, Atom property, const std::vector<Atom>& atoms) {
  XChangeProperty(display, window, property, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
}

// Fits values into XRectangle's short fields: x = 40000 becomes 32767 and x = -40000 becomes
// -32768.
short clampShort(int v) {
  return static_cast<short>(std::clamp(v, int{std::numeric_limits<short>::min()}, int{std::numeric_limits<short>::max()}));
}
unsigned short clampSize(int v) {
  return static_cast<unsigned short>(std::clamp(v, 0, int{std::numeric_limits<unsigned short>::max()}));
}

}  // namespace

bool isAvailable() { return qtDisplay() != nullptr; }

bool applyHints(std::uintptr_t id) {
  Display* display = qtDisplay();
  // An id of 0 is no window.
  if (!display || id == 0) return false;
  const auto window = static_cast<Window>(id);
  x11errors::Scope errors(display);

  // Window managers fall back along the list; both kinds float and stay undecorated.
  setAtoms(display, window, atom(display, "_NET_WM_WINDOW_TYPE"),
           {atom(display, "_NET_WM_WINDOW_TYPE_NOTIFICATION"), atom(display, "_NET_WM_WINDOW_TYPE_UTILITY")});

  // Merged with what Qt put there (it merges ours in turn when it maps the window).
  const Atom netWmState = atom(display, "_NET_WM_STATE");
  // States already on the window are kept, and a state already present is not added twice.
  std::vector<Atom> states = atomList(display, window, netWmState);
  for (const char* name : {"_NET_WM_STATE_STICKY", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER",
                           "_NET_WM_STATE_ABOVE"}) {
    const Atom a = atom(display, name);
    if (std::find(states.begin(), states.end(), a) == states.end()) states.push_back(a);
  }
  setAtoms(display, window, netWmState, states);

  // 0xFFFFFFFF on _NET_WM_DESKTOP means every desktop; format 32 data is passed as a long.
  const long allDesktops = 0xFFFFFFFF;
  XChangeProperty(display, window, atom(display, "_NET_WM_DESKTOP"), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&allDesktops), 1);

  // No input hint and no WM_TAKE_FOCUS: the ICCCM's "no input" window, which a window manager
  // never focuses, not even on a click.
  XWMHints* hints = XGetWMHints(display, window);
  XWMHints fresh{};
  // A window with no hints yet gets a zeroed struct, so only InputHint ends up set.
  XWMHints* h = hints ? hints : &fresh;
  // Other hint flags already present are kept; only the input field changes.
  h->flags |= InputHint;
  h->input = False;
  XSetWMHints(display, window, h);
  if (hints) XFree(hints);

  Atom* protocols = nullptr;
  int count = 0;
  // Every other protocol is kept; a window without a protocols property is left as it is.
  if (XGetWMProtocols(display, window, &protocols, &count)) {
    const Atom takeFocus = atom(display, "WM_TAKE_FOCUS");
    std::vector<Atom> kept;
    for (int i = 0; i < count; ++i)
      if (protocols[i] != takeFocus) kept.push_back(protocols[i]);
    XSetWMProtocols(display, window, kept.data(), static_cast<int>(kept.size()));
    XFree(protocols);
  }

  XFlush(display);
  if (errors.failed()) {
    logger().warning("Could not mark a floating panel for the window manager");
    return false;
  }
  return true;
}

namespace {

bool setShapeRegion(std::uintptr_t id, int kind, const std::optional<std::vector<Rect>>& rects, const char* what) {
  Display* display = qtDisplay();
  if (!display || id == 0 || !hasShapeRegions(display)) return false;
  const auto window = static_cast<Window>(id);
  x11errors::Scope errors(display);
  // nullopt removes the shape, so the window gets its full default region back.
  if (!rects) {
    XFixesSetWindowShapeRegion(display, window, kind, 0, 0, None);
  } else {
    std::vector<XRectangle> xrects;
    // Rectangles with zero or negative size are dropped; if none remain, the region is empty,
    // which for input lets every click through.
    for (const auto& r : *rects)
      if (r.width > 0 && r.height > 0)
        xrects.push_back({clampShort(r.x), clampShort(r.y), clampSize(r.width), clampSize(r.height)});
    const XserverRegion region = XFixesCreateRegion(display, xrects.data(), static_cast<int>(xrects.size()));
    XFixesSetWindowShapeRegion(display, window, kind, 0, 0, region);
    // The window keeps a copy of the region, so it can be destroyed at once.
    XFixesDestroyRegion(display, region);
  }
  XFlush(display);
  if (errors.failed()) {
    logger().warning(std::string("Could not set the ") + what + " of a floating panel");
    return false;
  }
  return true;
}

}  // namespace

bool setInputRegion(std::uintptr_t id, const std::optional<std::vector<Rect>>& rects) {
  return setShapeRegion(id, ShapeInput, rects, "input region");
}

bool setVisibleRegion(std::uintptr_t id, const std::optional<std::vector<Rect>>& rects) {
  return setShapeRegion(id, ShapeBounding, rects, "visible region");
}

bool hasCompositor() {
  Display* display = qtDisplay();
  if (!display) return false;
  // For screen 0 the selection is named _NET_WM_CM_S0.
  const std::string selection = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
  return XGetSelectionOwner(display, atom(display, selection.c_str())) != None;
}

}  // namespace platform::panelwindow
