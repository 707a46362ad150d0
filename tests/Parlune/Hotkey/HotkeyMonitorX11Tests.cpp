/*
 * Drives HotkeyMonitor end to end. Each test starts a virtual X server, types keys into a focused
 * window through an XTest keyboard, and lets the monitor watch them through the X11 keyboard tap,
 * with its timers on a Qt scheduler. Monitor events are appended in order to a vector. Tests pump
 * the Qt event loop until enough events have arrived, then compare the whole sequence. The focused
 * window records every key that reached it, so tests can check which keys the monitor swallowed
 * and which it let through.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <X11/keysym.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "Parlune/Shared/Scheduler.hpp"
#include "Parlune/Hotkey/HotkeyMonitor.hpp"
#include "Platform/Desktop/X11KeyboardTap.hpp"
#include "tests/support/EventLoop.hpp"
#include "tests/support/XKeyboard.hpp"
#include "tests/support/XvfbServer.hpp"

namespace parlune {
namespace {

using E = HotkeyMonitor::Event;
using P = HotkeyMonitor::Phase;
using testing::processEventsUntil;

// The monitor on the real X11 tap and the real scheduler, with keys typed through XTest.
class HotkeyMonitorX11Test : public ::testing::Test {
 protected:
  // If creating the X server throws, FAIL() reports the message and returns from SetUp; gtest then
  // skips the test body, so later lines never run with a null server.
  void SetUp() override {
    try {
      server = std::make_unique<testing::XvfbServer>();
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
    keyboard = std::make_unique<testing::XTestKeyboard>(server->display());
    target = std::make_unique<testing::FocusedWindow>(server->display());
    tap = std::make_unique<platform::X11KeyboardTap>(server->display());
    // The monitor holds the tap and the scheduler, so it is created after both and must be
    // destroyed before the tap.
    monitor = std::make_unique<HotkeyMonitor>(*tap, scheduler);
    monitor->onEvent = [this](E e) { events.push_back(e); };
    // Keys typed before start() succeeds would go unseen, so a failed start aborts the test here.
    ASSERT_TRUE(monitor->start());
  }
  // Teardown runs in reverse order of creation. The server goes last because the keyboard, window
  // and tap all use its display.
  void TearDown() override {
    monitor.reset();
    tap.reset();
    target.reset();
    keyboard.reset();
    server.reset();
  }
  bool waitForEvents(const std::vector<E>& expected) {
    // Waits until at least as many events as expected have arrived, then requires exact equality.
    // An extra or misordered event therefore fails: expecting {pressed} but getting {pressed,
    // cancelled} in time gives false.
    return processEventsUntil([&] { return events.size() >= expected.size(); }) && events == expected;
  }
  bool targetSawEscape() {
    const auto& keys = target->keys();
    return std::any_of(keys.begin(), keys.end(), [](const auto& k) { return k.keysym == XK_Escape; });
  }

  int argc = 0;
  // Members are built in declaration order, so argc exists before the application that refers to
  // it, and the application exists before the scheduler.
  QCoreApplication app{argc, nullptr};
  QtScheduler scheduler;
  std::unique_ptr<testing::XvfbServer> server;
  std::unique_ptr<testing::XTestKeyboard> keyboard;
  std::unique_ptr<testing::FocusedWindow> target;
  std::unique_ptr<platform::X11KeyboardTap> tap;
  std::unique_ptr<HotkeyMonitor> monitor;
  std::vector<E> events;
};

TEST_F(HotkeyMonitorX11Test, PushToTalkThroughRealKeyEvents) {
  keyboard->press(XK_Control_L);
  keyboard->press(XK_Alt_L);
  // Holding Ctrl and Alt reports pressed at once and activated only after the arming delay, timed
  // by the scheduler on the real clock.
  ASSERT_TRUE(waitForEvents({E::pressed, E::activated})) << "the arming delay passes on the real clock";
  keyboard->release(XK_Alt_L);
  keyboard->release(XK_Control_L);
  ASSERT_TRUE(waitForEvents({E::pressed, E::activated, E::released}));
  EXPECT_EQ(monitor->phase(), P::idle);
}

// With hands-free on, a quick press and release of the hotkey locks instead of ending. While
// locked, ordinary typing still reaches the window. Escape then cancels and is kept from the
// window, and after that both letters and Escape reach it again.
TEST_F(HotkeyMonitorX11Test, EscapeCancelsAndNeverReachesTheFocusedWindow) {
  monitor->setHandsFreeEnabled(true);
  keyboard->press(XK_Control_R);
  keyboard->press(XK_Alt_R);
  ASSERT_TRUE(waitForEvents({E::pressed}));
  keyboard->release(XK_Alt_R);
  keyboard->release(XK_Control_R);
  ASSERT_TRUE(waitForEvents({E::pressed, E::locked}));
  keyboard->press(XK_a);
  keyboard->release(XK_a);
  ASSERT_TRUE(target->waitForPress(XK_a)) << "typing passes while locked";
  keyboard->press(XK_Escape);
  keyboard->release(XK_Escape);
  ASSERT_TRUE(waitForEvents({E::pressed, E::locked, E::cancelled}));
  keyboard->press(XK_z);
  keyboard->release(XK_z);
  ASSERT_TRUE(target->waitForPress(XK_z));
  // Checks every key the window received, so an Escape delivered at any point before this line
  // would fail the test.
  EXPECT_FALSE(targetSawEscape());

  // Idle again: Escape belongs to the application.
  keyboard->press(XK_Escape);
  keyboard->release(XK_Escape);
  ASSERT_TRUE(target->waitForPress(XK_Escape));
}

// The hotkey is right-hand Super only. A left Super press and release on its own produces no
// event. Once right Super is held, adding left Super turns the press into a cancel.
TEST_F(HotkeyMonitorX11Test, RightHandHotkeyIgnoresTheLeftKey) {
  monitor->setHotkey(Hotkey(Hotkey::Modifiers::command, {}, Hotkey::Modifiers::command));
  keyboard->press(XK_Super_L);
  keyboard->release(XK_Super_L);
  keyboard->press(XK_Super_R);
  ASSERT_TRUE(waitForEvents({E::pressed}));
  keyboard->press(XK_Super_L);
  ASSERT_TRUE(waitForEvents({E::pressed, E::cancelled}));
  keyboard->release(XK_Super_L);
  keyboard->release(XK_Super_R);
}

}  // namespace
}  // namespace parlune
