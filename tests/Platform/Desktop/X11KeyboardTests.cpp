/*
 * Runs X11KeyboardTap and X11KeySynthesizer against a private Xvfb server. XTestKeyboard fakes key
 * presses, and FocusedWindow records what a focused client receives. Each test gets a fresh
 * server, keyboard and tap, and the tap's handler collects every event without swallowing any.
 * Because events arrive asynchronously, the helpers run the Qt event loop until the expected event
 * shows up. The tests cover modifier sides, key codes, Escape swallowing through a grab, stop and
 * restart, and whether a synthesized paste is a bare Ctrl+V while the user holds or latches other
 * modifiers.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "Platform/Desktop/KeySynthesizer.hpp"
#include "Platform/Desktop/X11KeyboardTap.hpp"
#include "tests/support/EventLoop.hpp"
#include "tests/support/XKeyboard.hpp"
#include "tests/support/XvfbServer.hpp"

namespace platform {
namespace {

namespace f = modifierFlags;
using parlune::testing::FocusedWindow;
using parlune::testing::XTestKeyboard;
using parlune::testing::XvfbServer;
using parlune::testing::processEventsUntil;

class X11KeyboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    try {
      server = std::make_unique<XvfbServer>();
    } catch (const std::exception& e) {
      // FAIL ends SetUp, so the test body never runs with no server.
      FAIL() << e.what();
    }
    keyboard = std::make_unique<XTestKeyboard>(server->display());
    tap = std::make_unique<X11KeyboardTap>(server->display());
    // Returning false swallows nothing, so FocusedWindow still gets every key unless Escape
    // swallowing is on.
    ASSERT_TRUE(tap->start([this](const KeyboardEvent& e) {
      events.push_back(e);
      return false;
    }));
  }
  void TearDown() override {
    // The tap and the keyboard use the server's display, so they go before the server.
    tap.reset();
    keyboard.reset();
    server.reset();
  }

  // Earlier intermediate masks are ignored; any flagsChanged event with exactly this mask is
  // enough.
  bool sawFlags(uint64_t flags) {
    return processEventsUntil([&] {
      return std::any_of(events.begin(), events.end(),
                         [&](const auto& e) { return e.type == KeyboardEventType::flagsChanged && e.flags == flags; });
    });
  }
  bool sawKey(KeyboardEventType type, int64_t code) {
    return processEventsUntil([&] {
      return std::any_of(events.begin(), events.end(), [&](const auto& e) { return e.type == type && e.keyCode == code; });
    });
  }
  // Matches both presses and releases of Escape.
  static bool hasEscape(const std::vector<FocusedWindow::Key>& keys) {
    return std::any_of(keys.begin(), keys.end(), [](const auto& k) { return k.keysym == XK_Escape; });
  }

  int argc = 0;
  // processEventsUntil needs an application to run the event loop. As a member declared before the
  // pointers, it outlives them.
  QCoreApplication app{argc, nullptr};
  std::unique_ptr<XvfbServer> server;
  std::unique_ptr<XTestKeyboard> keyboard;
  std::unique_ptr<X11KeyboardTap> tap;
  std::vector<KeyboardEvent> events;
};

TEST_F(X11KeyboardTest, ModifierChangesCarryTheirSides) {
  keyboard->press(XK_Control_R);
  ASSERT_TRUE(sawFlags(f::control | f::rightControl));
  keyboard->press(XK_Alt_L);
  ASSERT_TRUE(sawFlags(f::control | f::rightControl | f::option | f::leftOption));
  keyboard->release(XK_Control_R);
  // Releasing right control leaves only left Alt's option flags.
  ASSERT_TRUE(sawFlags(f::option | f::leftOption));
  keyboard->press(XK_Super_R);
  ASSERT_TRUE(sawFlags(f::option | f::leftOption | f::command | f::rightCommand));
  keyboard->release(XK_Super_R);
  keyboard->release(XK_Alt_L);
  // Super and Alt are both up, so the mask is empty.
  ASSERT_TRUE(sawFlags(0));
  keyboard->press(XK_Shift_L);
  ASSERT_TRUE(sawFlags(f::shift | f::leftShift));
  keyboard->release(XK_Shift_L);
}

TEST_F(X11KeyboardTest, KeyDownsOfEscapeReturnAndOtherKeys) {
  keyboard->press(XK_Control_L);
  keyboard->press(XK_Escape);
  ASSERT_TRUE(sawKey(KeyboardEventType::keyDown, keyCodes::escape));
  const auto esc = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.keyCode == keyCodes::escape; });
  EXPECT_EQ(esc->flags, f::control | f::leftControl) << "key events carry the held modifiers";
  keyboard->release(XK_Escape);
  ASSERT_TRUE(sawKey(KeyboardEventType::keyUp, keyCodes::escape));
  keyboard->release(XK_Control_L);
  keyboard->press(XK_Return);
  keyboard->release(XK_Return);
  ASSERT_TRUE(sawKey(KeyboardEventType::keyDown, keyCodes::returnKey));
  keyboard->press(XK_a);
  keyboard->release(XK_a);
  ASSERT_TRUE(processEventsUntil([&] {
    return std::any_of(events.begin(), events.end(), [](const auto& e) {
      // Keys other than Escape and Return get codes at or above otherBase.
      return e.type == KeyboardEventType::keyDown && e.keyCode >= keyCodes::otherBase;
    });
  }));
}

TEST_F(X11KeyboardTest, EscapeIsKeptFromTheFocusedWindowOnlyWhileSwallowing) {
  FocusedWindow target(server->display());
  tap->setEscapeSwallowing(true);
  // Swallowing takes a grab on Escape at the server.
  EXPECT_TRUE(tap->escapeGrabbed());
  keyboard->press(XK_Escape);
  keyboard->release(XK_Escape);
  keyboard->press(XK_a);
  keyboard->release(XK_a);
  // 'a' was sent after Escape, so once it arrives Escape had its chance to reach the window too.
  ASSERT_TRUE(target.waitForPress(XK_a)) << "other keys pass";
  EXPECT_FALSE(hasEscape(target.keys()));
  ASSERT_TRUE(sawKey(KeyboardEventType::keyUp, keyCodes::escape)) << "the tap still sees the swallowed key";

  // Swallowing ends while Escape is down: its release still goes with the press.
  keyboard->press(XK_Escape);
  // Waiting for the second Escape press makes sure it happened under the grab before swallowing
  // ends.
  ASSERT_TRUE(processEventsUntil([&] {
    return std::count_if(events.begin(), events.end(), [](const auto& e) {
             return e.type == KeyboardEventType::keyDown && e.keyCode == keyCodes::escape;
           }) == 2;
  }));
  tap->setEscapeSwallowing(false);
  EXPECT_FALSE(tap->escapeGrabbed());
  keyboard->release(XK_Escape);
  keyboard->press(XK_b);
  keyboard->release(XK_b);
  ASSERT_TRUE(target.waitForPress(XK_b));
  // The release after ungrabbing does not reach the window either: the press and release stay
  // together.
  EXPECT_FALSE(hasEscape(target.keys()));

  keyboard->press(XK_Escape);
  keyboard->release(XK_Escape);
  ASSERT_TRUE(target.waitForPress(XK_Escape)) << "not swallowing: Escape reaches the window";
}

TEST_F(X11KeyboardTest, StopAndRestartAndReEnable) {
  tap->setEscapeSwallowing(true);
  // Stopping while swallowing also drops the grab.
  tap->stop();
  EXPECT_FALSE(tap->isRunning());
  FocusedWindow target(server->display());
  keyboard->press(XK_Escape);
  keyboard->release(XK_Escape);
  ASSERT_TRUE(target.waitForPress(XK_Escape)) << "stopping drops the grab";
  events.clear();
  ASSERT_TRUE(tap->start([this](const KeyboardEvent& e) {
    events.push_back(e);
    return false;
  }));
  // A start on a running tap keeps its first handler, as the sawFlags check below shows by reading
  // events.
  ASSERT_TRUE(tap->start({})) << "a running tap answers yes";
  // Re-enabling a running tap keeps events flowing.
  tap->reenable();
  keyboard->press(XK_Shift_R);
  ASSERT_TRUE(sawFlags(f::shift | f::rightShift));
  keyboard->release(XK_Shift_R);
}

TEST_F(X11KeyboardTest, PasteIsControlV) {
  FocusedWindow target(server->display());
  X11KeySynthesizer synthesizer(server->display());
  ASSERT_TRUE(synthesizer.sendPaste());
  ASSERT_TRUE(target.waitForPress(XK_v));
  const auto& keys = target.keys();
  const auto v = std::find_if(keys.begin(), keys.end(), [](const auto& k) { return k.keysym == XK_v && k.press; });
  EXPECT_TRUE(v->state & ControlMask);
  // The first key the window sees is a left control press, so control is down before v.
  EXPECT_TRUE(keys.front().keysym == XK_Control_L && keys.front().press);
}

// A dictation finished with the hotkey ends while the hotkey is still down: the paste must be
// Ctrl+V alone, and nothing may be left pressed once the user lets go.
TEST_F(X11KeyboardTest, PasteCarriesNoOtherModifierTheUserHolds) {
  struct Case {
    const char* name;
    std::vector<KeySym> held;
    unsigned int latched;  // XKB-latched modifiers (sticky keys)
  };
  const Case cases[] = {
      {"alt", {XK_Alt_L}, 0},
      {"control and alt, the default hotkey", {XK_Control_L, XK_Alt_L}, 0},
      {"right control and right alt", {XK_Control_R, XK_Alt_R}, 0},
      {"shift", {XK_Shift_R}, 0},
      {"super and shift", {XK_Super_L, XK_Shift_L}, 0},
      {"latched shift", {}, ShiftMask},
  };
  // Every core modifier mask except Control, Lock and Mod2.
  constexpr unsigned int others = ShiftMask | Mod1Mask | Mod3Mask | Mod4Mask | Mod5Mask;
  X11KeySynthesizer synthesizer(server->display());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FocusedWindow target(server->display());
    for (KeySym k : c.held) keyboard->press(k);
    // Latches Shift through XKB, as sticky keys do, with no key held.
    if (c.latched) XkbLatchModifiers(keyboard->connection(), XkbUseCoreKbd, c.latched, c.latched);
    // The held keys and the latch must reach the server before the paste, or the paste could run
    // ahead of them.
    keyboard->sync();
    ASSERT_TRUE(synthesizer.sendPaste());
    ASSERT_TRUE(target.waitForPress(XK_v));
    const auto& keys = target.keys();
    const auto v = std::find_if(keys.begin(), keys.end(), [](const auto& k) { return k.keysym == XK_v && k.press; });
    EXPECT_TRUE(v->state & ControlMask);
    // The v press may carry Control and nothing else the user holds.
    EXPECT_EQ(v->state & others, 0u) << "state " << v->state;

    for (KeySym k : c.held) keyboard->release(k);
    keyboard->press(XK_a);
    keyboard->release(XK_a);
    ASSERT_TRUE(target.waitForPress(XK_a));
    const auto a = std::find_if(keys.begin(), keys.end(), [](const auto& k) { return k.keysym == XK_a && k.press; });
    // After the user lets go, a plain key carries no modifier. Neither the synthetic control nor
    // the latch may be left active.
    EXPECT_EQ(a->state & (ControlMask | others), 0u) << "a modifier stayed down: state " << a->state;
  }
  // The user's next chord works as before.
  FocusedWindow target(server->display());
  keyboard->press(XK_Alt_L);
  keyboard->press(XK_b);
  keyboard->release(XK_b);
  keyboard->release(XK_Alt_L);
  ASSERT_TRUE(target.waitForPress(XK_b));
  const auto& keys = target.keys();
  const auto b = std::find_if(keys.begin(), keys.end(), [](const auto& k) { return k.keysym == XK_b && k.press; });
  // Alt alone shows up as Mod1Mask, so the held-key state was restored for later chords.
  EXPECT_EQ(b->state & (ControlMask | others), Mod1Mask);
}

TEST(X11KeyboardTapWithoutDisplay, RefusesToStart) {
  // This display name cannot be opened, so the tap and the synthesizer both refuse.
  X11KeyboardTap tap(":none");
  EXPECT_FALSE(tap.start([](const KeyboardEvent&) { return false; }));
  EXPECT_FALSE(tap.isRunning());
  X11KeySynthesizer synthesizer(":none");
  EXPECT_FALSE(synthesizer.sendPaste());
}

}  // namespace
}  // namespace platform
