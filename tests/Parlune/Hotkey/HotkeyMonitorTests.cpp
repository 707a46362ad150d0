/*
 * Drives HotkeyMonitor with a scripted keyboard tap and a manual scheduler, so time moves only
 * when a script waits. Pressing the hotkey's modifiers arms the monitor, and holding for 250 ms
 * activates push-to-talk. An earlier release locks hands-free recording or cancels. Escape, other
 * keys, extra modifiers, a hotkey change, suspension and stopping each cancel. Each script reports
 * which key events were swallowed, the events sent to onEvent, the final phase and the Hotkey log
 * lines.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Parlune/Shared/ManualScheduler.hpp"
#include "Parlune/Hotkey/HotkeyMonitor.hpp"
#include "Platform/Desktop/ScriptedKeyboardTap.hpp"
#include "tests/Parlune/Hotkey/KeyFlags.hpp"

namespace parlune {
namespace {

using namespace std::chrono_literals;
using namespace testflags;
using E = HotkeyMonitor::Event;
using P = HotkeyMonitor::Phase;
using platform::KeyboardEventType;
using M = Hotkey::Modifiers;

constexpr int64_t kEsc = platform::keyCodes::escape;
// Any key code other than escape, standing for a typed letter.
constexpr int64_t kLetter = platform::keyCodes::otherBase + 38;

// One step of a script: modifier flags change, a key goes down or up, or time passes.
struct Step {
  // value holds flags, a key code or milliseconds, depending on kind.
  enum Kind { flags, down, up, wait } kind;
  uint64_t value;
};
Step F(uint64_t f) { return {Step::flags, f}; }
Step Down(int64_t code) { return {Step::down, static_cast<uint64_t>(code)}; }
Step Up(int64_t code) { return {Step::up, static_cast<uint64_t>(code)}; }
Step Wait(std::chrono::milliseconds ms) { return {Step::wait, static_cast<uint64_t>(ms.count())}; }

class HotkeyMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only Hotkey log lines are kept. start installs the tap so that deliveries reach the monitor.
    Logger::setSinkForTesting([this](const Logger::Record& r) {
      if (r.category == "Hotkey") logLines.push_back(r.message);
    });
    monitor.onEvent = [this](E e) { events.push_back(e); };
    ASSERT_TRUE(monitor.start());
  }
  // The sink captures this fixture, so it is removed before the fixture goes away.
  void TearDown() override { Logger::setSinkForTesting({}); }

  // Runs the steps; answers which key events were swallowed ("S") or let through ("-").
  std::string run(const std::vector<Step>& steps) {
    // Key events carry the flags of the last flags step. deliver answers true when it swallows the
    // event, and a wait runs whatever the scheduler has due.
    std::string swallowed;
    for (const auto& s : steps) {
      switch (s.kind) {
        case Step::flags: tap.deliver({KeyboardEventType::flagsChanged, s.value, 0}); break;
        case Step::down:
          swallowed += tap.deliver({KeyboardEventType::keyDown, heldFlags, static_cast<int64_t>(s.value)}) ? 'S' : '-';
          break;
        case Step::up:
          swallowed += tap.deliver({KeyboardEventType::keyUp, heldFlags, static_cast<int64_t>(s.value)}) ? 'S' : '-';
          break;
        case Step::wait: scheduler.advance(std::chrono::milliseconds(s.value)); break;
      }
      if (s.kind == Step::flags) heldFlags = s.value;
    }
    return swallowed;
  }

  platform::ScriptedKeyboardTap tap;
  ManualScheduler scheduler;
  // Declared after tap and scheduler, so both exist when the monitor is built from them.
  HotkeyMonitor monitor{tap, scheduler};
  std::vector<E> events;
  std::vector<std::string> logLines;
  uint64_t heldFlags = 0;
};

struct ScriptCase {
  const char* name;
  Hotkey hotkey;
  bool handsFree;
  std::vector<Step> steps;
  std::vector<E> events;
  P phase;
  std::string swallowed = "";
};

TEST_F(HotkeyMonitorTest, Scripts) {
  const Hotkey ctrlOpt;
  const Hotkey rightCmd(M::command, {}, M::command);
  // A key other than the hotkey cancels and passes through, leaving awaitingRelease until every
  // hotkey key is up. An added modifier cancels, and returning to exactly the hotkey presses
  // again. While locked, typing passes and the next press finishes with released. Escape down and
  // up are swallowed while a press could be cancelled. A sided hotkey ignores the other side's key
  // and cancels when that key joins.
  const std::vector<ScriptCase> cases = {
      {"hold past arming, let go", ctrlOpt, true,
       {F(lCtrl), F(lCtrl | lOpt), Wait(250ms), F(lCtrl), F(0)},
       {E::pressed, E::activated, E::released}, P::idle},
      {"arming takes the full delay", ctrlOpt, true,
       {F(lCtrl | lOpt), Wait(249ms)}, {E::pressed}, P::arming},
      {"either side counts", ctrlOpt, true,
       {F(rCtrl | lOpt), Wait(300ms)}, {E::pressed, E::activated}, P::active},
      {"tap with hands-free locks", ctrlOpt, true,
       {F(lCtrl | lOpt), Wait(100ms), F(lOpt), Wait(1s)}, {E::pressed, E::locked}, P::locked},
      {"tap without hands-free cancels", ctrlOpt, false,
       {F(lCtrl | lOpt), Wait(100ms), F(lOpt), Wait(1s)}, {E::pressed, E::cancelled}, P::idle},
      {"locked, typing passes, second press finishes", ctrlOpt, true,
       {F(lCtrl | lOpt), F(0), Down(kLetter), Up(kLetter), F(lShift), Down(kLetter), F(0), F(lCtrl | lOpt),
        F(lCtrl | lOpt | lShift), F(lCtrl), F(0), F(lCtrl | lOpt)},
       {E::pressed, E::locked, E::released, E::pressed}, P::arming, "---"},
      {"escape while arming", ctrlOpt, true,
       {F(lCtrl | lOpt), Down(kEsc), Up(kEsc)}, {E::pressed, E::cancelled}, P::awaitingRelease, "SS"},
      {"escape while active, then let go", ctrlOpt, true,
       {F(lCtrl | lOpt), Wait(300ms), Down(kEsc), F(lCtrl), Up(kEsc), F(0)},
       {E::pressed, E::activated, E::cancelled}, P::idle, "SS"},
      {"escape while locked", ctrlOpt, true,
       {F(lCtrl | lOpt), F(0), Down(kEsc), Up(kEsc), Down(kEsc), Up(kEsc)},
       {E::pressed, E::locked, E::cancelled}, P::idle, "SS--"},
      {"escape while idle passes", ctrlOpt, true, {Down(kEsc), Up(kEsc)}, {}, P::idle, "--"},
      {"other key while arming", ctrlOpt, true,
       {F(lCtrl | lOpt), Down(kLetter), Wait(1s)}, {E::pressed, E::cancelled}, P::awaitingRelease, "-"},
      {"other key while active", ctrlOpt, true,
       {F(lCtrl | lOpt), Wait(1s), Down(kLetter)}, {E::pressed, E::activated, E::cancelled}, P::awaitingRelease, "-"},
      {"extra modifier while active, then back to the hotkey", ctrlOpt, true,
       {F(lCtrl | lOpt), Wait(1s), F(lCtrl | lOpt | lCmd), F(lCtrl | lOpt)},
       {E::pressed, E::activated, E::cancelled, E::pressed}, P::arming},
      {"extra key before release cancels instead of locking", ctrlOpt, true,
       {F(lCtrl | lOpt), F(lCtrl | lOpt | lShift), Wait(1s)}, {E::pressed, E::cancelled}, P::idle},
      {"right command: left key does nothing", rightCmd, true, {F(lCmd), Wait(1s), F(0)}, {}, P::idle},
      {"right command: both keys are no match", rightCmd, true, {F(lCmd | rCmd), Wait(1s)}, {}, P::idle},
      {"right command: left key added during push-to-talk", rightCmd, true,
       {F(rCmd), Wait(1s), F(lCmd | rCmd)}, {E::pressed, E::activated, E::cancelled}, P::idle},
      {"bits that name no key take no part", Hotkey(M(3 | 64)), true,
       {F(lCtrl | lOpt), Wait(1s)}, {E::pressed, E::activated}, P::active},
      {"awaiting release: nothing starts until all hotkey keys are up", ctrlOpt, true,
       {F(lCtrl | lOpt), Down(kLetter), F(lCtrl), F(lCtrl | lOpt), F(lShift), F(lCtrl | lOpt)},
       {E::pressed, E::cancelled, E::pressed}, P::arming, "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    monitor.stop();
    ASSERT_TRUE(monitor.start());
    // Each case restarts the monitor and releases everything first; the escape release clears any
    // mark the previous case left.
    run({F(0), Up(kEsc)});  // forget any state the previous case left
    events.clear();
    monitor.setHotkey(c.hotkey);
    monitor.setHandsFreeEnabled(c.handsFree);
    EXPECT_EQ(run(c.steps), c.swallowed);
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(monitor.phase(), c.phase);
  }
}

TEST_F(HotkeyMonitorTest, LogLinesNameTheTransitions) {
  const uint64_t hk = lCtrl | lOpt;
  // Holding then releasing, tapping, pressing again, tapping, escape, and finally adding shift
  // before activation each log one line in turn.
  run({F(hk), Wait(250ms), F(0), F(hk), F(0), F(hk), F(0), F(hk), F(0), Down(kEsc), Up(kEsc), F(hk), F(hk | lShift)});
  EXPECT_EQ(logLines, (std::vector<std::string>{"Activated", "Released after activation",
                                                "Locked for hands-free recording", "Hands-free recording finished",
                                                "Locked for hands-free recording", "Cancelled: escape",
                                                "Cancelled: released or modifier changed before activation"}));
}

TEST_F(HotkeyMonitorTest, EscapeIsHeldBackOnlyWhileADictationCouldBeCancelled) {
  // Swallowing is on from the press until the press ends. It stays on while active, goes off after
  // release, comes on again when locked, and goes off once escape cancels.
  EXPECT_FALSE(tap.escapeSwallowing());
  run({F(lCtrl | lOpt)});
  EXPECT_TRUE(tap.escapeSwallowing());
  run({Wait(1s)});
  EXPECT_TRUE(tap.escapeSwallowing());
  run({F(0)});
  EXPECT_FALSE(tap.escapeSwallowing());
  run({F(lCtrl | lOpt), F(0)});  // locked
  EXPECT_TRUE(tap.escapeSwallowing());
  run({Down(kEsc)});
  EXPECT_FALSE(tap.escapeSwallowing());
}

TEST_F(HotkeyMonitorTest, HotkeyChange) {
  run({F(lCtrl | lOpt)});
  // An equal hotkey keeps the press; a different one cancels it, and the pending arming task no
  // longer fires.
  monitor.setHotkey(Hotkey());
  EXPECT_EQ(events, (std::vector<E>{E::pressed}));
  monitor.setHotkey(Hotkey(M::command, {}, M::command));
  EXPECT_EQ(events, (std::vector<E>{E::pressed, E::cancelled}));
  EXPECT_EQ(monitor.phase(), P::idle);
  EXPECT_EQ(logLines.back(), "Cancelled: hotkey changed");
  run({Wait(1s)});
  EXPECT_EQ(events.size(), 2u) << "the arming task was cancelled";
}

TEST_F(HotkeyMonitorTest, SuspendedMonitorIgnoresTheHotkeyButStillSwallowsAPendingEscapeRelease) {
  run({F(lCtrl | lOpt), Down(kEsc)});
  monitor.setIsSuspended(true);
  events.clear();
  // While suspended the hotkey does nothing. The release of the escape swallowed before suspension
  // is still swallowed, once, and later escapes pass. After resuming, the keys must be released
  // and pressed anew.
  EXPECT_EQ(run({F(0), F(lCtrl | lOpt), Wait(1s), Up(kEsc), Down(kEsc), Up(kEsc)}), "S--");
  EXPECT_TRUE(events.empty());
  monitor.setIsSuspended(false);
  run({F(0), F(lCtrl | lOpt)});
  EXPECT_EQ(events, (std::vector<E>{E::pressed}));
}

TEST_F(HotkeyMonitorTest, SuspendingDuringAPressCancels) {
  run({F(lCtrl | lOpt), Wait(1s)});
  monitor.setIsSuspended(true);
  EXPECT_EQ(events, (std::vector<E>{E::pressed, E::activated, E::cancelled}));
  EXPECT_EQ(logLines.back(), "Cancelled: suspended");
  EXPECT_EQ(monitor.phase(), P::idle) << "idle even though the keys are still down";
}

TEST_F(HotkeyMonitorTest, ResetEndsALockedPressSilently) {
  run({F(lCtrl | lOpt), F(0)});
  // reset sends no event, and the phase it leaves follows the keys held at that moment.
  monitor.reset();
  EXPECT_EQ(monitor.phase(), P::idle);
  run({F(lCtrl | lOpt), F(0), F(lCtrl | lOpt)});  // a new tap locks, the second press finishes
  monitor.reset();
  EXPECT_EQ(monitor.phase(), P::awaitingRelease) << "the hotkey is held at that moment";
  EXPECT_EQ(events, (std::vector<E>{E::pressed, E::locked, E::pressed, E::locked, E::released}));
}

TEST_F(HotkeyMonitorTest, ReceiverMayResetFromInsideItsHandler) {
  monitor.onEvent = [this](E e) {
    events.push_back(e);
    // A reset from within the pressed handler drops the arming task, so no activation follows.
    if (e == E::pressed) monitor.reset();
  };
  run({F(lCtrl | lOpt), Wait(1s)});
  EXPECT_EQ(events, (std::vector<E>{E::pressed}));
  EXPECT_EQ(monitor.phase(), P::awaitingRelease);
}

TEST_F(HotkeyMonitorTest, StartStopAndTheTapLifecycle) {
  // A second start keeps the one tap. stop removes it and cancels the press, a second stop sends
  // nothing, and start then installs a fresh tap.
  EXPECT_TRUE(monitor.start());
  EXPECT_EQ(tap.startCount(), 1) << "start() twice installs one tap";
  run({F(lCtrl | lOpt)});
  monitor.stop();
  EXPECT_FALSE(tap.isRunning());
  EXPECT_EQ(events, (std::vector<E>{E::pressed, E::cancelled}));
  EXPECT_EQ(logLines.back(), "Cancelled: monitor stopped");
  EXPECT_EQ(monitor.phase(), P::idle);
  monitor.stop();  // no tap: only cancels
  EXPECT_EQ(events.size(), 2u);
  EXPECT_TRUE(monitor.start());
  EXPECT_EQ(tap.startCount(), 2);

  platform::ScriptedKeyboardTap refusing;
  refusing.setRefusesStart(true);
  HotkeyMonitor other(refusing, scheduler);
  EXPECT_FALSE(other.start());
}

TEST_F(HotkeyMonitorTest, DisabledTapIsReEnabledWithoutChangingThePhase) {
  run({F(lCtrl | lOpt)});
  // Disable notices are not swallowed. Each one re-enables the tap and logs its type without
  // touching the arming press.
  for (auto type : {KeyboardEventType::tapDisabledByTimeout, KeyboardEventType::tapDisabledByUserInput}) {
    EXPECT_FALSE(tap.deliver({type, 0, 0}));
  }
  EXPECT_EQ(tap.reenableCount(), 2);
  EXPECT_EQ(monitor.phase(), P::arming);
  EXPECT_EQ(logLines, (std::vector<std::string>{"Event tap disabled (type 4294967294); re-enabling",
                                                "Event tap disabled (type 4294967295); re-enabling"}));
}

TEST_F(HotkeyMonitorTest, StaleEscapeMarkSwallowsTheNextEscapeReleaseOnce) {
  // The swallowed escape press leaves a mark that stop, reset and start keep, so the first escape
  // release afterwards is swallowed and the second passes.
  run({F(lCtrl | lOpt), Down(kEsc)});
  monitor.stop();
  monitor.reset();
  ASSERT_TRUE(monitor.start());
  EXPECT_EQ(run({Up(kEsc), Up(kEsc)}), "S-");
}

TEST_F(HotkeyMonitorTest, ArmingTaskDoesNothingOnceTheMonitorIsGone) {
  platform::ScriptedKeyboardTap otherTap;
  auto other = std::make_unique<HotkeyMonitor>(otherTap, scheduler);
  int count = 0;
  other->onEvent = [&](E) { ++count; };
  ASSERT_TRUE(other->start());
  otherTap.deliver({KeyboardEventType::flagsChanged, lCtrl | lOpt, 0});
  // The monitor is destroyed with its arming task pending, so advancing the scheduler reports
  // nothing after the press.
  other.reset();
  scheduler.advance(1s);
  EXPECT_EQ(count, 1);
}

}  // namespace
}  // namespace parlune
