#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QKeyEvent>
#include <QTest>
#include <QWindow>

#include <X11/keysym.h>

#include <memory>
#include <vector>

#include "Platform/Desktop/ApplicationKeyMonitor.hpp"
#include "tests/support/AccessibilityBridge.hpp"

namespace platform {
namespace {

namespace f = modifierFlags;

class KeyWindow : public QWindow {
 public:
  std::vector<int> pressed;

 protected:
  void keyPressEvent(QKeyEvent* e) override { pressed.push_back(e->key()); }
};

bool send(QWindow& w, QEvent::Type type, int key, quint32 keysym = 0, quint32 scanCode = 0) {
  QKeyEvent e(type, key, Qt::NoModifier, scanCode, keysym, 0);
  return QCoreApplication::sendEvent(&w, &e);
}

TEST(ApplicationKeyMonitor, ReportsSidedModifiersAndSwallowsWhatTheHandlerSays) {
  int argc = 0;
  QGuiApplication app(argc, nullptr);
  KeyWindow window;
  std::vector<KeyboardEvent> events;
  {
    ApplicationKeyMonitor monitor([&](const KeyboardEvent& e) {
      events.push_back(e);
      return e.type == KeyboardEventType::keyDown && e.keyCode != keyCodes::escape;
    });
    send(window, QEvent::KeyPress, Qt::Key_Control, XK_Control_R, 105);
    send(window, QEvent::KeyPress, Qt::Key_Alt);  // no native data: counts as left
    send(window, QEvent::KeyPress, Qt::Key_A, XK_a, 38);
    send(window, QEvent::KeyPress, Qt::Key_Escape, XK_Escape, 9);
    send(window, QEvent::KeyRelease, Qt::Key_Control, XK_Control_R, 105);
    send(window, QEvent::KeyRelease, Qt::Key_Alt);

    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[0].type, KeyboardEventType::flagsChanged);
    EXPECT_EQ(events[0].flags, f::control | f::rightControl);
    EXPECT_EQ(events[1].flags, f::control | f::rightControl | f::option | f::leftOption);
    EXPECT_EQ(events[2].type, KeyboardEventType::keyDown);
    EXPECT_EQ(events[2].keyCode, keyCodes::otherBase + 38);
    EXPECT_EQ(events[3].keyCode, keyCodes::escape);
    EXPECT_EQ(events[5].flags, 0u);
    // The window saw its modifiers and Escape, but not the swallowed A.
    EXPECT_EQ(window.pressed, (std::vector<int>{Qt::Key_Control, Qt::Key_Alt, Qt::Key_Escape}));
  }
  events.clear();
  send(window, QEvent::KeyPress, Qt::Key_B, XK_b, 56);
  EXPECT_TRUE(events.empty()) << "removed with the monitor";
}

// A filter installed on the application while a key is being filtered (as a QML singleton made
// at that moment does) goes in front of the others; the key still counts once.
TEST(ApplicationKeyMonitor, AFilterInstalledWhileAKeyIsFilteredDoesNotRepeatIt) {
  int argc = 0;
  QGuiApplication app(argc, nullptr);
  KeyWindow window;
  std::vector<KeyboardEvent> events;
  std::vector<std::unique_ptr<QObject>> lateFilters;
  ApplicationKeyMonitor monitor([&](const KeyboardEvent& e) {
    events.push_back(e);
    lateFilters.push_back(std::make_unique<QObject>());
    app.installEventFilter(lateFilters.back().get());
    return false;
  });
  send(window, QEvent::KeyPress, Qt::Key_Control, XK_Control_L, 37);
  send(window, QEvent::KeyPress, Qt::Key_A, XK_a, 38);
  send(window, QEvent::KeyRelease, Qt::Key_Control, XK_Control_L, 37);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].flags, f::control | f::leftControl);
  EXPECT_EQ(events[1].type, KeyboardEventType::keyDown);
  EXPECT_EQ(events[2].flags, 0u) << "the release frees the key: its press counted once";
  EXPECT_EQ(window.pressed, (std::vector<int>{Qt::Key_Control, Qt::Key_A}));

  // Two presses in a row are two keys (one on each of two keyboards): one release leaves it held.
  events.clear();
  send(window, QEvent::KeyPress, Qt::Key_Control, XK_Control_L, 37);
  send(window, QEvent::KeyPress, Qt::Key_Control, XK_Control_L, 37);
  send(window, QEvent::KeyRelease, Qt::Key_Control, XK_Control_L, 37);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].flags, f::control | f::leftControl);
}

// The accessibility bridge keeps the window system's keys from the window and hands over copies
// later. A monitor in front of it counts each key once, as it arrives, so a release frees its key
// at once, also when no copy ever comes; behind it, the monitor counts the copies.
TEST(ApplicationKeyMonitor, KeysTheAccessibilityBridgeKeepsBackCountOnceAsTheyArrive) {
  int argc = 0;
  QGuiApplication app(argc, nullptr);
  KeyWindow window;
  std::vector<uint64_t> flags;
  const auto record = [&](const KeyboardEvent& e) {
    if (e.type == KeyboardEventType::flagsChanged) flags.push_back(e.flags);
    return false;
  };
  const uint64_t control = f::control | f::leftControl, option = f::option | f::leftOption;
  {
    parlune::testing::AccessibilityBridge bridge;
    ApplicationKeyMonitor monitor(record);
    QTest::keyPress(&window, Qt::Key_Control);
    QTest::keyPress(&window, Qt::Key_Alt);
    EXPECT_EQ(flags, (std::vector<uint64_t>{control, control | option})) << "as the keys arrive";
    bridge.handOver();
    EXPECT_EQ(window.pressed, (std::vector<int>{Qt::Key_Control, Qt::Key_Alt})) << "the window has the copies";
    QTest::keyRelease(&window, Qt::Key_Alt);
    QTest::keyRelease(&window, Qt::Key_Control);
    EXPECT_EQ(flags, (std::vector<uint64_t>{control, control | option, control, 0})) << "free before the copies";
    bridge.handOver();
    EXPECT_EQ(flags.size(), 4u) << "the copies count no more";

    // A release the bridge's registry takes never reaches the window; the key is free all the same.
    flags.clear();
    QTest::keyPress(&window, Qt::Key_Control);
    bridge.handOver();
    QTest::keyRelease(&window, Qt::Key_Control);
    bridge.drop();
    QTest::keyPress(&window, Qt::Key_Alt);
    bridge.handOver();
    EXPECT_EQ(flags, (std::vector<uint64_t>{control, 0, option}));
  }
  {
    // Behind a bridge made after it, the monitor sees only the copies, each once.
    flags.clear();
    ApplicationKeyMonitor monitor(record);
    parlune::testing::AccessibilityBridge bridge;
    QTest::keyPress(&window, Qt::Key_Control);
    EXPECT_TRUE(flags.empty());
    bridge.handOver();
    QTest::keyRelease(&window, Qt::Key_Control);
    bridge.handOver();
    EXPECT_EQ(flags, (std::vector<uint64_t>{control, 0}));
  }
}

}  // namespace
}  // namespace platform
