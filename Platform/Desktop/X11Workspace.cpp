#include "Platform/Desktop/X11Workspace.hpp"

// Qt before Xlib, whose macros (Bool, Status) clash with Qt's names.
#include <QProcess>
#include <QStringList>
#include <QUrl>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <cerrno>
#include <fstream>
#include <vector>

#include "Platform/Desktop/ApplicationIdentity.hpp"
#include "Platform/Desktop/X11Errors.hpp"
#include "Base/LogCore.hpp"

namespace platform {
namespace {

const sonalith::LogChannel& logger() {
  static const sonalith::LogChannel log = sonalith::applicationLogChannel("Workspace");
  return log;
}

std::vector<unsigned char> property(Display* d, Window w, const char* name, Atom type, int& format,
                                    unsigned long& count) {
  std::vector<unsigned char> out;
  Atom atom = XInternAtom(d, name, True);
  count = 0;
  format = 0;
  if (atom == None || w == None) return out;
  Atom actualType = None;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, atom, 0, 1 << 16, False, type, &actualType, &format, &count, &after, &data) != Success) {
    count = 0;
    return out;
  }
  if (data) {
    size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
    out.assign(data, data + count * unit);
    XFree(data);
  }
  if (actualType == None) count = 0;
  return out;
}

std::optional<unsigned long> cardinal(Display* d, Window w, const char* name, Atom type) {
  int format = 0;
  unsigned long count = 0;
  auto bytes = property(d, w, name, type, format, count);
  if (format != 32 || count < 1) return std::nullopt;
  return *reinterpret_cast<const unsigned long*>(bytes.data());
}

std::optional<std::string> text(Display* d, Window w, const char* name) {
  int format = 0;
  unsigned long count = 0;
  auto bytes = property(d, w, name, AnyPropertyType, format, count);
  if (format != 8 || count == 0) return std::nullopt;
  std::string s(bytes.begin(), bytes.end());
  if (auto nul = s.find('\0'); nul != std::string::npos) s.resize(nul);
  if (s.empty()) return std::nullopt;
  return s;
}

std::optional<std::int32_t> pidOf(Display* d, Window w) {
  if (auto pid = cardinal(d, w, "_NET_WM_PID", XA_CARDINAL); pid && *pid > 0) return static_cast<std::int32_t>(*pid);
  if (auto leader = cardinal(d, w, "WM_CLIENT_LEADER", XA_WINDOW); leader && *leader != w)
    if (auto pid = cardinal(d, *leader, "_NET_WM_PID", XA_CARDINAL); pid && *pid > 0)
      return static_cast<std::int32_t>(*pid);
  return std::nullopt;
}

// The window itself or its nearest ancestor that carries a process id (the client window under a
// reparenting frame, or the top-level above a focused child).
Window clientWithPid(Display* d, Window w) {
  Window root = DefaultRootWindow(d);
  for (int depth = 0; w != None && w != root && depth < 32; ++depth) {
    if (pidOf(d, w)) return w;
    Window r = None, parent = None, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &r, &parent, &children, &n)) return None;
    if (children) XFree(children);
    w = parent;
  }
  return None;
}

}  // namespace

X11Workspace::X11Workspace() {
  display_ = XOpenDisplay(nullptr);
  if (!display_) {
    logger().notice("No X display; the front application cannot be known");
    return;
  }
  // Windows vanish between our reads; their errors must not end the process.
  x11errors::installOnce();
}

X11Workspace::~X11Workspace() {
  if (display_) XCloseDisplay(display_);
}

unsigned long X11Workspace::activeTopLevel() {
  Window root = DefaultRootWindow(display_);
  if (auto active = cardinal(display_, root, "_NET_ACTIVE_WINDOW", XA_WINDOW); active && *active != None) {
    if (Window w = clientWithPid(display_, *active)) return w;
    return *active;
  }
  // No window manager publishing an active window: the input focus decides.
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display_, &focus, &revert);
  if (focus == None || focus == PointerRoot || focus == root) return None;
  return clientWithPid(display_, focus);
}

std::optional<RunningApplication> X11Workspace::frontmostApplication() {
  std::lock_guard lock(mutex_);
  if (!display_) return std::nullopt;
  Window w = activeTopLevel();
  if (w == None) return std::nullopt;
  auto pid = pidOf(display_, w);
  XSync(display_, False);
  if (!pid) return std::nullopt;

  std::string instance, klass;
  XClassHint hint{};
  if (XGetClassHint(display_, w, &hint)) {
    if (hint.res_name) instance = hint.res_name;
    if (hint.res_class) klass = hint.res_class;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  std::optional<std::string> desktopID = text(display_, w, "_GTK_APPLICATION_ID");
  if (!desktopID) desktopID = text(display_, w, "_KDE_NET_WM_DESKTOP_FILE");
  XSync(display_, False);

  auto identity = identifyApplication(instance, klass, desktopID);
  return RunningApplication{*pid, identity.applicationID, identity.name};
}

std::optional<std::uint64_t> X11Workspace::activeWindow() {
  std::lock_guard lock(mutex_);
  if (!display_) return std::nullopt;
  Window w = activeTopLevel();
  XSync(display_, False);
  if (w == None) return std::nullopt;
  return static_cast<std::uint64_t>(w);
}

unsigned long X11Workspace::windowOfProcess(std::int32_t processID) {
  Window root = DefaultRootWindow(display_);
  int format = 0;
  unsigned long count = 0;
  auto list = property(display_, root, "_NET_CLIENT_LIST", XA_WINDOW, format, count);
  std::vector<Window> candidates;
  if (format == 32 && count > 0) {
    const auto* windows = reinterpret_cast<const unsigned long*>(list.data());
    candidates.assign(windows, windows + count);
  } else {
    // Without a window manager the top-levels are the root's mapped children.
    Window r = None, parent = None, *children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(display_, root, &r, &parent, &children, &n) && children) {
      candidates.assign(children, children + n);
      XFree(children);
    }
  }
  // Latest in stacking order first: the one the user saw last.
  for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display_, *it, &attributes) || attributes.map_state != IsViewable) continue;
    if (pidOf(display_, *it) == processID) return *it;
  }
  return None;
}

bool X11Workspace::activate(std::int32_t processID) {
  std::lock_guard lock(mutex_);
  if (!display_) return false;
  Window w = windowOfProcess(processID);
  if (w == None) {
    XSync(display_, False);
    return false;
  }
  Window root = DefaultRootWindow(display_);
  if (cardinal(display_, root, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW)) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // from a pager: window managers honour it without focus-stealing checks
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  } else {
    XRaiseWindow(display_, w);
    XSetInputFocus(display_, w, RevertToParent, CurrentTime);
  }
  XSync(display_, False);
  return true;
}

bool X11Workspace::forceFront(std::int32_t processID) {
  std::lock_guard lock(mutex_);
  if (!display_) return false;
  Window w = windowOfProcess(processID);
  if (w != None) {
    XRaiseWindow(display_, w);
    XSetInputFocus(display_, w, RevertToParent, CurrentTime);
  }
  XSync(display_, False);
  return w != None;
}

bool X11Workspace::isTerminated(std::int32_t processID) {
  if (processID <= 0) return true;
  if (kill(processID, 0) == -1 && errno == ESRCH) return true;
  // A zombie has quit even though its entry is still there.
  std::ifstream stat("/proc/" + std::to_string(processID) + "/stat");
  std::string line;
  if (stat && std::getline(stat, line)) {
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size()) return line[close + 2] == 'Z';
  }
  return false;
}

bool X11Workspace::openURL(const std::string& url) {
  // Only absolute addresses, so that the opener never reads one as an option.
  QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
  if (!parsed.isValid() || parsed.scheme().isEmpty() || url.empty() || url.front() == '-') return false;
  return QProcess::startDetached(QStringLiteral("xdg-open"), {parsed.toString(QUrl::FullyEncoded)});
}

}  // namespace platform
