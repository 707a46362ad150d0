#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QKeyEvent>
#include <QWindow>

#include <X11/keysym.h>

#include <memory>
#include <vector>

#include "Platform/Desktop/ApplicationKeyMonitor.hpp"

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

}  // namespace
}  // namespace platform
