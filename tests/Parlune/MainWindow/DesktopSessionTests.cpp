// The application binary itself in a desktop session as a user has one: an X server with openbox,
// a session bus with the accessibility bus on it, the accessibility bridge on, and a screen
// reader's side of AT-SPI listening. The tests click with the pointer through XTest, press keys
// through XTest and read the windows only through the accessibility tree, as a screen reader does.
//
// First: glib's headers name struct members like Qt's keyword macros.
#include <atspi/atspi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/Parlune/Insertion/SessionBus.hpp"
#include "tests/support/Contrast.hpp"
#include "tests/support/LaunchEnvironment.hpp"
#include "tests/support/QuickGrab.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TestHubServer.hpp"
#include "tests/support/XvfbServer.hpp"

// Last: Xlib's macros would clash with the headers above.
#include "tests/support/WindowManager.hpp"
#include "tests/support/XScreenPixels.hpp"
#include "tests/support/XKeyboard.hpp"
#include "tests/support/XTestPointer.hpp"

#include <X11/keysym.h>

namespace parlune::testing {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// The screen reader's side: one session bus with its accessibility bus for the whole program, and
// an AT-SPI client on it that listens for state changes, as Orca does. The bridge sends its events
// only while someone listens, and a window torn down under a listener is what users' windows do.

class AccessibilityBus : public ::testing::Environment {
 public:
  void SetUp() override {
    // The accessibility bus's socket goes under the runtime folder: one of its own, so that test
    // programs running side by side do not take over each other's bus.
    std::filesystem::permissions(runtime_.path(), std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    ::unsetenv("DISPLAY");
    ASSERT_TRUE(bus_.start()) << "no session bus (dbus-daemon; run scripts/setup)";
    address = bus_.address();
    // libatspi finds the accessibility bus through the session bus of this process.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    ::unsetenv("AT_SPI_BUS_ADDRESS");
    ASSERT_GE(atspi_init(), 0) << "AT-SPI did not start";
    // Forces the accessibility bus up, as a desktop session has it before any application starts.
    AtspiAccessible* desktop = atspi_get_desktop(0);
    ASSERT_TRUE(desktop) << "no accessibility bus (at-spi2-core; run scripts/setup)";
    GError* error = nullptr;
    atspi_accessible_get_child_count(desktop, &error);
    ASSERT_FALSE(error) << "the accessibility bus does not answer: " << error->message;
    g_object_unref(desktop);
    listener_ = atspi_event_listener_new(
        [](AtspiEvent* event, void*) {
          if (event) g_boxed_free(ATSPI_TYPE_EVENT, event);
        },
        nullptr, nullptr);
    for (const char* event : {"object:state-changed", "object:children-changed", "focus:"}) {
      ASSERT_TRUE(atspi_event_listener_register(listener_, event, &error)) << event;
      g_clear_error(&error);
    }
  }
  void TearDown() override {
    if (listener_) g_object_unref(listener_);
    atspi_exit();
  }

  static inline std::string address;

 private:
  TempDir runtime_{"parlune-desktop-session"};
  SessionBus bus_;
  AtspiEventListener* listener_ = nullptr;
};

[[maybe_unused]] const auto* const accessibilityBus = ::testing::AddGlobalTestEnvironment(new AccessibilityBus);

// Lets the listener's events through, so they do not pile up unread.
void drainEvents() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

struct Box {
  int x = 0, y = 0, width = 0, height = 0;
  int centreX() const { return x + width / 2; }
  int centreY() const { return y + height / 2; }
};

// One object of the accessibility tree as read at one moment.
struct Node {
  AtspiRole role = ATSPI_ROLE_INVALID;
  std::string roleName;
  std::string name;
  bool showing = false;
  bool enabled = false;
  bool sensitive = false;
  bool selected = false;
  bool checked = false;
  bool editable = false;
  Box box;
  int parent = -1;  // index in the tree; -1 for the window
  int depth = 0;

  std::string describe() const { return roleName + " \"" + name + "\""; }
};

// The showing part of a window's tree, parents before their children.
struct Tree {
  std::vector<Node> nodes;

  std::vector<const Node*> all(const std::function<bool(const Node&)>& match) const {
    std::vector<const Node*> found;
    for (const Node& n : nodes)
      if (match(n)) found.push_back(&n);
    return found;
  }
  const Node* first(const std::function<bool(const Node&)>& match) const {
    for (const Node& n : nodes)
      if (match(n)) return &n;
    return nullptr;
  }
  const Node* named(AtspiRole role, const std::string& name) const {
    return first([&](const Node& n) { return n.role == role && n.name == name; });
  }
  const Node* button(const std::string& name) const { return named(ATSPI_ROLE_PUSH_BUTTON, name); }
  int count(AtspiRole role) const {
    return static_cast<int>(all([&](const Node& n) { return n.role == role; }).size());
  }
  // What a picture of the window would show: every object with its place, to tell when it settled.
  std::string signature() const {
    std::ostringstream out;
    for (const Node& n : nodes)
      out << n.role << '|' << n.name << '|' << n.box.x << ',' << n.box.y << ',' << n.box.width << ','
          << n.box.height << '|' << n.checked << n.selected << n.enabled << '\n';
    return out.str();
  }
  std::string dump() const {
    std::ostringstream out;
    for (const Node& n : nodes)
      out << std::string(2 * n.depth, ' ') << n.describe() << " at " << n.box.x << "," << n.box.y << " "
          << n.box.width << "x" << n.box.height << (n.enabled ? "" : " disabled") << '\n';
    return out.str();
  }
};

template <typename T>
struct Ref {
  T* p = nullptr;
  explicit Ref(T* adopt = nullptr) : p(adopt) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (p) g_object_unref(p);
  }
};

std::string takeString(gchar* text) {
  std::string s = text ? text : "";
  g_free(text);
  return s;
}

// The controls a user operates: each must be named for a screen reader to tell them apart.
bool isControl(const Node& n) {
  switch (n.role) {
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_TOGGLE_BUTTON:
    case ATSPI_ROLE_CHECK_BOX:
    case ATSPI_ROLE_RADIO_BUTTON:
    case ATSPI_ROLE_COMBO_BOX:
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
    case ATSPI_ROLE_PAGE_TAB:
    case ATSPI_ROLE_SPIN_BUTTON:
    case ATSPI_ROLE_SLIDER:
    case ATSPI_ROLE_LINK:
    case ATSPI_ROLE_LIST_ITEM:
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_PASSWORD_TEXT:
    case ATSPI_ROLE_PROGRESS_BAR: return true;
    // A text field takes typing; read-only text is not a control.
    case ATSPI_ROLE_TEXT: return n.editable;
    default: return false;
  }
}

// Reads `object` and its showing descendants into `tree`; false when the application stopped
// answering on the way.
bool isLabel(const Node& n) { return n.role == ATSPI_ROLE_LABEL || n.role == ATSPI_ROLE_STATIC; }

bool readTree(AtspiAccessible* object, int parent, int depth, Tree& tree) {
  if (depth > 60 || tree.nodes.size() > 5000) return true;
  GError* error = nullptr;
  Node node;
  node.parent = parent;
  node.depth = depth;
  node.role = atspi_accessible_get_role(object, &error);
  if (error) return g_clear_error(&error), false;
  node.roleName = takeString(atspi_role_get_name(node.role));
  node.name = takeString(atspi_accessible_get_name(object, &error));
  if (error) return g_clear_error(&error), false;
  Ref<AtspiStateSet> states(atspi_accessible_get_state_set(object));
  if (!states.p) return false;
  node.showing = atspi_state_set_contains(states.p, ATSPI_STATE_SHOWING);
  node.enabled = atspi_state_set_contains(states.p, ATSPI_STATE_ENABLED);
  node.sensitive = atspi_state_set_contains(states.p, ATSPI_STATE_SENSITIVE);
  node.selected = atspi_state_set_contains(states.p, ATSPI_STATE_SELECTED);
  node.checked = atspi_state_set_contains(states.p, ATSPI_STATE_CHECKED);
  node.editable = atspi_state_set_contains(states.p, ATSPI_STATE_EDITABLE);
  // Hidden objects (a page not shown, a closed popup) are no part of what a user meets.
  if (depth > 0 && !node.showing) return true;
  // Where it is matters for what is clicked and what pops up; the containers' places cost
  // calls that tell nothing more.
  const bool placed = depth == 0 || isControl(node) || isLabel(node) || node.role == ATSPI_ROLE_DIALOG ||
                      node.role == ATSPI_ROLE_POPUP_MENU || node.role == ATSPI_ROLE_MENU;
  if (Ref<AtspiComponent> component(placed ? atspi_accessible_get_component_iface(object) : nullptr); component.p) {
    if (AtspiRect* r = atspi_component_get_extents(component.p, ATSPI_COORD_TYPE_SCREEN, &error)) {
      node.box = {r->x, r->y, r->width, r->height};
      g_free(r);
    }
    g_clear_error(&error);
  }
  const int index = static_cast<int>(tree.nodes.size());
  tree.nodes.push_back(node);
  const int count = atspi_accessible_get_child_count(object, &error);
  if (error) return g_clear_error(&error), false;
  for (int i = 0; i < count; ++i) {
    Ref<AtspiAccessible> child(atspi_accessible_get_child_at_index(object, i, &error));
    if (error) return g_clear_error(&error), false;
    if (child.p && !readTree(child.p, index, depth + 1, tree)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// One desktop session with Parlune in it: its own X server with openbox, a profile of its own
// and the loopback hub, which has no model: the download card that tells so stays in the middle of
// the screen, clear of the main window at its left.

std::string today() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &utc);
  return text;
}

class Session {
 public:
  enum class Profile { fresh, onboarded };

  // `theme`: the stored appearance ("light", "dark"), or none.
  explicit Session(Profile profile, const std::string& theme = "") {
    launch_.set("DISPLAY", x_.display());
    launch_.set("QT_QPA_PLATFORM", "xcb");
    launch_.set("DBUS_SESSION_BUS_ADDRESS", AccessibilityBus::address);
    launch_.unset("AT_SPI_BUS_ADDRESS");
    // As on a desktop whose accessibility is switched on.
    launch_.set("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    launch_.set("QT_ACCESSIBILITY", "1");
    if (profile == Profile::onboarded) {
      // Tall enough that every tab shows whole; at the left, clear of anything centred on screen.
      launch_.writeSettings(R"({"onboardingCompleted": true, "historyEnabled": true, "soundCuesEnabled": true,
                                "mainWindowFrame": "0 0 900 1400")" +
                            (theme.empty() ? "" : R"(, "appTheme": ")" + theme + '"') + "}");
      // Dictations and two years of counts: every confirmation and menu has something to show.
      const auto folder = launch_.dataHome() / "Parlune";
      std::filesystem::create_directories(folder);
      std::ofstream(folder / "History.json") << R"([
        {"id": "6F9619FF-8B86-D011-B42D-00C04FC964FF", "date": "2025-06-02T10:00:00Z", "duration": 3.0,
         "transcript": "Send the report to Dana by Friday."},
        {"id": "7F9619FF-8B86-D011-B42D-00C04FC964FF", "date": "2025-06-01T09:00:00Z", "duration": 2.0,
         "transcript": "Remember to water the plants."}])";
      std::ofstream(folder / "Stats.json") << R"({"2025-06-01": {"dictations": 2, "seconds": 5.0, "words": 12}, ")"
                                           << today() << R"(": {"dictations": 1, "seconds": 3.0, "words": 7}})";
    } else if (!theme.empty()) {
      launch_.writeSettings(R"({"appTheme": ")" + theme + R"("})");
    }
    start();
  }
  ~Session() {
    if (pid_ > 0 && !exitCode_) terminate(pid_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void start() {
    output_ = launch_.home() / ("parlune-" + std::to_string(++launches_) + ".txt");
    pid_ = launch_.spawn(PARLUNE_EXECUTABLE, {}, output_);
    exitCode_.reset();
  }

  // Whether the application still runs; once it has ended, its exit code is kept.
  bool alive() {
    if (exitCode_) return false;
    exitCode_ = waitForExit(pid_, 0ms);
    return !exitCode_;
  }
  std::string fate() {
    std::ostringstream out;
    if (exitCode_) {
      out << "Parlune ended with exit code " << *exitCode_;
      if (*exitCode_ > 128) out << " (signal " << *exitCode_ - 128 << (*exitCode_ == 139 ? ", a crash" : "") << ")";
    } else {
      out << "Parlune still runs";
    }
    std::ifstream in(output_);
    std::stringstream text;
    text << in.rdbuf();
    const std::string log = text.str();
    out << "; its last output:\n" << log.substr(log.size() > 1500 ? log.size() - 1500 : 0);
    out << "\nthe window last read:\n" << last_;
    return out.str();
  }

  // The application's window titled `title`, read whole (kept for the failure messages); nothing
  // while it has none showing.
  std::optional<Tree> window(const std::string& title) {
    auto tree = read(title);
    if (tree) last_ = tree->dump();
    return tree;
  }

 private:
  std::optional<Tree> read(const std::string& title) {
    drainEvents();
    Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
    GError* error = nullptr;
    const int apps = atspi_accessible_get_child_count(desktop.p, &error);
    if (error) return g_clear_error(&error), std::nullopt;
    for (int i = 0; i < apps; ++i) {
      Ref<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop.p, i, &error));
      if (error || !app.p) {
        g_clear_error(&error);
        continue;
      }
      const guint pid = atspi_accessible_get_process_id(app.p, &error);
      if (error || static_cast<pid_t>(pid) != pid_) {
        g_clear_error(&error);
        continue;
      }
      // An object's role and interfaces never change; all else is read fresh each time, since
      // libatspi's cache would only learn of changes through events.
      atspi_accessible_set_cache_mask(app.p, AtspiCache(ATSPI_CACHE_ROLE | ATSPI_CACHE_INTERFACES));
      const int windows = atspi_accessible_get_child_count(app.p, &error);
      if (error) return g_clear_error(&error), std::nullopt;
      for (int w = 0; w < windows; ++w) {
        Ref<AtspiAccessible> frame(atspi_accessible_get_child_at_index(app.p, w, &error));
        if (error || !frame.p) {
          g_clear_error(&error);
          continue;
        }
        Ref<AtspiStateSet> states(atspi_accessible_get_state_set(frame.p));
        if (takeString(atspi_accessible_get_name(frame.p, &error)) != title || !states.p ||
            !atspi_state_set_contains(states.p, ATSPI_STATE_SHOWING)) {
          g_clear_error(&error);
          continue;
        }
        // The download card and the HUD bear the application's name too; they are smaller.
        Ref<AtspiComponent> component(atspi_accessible_get_component_iface(frame.p));
        AtspiRect* r = component.p ? atspi_component_get_extents(component.p, ATSPI_COORD_TYPE_SCREEN, &error) : nullptr;
        g_clear_error(&error);
        const bool small = !r || r->width < 500 || r->height < 400;
        g_free(r);
        if (small) continue;
        Tree tree;
        if (!readTree(frame.p, -1, 0, tree)) return std::nullopt;
        return tree;
      }
      return std::nullopt;
    }
    return std::nullopt;
  }


 public:
  // Reads the window until `done` holds for it (generous deadline); the last reading, or nothing
  // when the deadline passed or the application ended first.
  std::optional<Tree> waitFor(const std::string& title, const std::function<bool(const Tree&)>& done,
                              std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (alive()) {
      if (auto tree = window(title); tree && done(*tree)) return tree;
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(40ms);
    }
    return std::nullopt;
  }
  // Reads until the window looks the same twice over 150 ms: animations and layouts are done.
  std::optional<Tree> settled(const std::string& title, const std::function<bool(const Tree&)>& done) {
    std::string last;
    auto lastAt = std::chrono::steady_clock::now();
    return waitFor(title, [&](const Tree& t) {
      if (!done(t)) return last.clear(), false;
      const std::string now = t.signature();
      const auto at = std::chrono::steady_clock::now();
      if (now != last) {
        last = now;
        lastAt = at;
        return false;
      }
      return at - lastAt >= 150ms;
    });
  }
  // Waits until the application has no window of that title.
  bool waitGone(const std::string& title) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (alive() && std::chrono::steady_clock::now() < deadline) {
      if (!window(title)) return true;
      std::this_thread::sleep_for(40ms);
    }
    return false;
  }

  // The whole screen once it shows the same twice running: fades and animations are done.
  QImage screen() {
    const QRect all(0, 0, 2400, 1600);
    QImage last = screenPixels(x_.display(), all);
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(60ms);
      QImage now = screenPixels(x_.display(), all);
      if (now == last) break;
      last = std::move(now);
    }
    return last;
  }

  void click(const Node& n, unsigned int button = Button1) { pointer_.click(n.box.centreX(), n.box.centreY(), button); }
  void press(KeySym key) {
    keyboard_.press(key);
    keyboard_.release(key);
    keyboard_.sync();
  }
  void hold(KeySym key) {
    keyboard_.press(key);
    keyboard_.sync();
  }
  void letGo(KeySym key) {
    keyboard_.release(key);
    keyboard_.sync();
  }
  // The window manager's close, as Alt+F4 asks for it.
  void closeFocusedWindow() {
    keyboard_.press(XK_Alt_L);
    keyboard_.press(XK_F4);
    keyboard_.release(XK_F4);
    keyboard_.release(XK_Alt_L);
    keyboard_.sync();
  }
  // Quits as the tray's Quit does (the signal runs the same shutdown); the exit code.
  int quit() {
    const int code = terminate(pid_);
    exitCode_ = code;
    return code;
  }
  // A second launch: it hands a reopen to the running one and ends.
  std::optional<int> launchAgain() {
    const pid_t second = launch_.spawn(PARLUNE_EXECUTABLE, {}, launch_.home() / "second.txt");
    auto code = waitForExit(second, 60s);
    if (!code) terminate(second);
    return code;
  }

 private:
  XvfbServer x_{"2400x1600x24"};
  WindowManager wm_{x_.display()};
  XTestPointer pointer_{x_.display()};
  XTestKeyboard keyboard_{x_.display()};
  TestHubServer hub_;
  LaunchEnvironment launch_{hub_.baseURL()};
  std::filesystem::path output_;
  int launches_ = 0;
  pid_t pid_ = -1;
  std::optional<int> exitCode_;
  std::string last_;
};

constexpr const char* kMain = "Parlune";
constexpr const char* kGuide = "Welcome to Parlune";

// ---------------------------------------------------------------------------------------------
// The main window's places and the popups each one has.

struct Place {
  std::string name;  // the sidebar entry's or the settings tab's title
  bool tab;          // a tab of the settings
};

const std::vector<Place>& everyPlace() {
  static const std::vector<Place> places = {
      {"Home", false},    {"History", false},  {"Dictionary", false}, {"Snippets", false}, {"General", true},
      {"Shortcut", true}, {"Models", true},    {"Privacy", true},     {"About", true},
  };
  return places;
}

// Something of the page that shows it has been built: a control only that page has.
bool built(const Place& place, const Tree& t) {
  const auto named = [&](const std::string& name) {
    return t.first([&](const Node& n) { return n.name == name && isControl(n); }) != nullptr;
  };
  if (place.name == "Home") return t.button("Appearance") != nullptr;
  if (place.name == "History") return t.button("Clear History\u2026") != nullptr;
  if (place.name == "Dictionary") return named("Word");
  if (place.name == "Snippets") return named("When I say");
  if (place.name == "General") return t.count(ATSPI_ROLE_COMBO_BOX) >= 4;
  if (place.name == "Shortcut") return t.button("Change\u2026") != nullptr && t.count(ATSPI_ROLE_COMBO_BOX) == 1;
  if (place.name == "Models") return t.count(ATSPI_ROLE_COMBO_BOX) == 0 && !t.button("Change\u2026") && !t.button("Reset\u2026") && !t.button("Show\u2026");
  if (place.name == "Privacy") return t.button("Reset\u2026") != nullptr;
  if (place.name == "About") return t.button("Show\u2026") != nullptr;
  return false;
}

bool shows(const Place& place, const Tree& t) {
  const AtspiRole role = place.tab ? ATSPI_ROLE_PAGE_TAB : ATSPI_ROLE_PUSH_BUTTON;
  const Node* entry = t.named(role, place.name);
  return entry && entry->selected && built(place, t);
}

// A popup the place opens: how to find what opens it, and how it shows once open.
struct Opener {
  std::string what;
  std::function<const Node*(const Tree&)> find;
  unsigned int button = Button1;
  // Open: a popup window (a picker's list, a menu, a dialog) more than before; or this holds.
  std::function<bool(const Tree&)> opened;
  bool picker = false;
};

Opener opener(std::string what, std::function<const Node*(const Tree&)> find, unsigned int button = Button1) {
  Opener o;
  o.what = std::move(what);
  o.find = std::move(find);
  o.button = button;
  return o;
}

int popups(const Tree& t) { return t.count(ATSPI_ROLE_DIALOG) + t.count(ATSPI_ROLE_POPUP_MENU) + t.count(ATSPI_ROLE_MENU); }

std::vector<Opener> openersOf(const Place& place, const Tree& t) {
  std::vector<Opener> openers;
  const auto button = [&](const std::string& name, const std::string& what) {
    openers.push_back(opener(what, [name](const Tree& t) { return t.button(name); }));
  };
  if (place.name == "Home") {
    button("Appearance", "the appearance menu");
    button("Year", "the year menu");
  } else if (place.name == "History") {
    button("Clear History\u2026", "the clear confirmation");
    openers.push_back(opener("a dictation's menu (right-click)", [](const Tree& t) {
      return t.first([](const Node& n) { return n.role == ATSPI_ROLE_PUSH_BUTTON && n.name.rfind("Copy", 0) == 0; });
    }, Button3));
  } else if (place.name == "General" || place.name == "Shortcut") {
    const auto pickers = t.all([](const Node& n) { return n.role == ATSPI_ROLE_COMBO_BOX && n.enabled; });
    for (size_t i = 0; i < pickers.size(); ++i) {
      Opener o = opener("picker " + std::to_string(i + 1) + " (" + pickers[i]->name + ")", [i](const Tree& t) {
        const auto all = t.all([](const Node& n) { return n.role == ATSPI_ROLE_COMBO_BOX && n.enabled; });
        return i < all.size() ? all[i] : nullptr;
      });
      o.picker = true;
      openers.push_back(o);
    }
    if (place.name == "Shortcut") {
      Opener recorder = opener("the shortcut recorder", [](const Tree& t) { return t.button("Change\u2026"); });
      recorder.opened = [](const Tree& t) { return t.button("Use Shortcut") != nullptr; };
      openers.push_back(recorder);
    }
  } else if (place.name == "Privacy") {
    button("Reset\u2026", "the stats reset confirmation");
    openers.push_back(opener("the history-off confirmation", [](const Tree& t) {
      return t.first([](const Node& n) { return n.role == ATSPI_ROLE_CHECK_BOX; });
    }));
  }
  return openers;
}

// ---------------------------------------------------------------------------------------------

class MainWindowInSession {
 public:
  explicit MainWindowInSession(Session& s) : s_(s) {}

  // Opens the main window's place with the pointer, from wherever the window is.
  void goTo(const Place& place) {
    SCOPED_TRACE("going to " + place.name);
    auto t = s_.waitFor(kMain, [](const Tree& t) { return t.button("Settings") != nullptr; });
    ASSERT_TRUE(t) << "the main window shows its sidebar; " << s_.fate();
    if (shows(place, *t)) return;
    if (place.tab && !t->named(ATSPI_ROLE_PAGE_TAB, place.name)) {
      s_.click(*t->button("Settings"));
      t = s_.waitFor(kMain, [&](const Tree& t) { return t.named(ATSPI_ROLE_PAGE_TAB, place.name) != nullptr; });
      ASSERT_TRUE(t) << "the settings show their tabs; " << s_.fate();
    }
    const Node* entry = t->named(place.tab ? ATSPI_ROLE_PAGE_TAB : ATSPI_ROLE_PUSH_BUTTON, place.name);
    ASSERT_TRUE(entry) << place.name << " is in the window:\n" << t->dump();
    s_.click(*entry);
    ASSERT_TRUE(s_.settled(kMain, [&](const Tree& t) { return shows(place, t); }))
        << place.name << " shows; " << s_.fate();
  }

  // Opens each popup of the place in turn and closes it again, with Escape or, for a picker,
  // every other time by picking an item; `leaveLastOpen` keeps the last one open.
  void openEveryPopup(const Place& place, bool leaveLastOpen) {
    auto t = s_.settled(kMain, [&](const Tree& t) { return shows(place, t); });
    ASSERT_TRUE(t) << s_.fate();
    const auto openers = openersOf(place, *t);
    for (size_t i = 0; i < openers.size(); ++i) {
      const Opener& o = openers[i];
      SCOPED_TRACE(o.what);
      const Node* target = o.find(*t);
      ASSERT_TRUE(target) << o.what << " can be opened:\n" << t->dump();
      const int before = popups(*t);
      const auto isOpen = [&](const Tree& t) { return o.opened ? o.opened(t) : popups(t) > before; };
      s_.click(*target, o.button);
      const bool pick = o.picker && pickerCount_++ % 2 == 1;
      // A list item to pick is clicked where it has come to rest.
      t = pick ? s_.settled(kMain, isOpen) : s_.waitFor(kMain, isOpen);
      ASSERT_TRUE(t) << o.what << " opened; " << s_.fate();
      if (leaveLastOpen && i + 1 == openers.size()) return;
      const Node* item = pick ? t->first([](const Node& n) { return n.role == ATSPI_ROLE_LIST_ITEM; }) : nullptr;
      if (item) s_.click(*item);
      else s_.press(XK_Escape);
      const auto closed = [&](const Tree& t) { return !isOpen(t) && shows(place, t); };
      // What was picked may move what follows.
      t = item ? s_.settled(kMain, closed) : s_.waitFor(kMain, closed);
      ASSERT_TRUE(t) << o.what << " closed; " << s_.fate();
    }
  }

 private:
  Session& s_;
  int pickerCount_ = 0;
};

enum class Road { sidebarEntry, anotherTab, closingTheWindow, quitting };

std::string roadName(Road road) {
  switch (road) {
    case Road::sidebarEntry: return "a sidebar entry";
    case Road::anotherTab: return "another tab";
    case Road::closingTheWindow: return "closing the window";
    case Road::quitting: return "quitting";
  }
  return "";
}

// A place of the window and a road out of it.
struct Leaving {
  Place place;
  Road road;
};

void PrintTo(const Leaving& l, std::ostream* out) { *out << l.place.name << " by " << roadName(l.road); }

// Every road out of every place: a sidebar entry, another tab (from a tab), closing the window,
// quitting.
std::vector<Leaving> everyRoadOutOfEveryPlace() {
  std::vector<Leaving> all;
  for (const Place& place : everyPlace())
    for (Road road : {Road::sidebarEntry, Road::anotherTab, Road::closingTheWindow, Road::quitting})
      if (road != Road::anotherTab || place.tab) all.push_back({place, road});
  return all;
}

class EveryRoad : public ::testing::TestWithParam<Leaving> {};

// On the page or tab, every picker, menu, dialog and the shortcut recorder is opened with the
// pointer and closed again (Escape, or an item picked), and the place is left by the road: a
// sidebar entry, another tab, closing the window (the last popup left open; then a second launch
// opens the window again) or quitting (the last popup left open; Parlune exits with 0, and starts
// again). Parlune never crashes on the way.
TEST_P(EveryRoad, OutOfAPlaceAfterItsPopupsKeepsParluneRunning) {
  const Place place = GetParam().place;
  const Road road = GetParam().road;
  Session s(Session::Profile::onboarded);
  MainWindowInSession main(s);
  ASSERT_NO_FATAL_FAILURE(main.goTo(place));
  const bool byWindow = road == Road::closingTheWindow || road == Road::quitting;
  ASSERT_NO_FATAL_FAILURE(main.openEveryPopup(place, byWindow));
  switch (road) {
    case Road::sidebarEntry:
    case Road::anotherTab: {
      const Place next = road == Road::anotherTab ? Place{place.name == "General" ? "Shortcut" : "General", true}
                                                  : Place{place.name == "Home" ? "History" : "Home", false};
      ASSERT_NO_FATAL_FAILURE(main.goTo(next));
      // And back: the place is built afresh and whole.
      ASSERT_NO_FATAL_FAILURE(main.goTo(place));
      break;
    }
    case Road::closingTheWindow: {
      s.closeFocusedWindow();
      ASSERT_TRUE(s.waitGone(kMain)) << "the window closed; " << s.fate();
      const auto code = s.launchAgain();
      ASSERT_TRUE(code) << "the second launch ended";
      EXPECT_EQ(*code, 0);
      ASSERT_TRUE(s.waitFor(kMain, [&](const Tree& t) { return shows(place, t); }))
          << "the window opened again on " << place.name << "; " << s.fate();
      break;
    }
    case Road::quitting: {
      ASSERT_TRUE(s.alive()) << s.fate();
      EXPECT_EQ(s.quit(), 0) << s.fate();
      s.start();
      ASSERT_TRUE(s.waitFor(kMain, [](const Tree& t) { return t.button("Settings") != nullptr; }))
          << "Parlune starts again; " << s.fate();
      break;
    }
  }
  EXPECT_TRUE(s.alive()) << s.fate();
}

INSTANTIATE_TEST_SUITE_P(MainWindowInADesktopSession, EveryRoad, ::testing::ValuesIn(everyRoadOutOfEveryPlace()),
                         [](const ::testing::TestParamInfo<Leaving>& info) {
                           std::string road = roadName(info.param.road);
                           for (char& c : road)
                             if (c == ' ' || c == '-') c = '_';
                           return info.param.place.name + "_by_" + road;
                         });

// ---------------------------------------------------------------------------------------------

std::vector<std::string> unnamedControls(const Tree& t) {
  std::vector<std::string> unnamed;
  for (const Node& n : t.nodes) {
    if (!isControl(n) || !n.name.empty()) continue;
    // A picker's own text shows its value; the picker itself bears the name.
    if (n.parent >= 0 && t.nodes[n.parent].role == ATSPI_ROLE_COMBO_BOX) continue;
    // Say where it is: the nearest named ancestor.
    std::string near;
    for (int p = n.parent; p >= 0 && near.empty(); p = t.nodes[p].parent) near = t.nodes[p].name;
    unnamed.push_back(n.describe() + " at " + std::to_string(n.box.x) + "," + std::to_string(n.box.y) +
                      (near.empty() ? "" : " in \"" + near + "\""));
  }
  return unnamed;
}

std::string join(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& l : lines) all += "  " + l + "\n";
  return all;
}

// The labels each place shows beside its controls, and the controls named by them.
struct Labelled {
  AtspiRole role;
  std::string name;
};
std::vector<Labelled> labelledControls(const Place& place) {
  if (place.name == "General")
    return {{ATSPI_ROLE_CHECK_BOX, "Open at login"},        {ATSPI_ROLE_CHECK_BOX, "Clean up transcripts"},
            {ATSPI_ROLE_COMBO_BOX, "Cleanup engine"},       {ATSPI_ROLE_COMBO_BOX, "Microphone"},
            {ATSPI_ROLE_COMBO_BOX, "Recording indicator"},  {ATSPI_ROLE_CHECK_BOX, "Play sounds"},
            {ATSPI_ROLE_COMBO_BOX, "Sound"},                {ATSPI_ROLE_PANEL, "Appearance"},
            {ATSPI_ROLE_PANEL, "Email"}};
  if (place.name == "Shortcut")
    return {{ATSPI_ROLE_CHECK_BOX, "Tap for hands-free"}, {ATSPI_ROLE_COMBO_BOX, "Stop when you go quiet"}};
  if (place.name == "Privacy") return {{ATSPI_ROLE_CHECK_BOX, "Keep dictation history"}};
  return {};
}

// Every switch, picker, button, segmented picker and field of every page and tab is named for
// a screen reader, the shortcut recorder too, and the texts beside them are in the tree as labels.
TEST(MainWindowInADesktopSession, EveryControlOfEveryPageAndTabHasItsLabelAsItsName) {
  Session s(Session::Profile::onboarded);
  MainWindowInSession main(s);
  for (const Place& place : everyPlace()) {
    SCOPED_TRACE(place.name);
    ASSERT_NO_FATAL_FAILURE(main.goTo(place));
    auto t = s.settled(kMain, [&](const Tree& t) { return shows(place, t); });
    ASSERT_TRUE(t) << s.fate();
    EXPECT_EQ(unnamedControls(*t), std::vector<std::string>{}) << "unnamed on " << place.name << ":\n"
                                                               << join(unnamedControls(*t)) << t->dump();
    EXPECT_TRUE(t->first(isLabel)) << "no text of " << place.name << " is in the tree:\n" << t->dump();
    for (const Labelled& l : labelledControls(place)) {
      EXPECT_TRUE(t->named(l.role, l.name)) << "no control named \"" << l.name << "\" on " << place.name;
      EXPECT_TRUE(t->first([&](const Node& n) { return isLabel(n) && n.name == l.name; }))
          << "the label \"" << l.name << "\" is not in the tree";
    }
    if (place.name == "Shortcut") {
      // The recorder, open.
      s.click(*t->button("Change\u2026"));
      t = s.settled(kMain, [](const Tree& t) { return t.button("Use Shortcut") != nullptr; });
      ASSERT_TRUE(t) << "the recorder opened; " << s.fate();
      EXPECT_EQ(unnamedControls(*t), std::vector<std::string>{}) << "unnamed in the recorder:\n" << t->dump();
      EXPECT_TRUE(t->first([](const Node& n) { return n.name == "Dictation shortcut" && !isLabel(n); }))
          << "the recorder is named after its row:\n" << t->dump();
      s.press(XK_Escape);
      ASSERT_TRUE(s.settled(kMain, [](const Tree& t) { return t.button("Change\u2026") != nullptr; })) << s.fate();
    }
  }
}

// ---------------------------------------------------------------------------------------------

// The guide's button that goes on, whichever step it shows.
const Node* guidePrimary(const Tree& t) {
  for (const char* title : {"Continue", "Skip for Now", "Done", "Get Started", "Start Dictating"})
    if (const Node* b = t.button(title)) return b;
  return nullptr;
}

// The guide of a fresh profile, step by step with its buttons and back, named throughout; left by
// quitting on a middle step, then, launched again, by closing its window on the last step, after
// which the main window opens.
TEST(GuideInADesktopSession, EveryStepIsNamedAndCanBeLeftByEveryRoad) {
  Session s(Session::Profile::fresh);
  const auto primary = guidePrimary;
  const auto checkNames = [&](const Tree& t) {
    EXPECT_EQ(unnamedControls(t), std::vector<std::string>{}) << "unnamed in the guide:\n" << t.dump();
    EXPECT_TRUE(t.first(isLabel)) << "no text of the guide is in the tree:\n" << t.dump();
  };
  const auto stepForward = [&](int steps) {
    for (int i = 0; i < steps; ++i) {
      auto t = s.settled(kGuide, [&](const Tree& t) { return primary(t) != nullptr; });
      ASSERT_TRUE(t) << "the guide shows its primary button; " << s.fate();
      checkNames(*t);
      const std::string before = t->signature();
      s.click(*primary(*t));
      t = s.settled(kGuide, [&](const Tree& t) { return t.signature() != before && primary(t); });
      ASSERT_TRUE(t) << "the next step shows; " << s.fate();
      checkNames(*t);
    }
  };
  ASSERT_TRUE(s.waitFor(kGuide, [&](const Tree& t) { return primary(t) != nullptr; })) << s.fate();
  ASSERT_NO_FATAL_FAILURE(stepForward(3));
  // Back to the first step, then on to the third.
  for (int i = 0; i < 3; ++i) {
    auto t = s.settled(kGuide, [](const Tree& t) { return t.button("Back") != nullptr; });
    ASSERT_TRUE(t) << "the guide offers Back; " << s.fate();
    const std::string before = t->signature();
    s.click(*t->button("Back"));
    ASSERT_TRUE(s.settled(kGuide, [&](const Tree& t) { return t.signature() != before; })) << s.fate();
  }
  EXPECT_TRUE(s.settled(kGuide, [](const Tree& t) { return t.button("Back") == nullptr; })) << "on the first step";
  ASSERT_NO_FATAL_FAILURE(stepForward(2));
  EXPECT_EQ(s.quit(), 0) << s.fate();

  s.start();
  ASSERT_TRUE(s.waitFor(kGuide, [&](const Tree& t) { return primary(t) != nullptr; })) << s.fate();
  ASSERT_NO_FATAL_FAILURE(stepForward(3));
  s.closeFocusedWindow();
  ASSERT_TRUE(s.waitGone(kGuide)) << "the guide closed; " << s.fate();
  EXPECT_TRUE(s.waitFor(kMain, [](const Tree& t) { return t.button("Settings") != nullptr; }))
      << "the main window follows the guide; " << s.fate();
  EXPECT_TRUE(s.alive()) << s.fate();
  EXPECT_EQ(s.quit(), 0) << s.fate();
}

// ---------------------------------------------------------------------------------------------
// What the pages show, as a screen reader reads it: the texts as labels, each row's buttons
// named for their row, segmented pickers as radio buttons and drop-downs with their value.

bool hasLabel(const Tree& t, const std::string& text) {
  return t.first([&](const Node& n) { return isLabel(n) && n.name == text; }) != nullptr;
}
int labelsMatching(const Tree& t, const std::function<bool(const std::string&)>& match) {
  return static_cast<int>(t.all([&](const Node& n) { return isLabel(n) && match(n.name); }).size());
}
// "16:00", "9:41 AM": hours and minutes, never seconds.
bool isTimeOfDay(const std::string& text) {
  static const std::regex time(R"(\d{1,2}[:.]\d{2}((\s|\xE2\x80\xAF)?[AaPp]\.?[Mm]\.?)?)");
  return std::regex_match(text, time);
}
const Node* child(const Tree& t, const Node& parent) {
  const int index = static_cast<int>(&parent - t.nodes.data());
  return t.first([&](const Node& n) { return n.parent == index; });
}

TEST(ScreenReaderInADesktopSession, HearsWhatEveryPageShows) {
  Session s(Session::Profile::onboarded);
  MainWindowInSession main(s);
  const std::string first = "Send the report to Dana by Friday.", second = "Remember to water the plants.";
  const auto copyOf = [](const std::string& text) { return "Copy \u201C" + text + "\u201D"; };

  ASSERT_NO_FATAL_FAILURE(main.goTo({"Home", false}));
  auto t = s.settled(kMain, [](const Tree& t) { return hasLabel(t, "Streak"); });
  ASSERT_TRUE(t) << "the stat tiles are read out; " << s.fate();
  for (const char* title : {"Words", "Time saved", "Pace", "Streak"}) EXPECT_TRUE(hasLabel(*t, title)) << title;
  EXPECT_TRUE(hasLabel(*t, "19")) << "the words counted:\n" << t->dump();
  EXPECT_TRUE(hasLabel(*t, "Recent"));
  EXPECT_TRUE(hasLabel(*t, first) && hasLabel(*t, second)) << "the recent dictations:\n" << t->dump();

  ASSERT_NO_FATAL_FAILURE(main.goTo({"History", false}));
  t = s.settled(kMain, [&](const Tree& t) { return hasLabel(t, first); });
  ASSERT_TRUE(t) << "the dictations are read out; " << s.fate();
  EXPECT_TRUE(hasLabel(*t, second)) << t->dump();
  EXPECT_EQ(labelsMatching(*t, [](const std::string& n) { return n.find("2025") != std::string::npos; }), 2)
      << "a title for each day:\n" << t->dump();
  EXPECT_EQ(labelsMatching(*t, isTimeOfDay), 2) << "a time for each dictation:\n" << t->dump();
  EXPECT_TRUE(t->button(copyOf(first)) && t->button(copyOf(second))) << "Copy says which:\n" << t->dump();
  EXPECT_FALSE(t->button("Copy")) << "no copy button that says not which:\n" << t->dump();

  ASSERT_NO_FATAL_FAILURE(main.goTo({"General", true}));
  t = s.settled(kMain, [](const Tree& t) { return shows({"General", true}, t); });
  ASSERT_TRUE(t) << s.fate();
  for (const char* segment : {"Casual", "Formal", "Light", "Dark"}) {
    EXPECT_TRUE(t->named(ATSPI_ROLE_RADIO_BUTTON, segment)) << segment << " is a radio button:\n" << t->dump();
    EXPECT_FALSE(t->named(ATSPI_ROLE_CHECK_BOX, segment)) << segment << " is no check box";
  }
  // Each drop-down's own text is named by the value it shows.
  const auto pickers = t->all([](const Node& n) { return n.role == ATSPI_ROLE_COMBO_BOX; });
  ASSERT_GE(pickers.size(), 4u);
  for (const Node* picker : pickers) {
    for (const Node& n : t->nodes) {
      if (n.parent == static_cast<int>(picker - t->nodes.data())) {
        EXPECT_FALSE(n.name.empty()) << "an unnamed " << n.roleName << " in " << picker->describe();
      }
    }
  }
  // An open drop-down marks its current value, and only that.
  const Node* picker = t->first([](const Node& n) { return n.role == ATSPI_ROLE_COMBO_BOX && n.enabled; });
  ASSERT_TRUE(picker);
  const Node* value = child(*t, *picker);
  ASSERT_TRUE(value && !value->name.empty()) << picker->describe() << " shows its value";
  const std::string current = value->name;
  s.click(*picker);
  t = s.settled(kMain, [](const Tree& t) { return t.count(ATSPI_ROLE_LIST_ITEM) > 0; });
  ASSERT_TRUE(t) << "the list opened; " << s.fate();
  const auto selected = t->all([](const Node& n) { return n.role == ATSPI_ROLE_LIST_ITEM && n.selected; });
  ASSERT_EQ(selected.size(), 1u) << "one item is marked current:\n" << t->dump();
  EXPECT_EQ(selected.front()->name, current);
  s.press(XK_Escape);
  ASSERT_TRUE(s.settled(kMain, [](const Tree& t) { return t.count(ATSPI_ROLE_LIST_ITEM) == 0; })) << s.fate();

  ASSERT_NO_FATAL_FAILURE(main.goTo({"Models", true}));
  t = s.settled(kMain, [](const Tree& t) { return shows({"Models", true}, t); });
  ASSERT_TRUE(t) << s.fate();
  EXPECT_TRUE(hasLabel(*t, "Not available in this build")) << "the rows' state is read out:\n" << t->dump();
  EXPECT_TRUE(s.alive()) << s.fate();
}

// The guide's models step reads out its rows' state and the note under them.
TEST(ScreenReaderInADesktopSession, HearsTheGuidesModelsStep) {
  Session s(Session::Profile::fresh);
  const auto next = [](const Tree& t) { return t.button("Continue") ? t.button("Continue") : t.button("Skip for Now"); };
  for (int step = 0; step < 2; ++step) {
    auto t = s.settled(kGuide, [&](const Tree& t) { return next(t) != nullptr; });
    ASSERT_TRUE(t) << "the guide goes on; " << s.fate();
    const std::string before = t->signature();
    s.click(*next(*t));
    ASSERT_TRUE(s.settled(kGuide, [&](const Tree& t) { return t.signature() != before; })) << s.fate();
  }
  auto t = s.settled(kGuide, [](const Tree& t) { return hasLabel(t, "Models"); });
  ASSERT_TRUE(t) << "on the models step; " << s.fate();
  EXPECT_EQ(labelsMatching(*t, [](const std::string& n) { return n.rfind("You can continue while", 0) == 0; }), 1)
      << "the note under the rows:\n" << t->dump();
  EXPECT_TRUE(hasLabel(*t, "Not available in this build")) << t->dump();
  EXPECT_EQ(s.quit(), 0) << s.fate();
}

// ---------------------------------------------------------------------------------------------
// The themes as a user meets them: every page, tab, the open recorder and the guide's steps in the
// light and the dark theme, screenshot, and read from the screen's pixels where the accessibility
// tree places each control and text.

Box inset(const Box& b, int by) { return {b.x + by, b.y + by, b.width - 2 * by, b.height - 2 * by}; }
QRect rectOf(const Box& b) { return QRect(b.x, b.y, b.width, b.height); }

bool isField(const Node& n) { return n.role == ATSPI_ROLE_ENTRY || (n.role == ATSPI_ROLE_TEXT && n.editable); }

// The texts a screen shows that must read 4.5:1 (plain text); every other text at least 3:1, as
// bold headings and placeholders must.
bool isPlainText(const Tree& t, const Node& n) {
  for (const char* plain : {"Allowed", "Ready", "Waiting for keys\u2026"})
    if (n.name == plain) return true;
  // The recorder's warning.
  if (n.name.rfind("\u26A0", 0) == 0) return true;
  // The recorder's hint, right below its heading.
  const Node* heading = t.first([](const Node& h) { return h.name == "Hold the keys you want to use, then let go."; });
  return heading && &n == heading + 1;
}

// What the screen shows of the window's controls and texts that is wrong for the theme: a text
// below its contrast on what it is drawn on, a field's text or placeholder below 3:1, and in the
// dark theme a button, drop-down or field in Basic's light grey or white.
std::vector<std::string> themeFaults(const Tree& t, const QImage& screen, bool dark) {
  std::vector<std::string> faults;
  for (const Node& n : t.nodes) {
    if (n.box.width <= 6 || n.box.height <= 6 || !screen.rect().contains(rectOf(n.box))) continue;
    // A disabled control's text is exempt.
    if (isLabel(n) && !n.name.empty() && n.enabled) {
      const double needed = isPlainText(t, n) ? 4.5 : 3.0;
      if (const InkOnGround seen = inkOnGround(screen, rectOf(n.box)); seen.ratio < needed)
        faults.push_back(n.describe() + " reads at " + seen.describe());
    }
    // A field that shows nothing (empty, no placeholder) has nothing to read.
    if (isField(n) && n.enabled) {
      if (const InkOnGround seen = inkOnGround(screen, rectOf(inset(n.box, 3))); seen.ratio > 1.05 && seen.ratio < 3.0)
        faults.push_back(n.describe() + "'s text or placeholder reads at " + seen.describe());
    }
    const bool faced = n.role == ATSPI_ROLE_PUSH_BUTTON || n.role == ATSPI_ROLE_COMBO_BOX || isField(n);
    if (dark && faced) {
      if (const QColor face = commonestColour(screen, rectOf(inset(n.box, 2))); isLightNeutral(face))
        faults.push_back(n.describe() + " in the light default look " + face.name().toStdString());
    }
  }
  return faults;
}

// How far a push button's face stands from what lies left of it.
double faceContrast(const Node& button, const QImage& screen) {
  const QColor face = commonestColour(screen, rectOf(inset(button.box, 2)));
  return contrastRatio(face, screen.pixelColor(button.box.x - 3, button.box.centreY()));
}

class ThemeSweep : public ::testing::TestWithParam<std::string> {};

// Every page and tab, the recorder open (waiting, warning of Shift alone, then with Ctrl+Shift) and every step of
// the guide, in the theme: screenshots kept, no text below its contrast, no control in the light
// default look under Dark; "Use Shortcut" enabled is filled 3:1 from its group, disabled it is
// drawn plain like "Add Word" disabled.
TEST_P(ThemeSweep, EveryPlaceReadsInTheTheme) {
  const std::string theme = GetParam();
  const bool dark = theme == "dark";
  Session s(Session::Profile::onboarded, theme);
  MainWindowInSession main(s);
  const auto look = [&](const std::string& name, const Tree& t) {
    const QImage screen = s.screen();
    keepImage(screen, "session-" + theme + "-" + name);
    EXPECT_EQ(themeFaults(t, screen, dark), std::vector<std::string>{}) << "on " << name << ":\n"
                                                                       << join(themeFaults(t, screen, dark));
    return screen;
  };
  for (const Place& place : everyPlace()) {
    SCOPED_TRACE(place.name);
    ASSERT_NO_FATAL_FAILURE(main.goTo(place));
    auto t = s.settled(kMain, [&](const Tree& t) { return shows(place, t); });
    ASSERT_TRUE(t) << s.fate();
    const QImage screen = look(place.name, *t);
    if (place.name == "Dictionary") {
      const Node* add = t->button("Add Word");
      ASSERT_TRUE(add && !add->enabled) << t->dump();
      EXPECT_LT(faceContrast(*add, screen), 1.6) << "disabled \"Add Word\" is drawn plain";
    }
    if (place.name == "Shortcut") {
      s.click(*t->button("Change\u2026"));
      t = s.settled(kMain, [](const Tree& t) { return t.button("Use Shortcut") != nullptr; });
      ASSERT_TRUE(t) << "the recorder opened; " << s.fate();
      const QImage waiting = look("recorder", *t);
      const Node* use = t->button("Use Shortcut");
      ASSERT_FALSE(use->enabled);
      EXPECT_LT(faceContrast(*use, waiting), 1.6) << "disabled \"Use Shortcut\" is drawn plain";
      // Shift on its own is warned about, in orange.
      s.hold(XK_Shift_L);
      s.letGo(XK_Shift_L);
      const auto warned = [](const Tree& t) {
        return t.first([](const Node& n) { return isLabel(n) && n.name.rfind("\u26A0", 0) == 0; }) != nullptr;
      };
      t = s.settled(kMain, warned);
      ASSERT_TRUE(t) << "Shift alone is warned about; " << s.fate();
      look("recorder-warning", *t);
      s.hold(XK_Control_L);
      s.hold(XK_Shift_L);
      s.letGo(XK_Shift_L);
      s.letGo(XK_Control_L);
      t = s.settled(kMain, [](const Tree& t) { return t.button("Use Shortcut") && t.button("Use Shortcut")->enabled; });
      ASSERT_TRUE(t) << "a valid shortcut enables \"Use Shortcut\"; " << s.fate();
      const QImage valid = look("recorder-valid", *t);
      EXPECT_GE(faceContrast(*t->button("Use Shortcut"), valid), 3.0) << "enabled \"Use Shortcut\" is filled";
      s.press(XK_Escape);
      ASSERT_TRUE(s.settled(kMain, [](const Tree& t) { return t.button("Change\u2026") != nullptr; })) << s.fate();
    }
  }
  EXPECT_EQ(s.quit(), 0) << s.fate();

  Session guide(Session::Profile::fresh, theme);
  std::string before;
  for (int step = 0;; ++step) {
    auto t = guide.settled(kGuide, [&](const Tree& t) { return guidePrimary(t) && t.signature() != before; });
    ASSERT_TRUE(t) << "the guide shows step " << step << "; " << guide.fate();
    const QImage screen = guide.screen();
    keepImage(screen, "session-" + theme + "-guide-" + std::to_string(step));
    EXPECT_EQ(themeFaults(*t, screen, dark), std::vector<std::string>{}) << "on step " << step << ":\n"
                                                                        << join(themeFaults(*t, screen, dark));
    // "Done" closes the guide.
    if (guidePrimary(*t)->name == "Done" || step == 6) break;
    before = t->signature();
    guide.click(*guidePrimary(*t));
  }
  EXPECT_EQ(guide.quit(), 0) << guide.fate();
}

INSTANTIATE_TEST_SUITE_P(MainWindowInADesktopSession, ThemeSweep, ::testing::Values("light", "dark"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// A disabled control says so: with "Play sounds" off the Sound picker and "Preview sounds", with
// cleanup off the cleanup-engine picker, "Add Word" with empty fields and "Use Shortcut" while the
// recorder waits are neither ENABLED nor SENSITIVE; what can be used is both.
TEST(MainWindowInADesktopSession, DisabledControlsReportThemselvesDisabled) {
  Session s(Session::Profile::onboarded);
  MainWindowInSession main(s);
  const auto disabled = [](const Node* n) { return n && !n->enabled && !n->sensitive; };
  const auto usable = [](const Node* n) { return n && n->enabled && n->sensitive; };

  ASSERT_NO_FATAL_FAILURE(main.goTo({"General", true}));
  auto t = s.settled(kMain, [](const Tree& t) { return t.named(ATSPI_ROLE_CHECK_BOX, "Play sounds") != nullptr; });
  ASSERT_TRUE(t) << s.fate();
  EXPECT_TRUE(usable(t->named(ATSPI_ROLE_COMBO_BOX, "Sound"))) << "with sounds on:\n" << t->dump();
  for (const char* name : {"Play sounds", "Clean up transcripts"}) {
    const Node* toggle = t->named(ATSPI_ROLE_CHECK_BOX, name);
    ASSERT_TRUE(toggle) << t->dump();
    if (!toggle->checked) continue;
    s.click(*toggle);
    t = s.settled(kMain, [&](const Tree& t) {
      const Node* n = t.named(ATSPI_ROLE_CHECK_BOX, name);
      return n && !n->checked;
    });
    ASSERT_TRUE(t) << name << " turned off; " << s.fate();
  }
  EXPECT_TRUE(disabled(t->named(ATSPI_ROLE_COMBO_BOX, "Sound"))) << t->dump();
  EXPECT_TRUE(disabled(t->button("Preview sounds"))) << t->dump();
  EXPECT_TRUE(disabled(t->named(ATSPI_ROLE_COMBO_BOX, "Cleanup engine"))) << t->dump();
  EXPECT_TRUE(usable(t->named(ATSPI_ROLE_COMBO_BOX, "Microphone"))) << t->dump();

  ASSERT_NO_FATAL_FAILURE(main.goTo({"Dictionary", false}));
  t = s.settled(kMain, [](const Tree& t) { return t.button("Add Word") != nullptr; });
  ASSERT_TRUE(t) << s.fate();
  EXPECT_TRUE(disabled(t->button("Add Word"))) << t->dump();

  ASSERT_NO_FATAL_FAILURE(main.goTo({"Shortcut", true}));
  t = s.settled(kMain, [](const Tree& t) { return t.button("Change\u2026") != nullptr; });
  ASSERT_TRUE(t) << s.fate();
  s.click(*t->button("Change\u2026"));
  t = s.settled(kMain, [](const Tree& t) { return t.button("Use Shortcut") != nullptr; });
  ASSERT_TRUE(t) << "the recorder opened; " << s.fate();
  EXPECT_TRUE(disabled(t->button("Use Shortcut"))) << t->dump();
  EXPECT_TRUE(usable(t->button("Cancel"))) << t->dump();
  EXPECT_EQ(s.quit(), 0) << s.fate();
}

}  // namespace
}  // namespace parlune::testing
