/*
 * Drives a HUDModel and checks what HUDPresenter derives from it: the row's icon, colour,
 * waveform, text and tag, and the hands-free elapsed clock. PresenterRig gives the presenter a
 * wall clock computed from the manual scheduler, so one `advance` moves both its timers and the
 * time the clock reads. Each test sets model state, then reads the presenter's accessors, counts
 * `rowChanged` signals or counts the scheduler's pending ticks.
 */
#include "Parlune/HUD/HUDPresenter.hpp"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "Parlune/Shared/ManualScheduler.hpp"

namespace parlune {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;
using PK = HUDModel::Phase::Kind;

// A model and its presenter on a wall clock that moves with the manual scheduler.
struct PresenterRig {
  ManualScheduler scheduler;
  const Scheduler::Clock::time_point start = scheduler.now();
  // A fixed wall start, so the elapsed text depends only on how far the scheduler has advanced.
  const system_clock::time_point wallStart = system_clock::time_point(std::chrono::seconds(1700000000));
  HUDModel model;
  // Declared after the scheduler, `start`, `wallStart` and the model it uses, since members are
  // built in declaration order.
  HUDPresenter presenter{model, scheduler, [this] {
                           return wallStart + std::chrono::duration_cast<system_clock::duration>(scheduler.now() - start);
                         }};
  // The same formula as the presenter's clock, so a test can place `handsFreeSince` relative to
  // the time the presenter reads.
  system_clock::time_point wallNow() const {
    return wallStart + std::chrono::duration_cast<system_clock::duration>(scheduler.now() - start);
  }
  // Hands-free and its start are set before the phase, so the listening phase arrives already
  // hands-free.
  void handsFreeListening(system_clock::time_point since) {
    model.setHandsFree(true);
    model.setHandsFreeSince(since);
    model.setPhase({PK::listening, ""});
  }
};

TEST(HUDPresenterRow, FollowsThePhase) {
  struct Case {
    const char* name;
    HUDModel::Phase phase;
    bool handsFree;
    bool since;
    bool tag;
    QString icon, color;
    bool waveform, active;
    QString text;
    bool elapsed, showsTag;
  };
  const QString none;
  // Fields in order: name, phase, hands-free, start set, tag set, then the expected icon, colour,
  // waveform, active, text, elapsed and tag. The elapsed clock shows only when hands-free, with a
  // start, and listening; a set tag shows only while listening or waiting for audio.
  const std::vector<Case> cases = {
      {"new model", {PK::waitingForAudio, ""}, false, false, false, "mic", "secondary", true, false, none, false, false},
      {"listening", {PK::listening, ""}, false, false, true, "mic.fill", "red", true, true, none, false, true},
      {"hands-free listening", {PK::listening, ""}, true, true, true, "lock.fill", "red", true, true, none, true, true},
      {"hands-free without a start", {PK::listening, ""}, true, false, false, "lock.fill", "red", true, true, none,
       false, false},
      {"hands-free still waiting", {PK::waitingForAudio, ""}, true, true, true, "mic", "secondary", true, false, none,
       false, true},
      {"processing hides the tag", {PK::processing, "Transcribing…"}, true, true, true, "", "primary", false, false,
       "Transcribing…", false, false},
      {"message", {PK::message, "No speech detected"}, false, false, true, "exclamationmark.triangle.fill", "yellow",
       false, false, "No speech detected", false, false},
      {"info", {PK::info, "Copied"}, false, false, false, "doc.on.clipboard", "secondary", false, false, "Copied",
       false, false},
      {"success", {PK::success, "Ready"}, false, false, false, "checkmark.circle.fill", "green", false, false, "Ready",
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PresenterRig rig;
    rig.model.setHandsFree(c.handsFree);
    // A start of now, so any shown clock begins at 0:00.
    if (c.since) rig.model.setHandsFreeSince(rig.wallNow());
    if (c.tag) rig.model.setTag("Raw");
    rig.model.setPhase(c.phase);
    const HUDPresenter& p = rig.presenter;
    EXPECT_EQ(p.icon(), c.icon);
    EXPECT_EQ(p.iconColor(), c.color);
    EXPECT_EQ(p.busy(), c.phase.kind == PK::processing);
    EXPECT_EQ(p.showsWaveform(), c.waveform);
    EXPECT_EQ(p.waveformActive(), c.active);
    EXPECT_EQ(p.text(), c.text);
    EXPECT_EQ(p.showsElapsed(), c.elapsed);
    EXPECT_EQ(p.showsTag(), c.showsTag);
  }
}

TEST(HUDPresenterRow, TagReturnsWithARecordingPhaseAndEqualPhasesSignalNothing) {
  PresenterRig rig;
  rig.model.setTag("Raw");
  rig.model.setPhase({PK::listening, ""});
  ASSERT_TRUE(rig.presenter.showsTag());
  QSignalSpy row(&rig.presenter, &HUDPresenter::rowChanged);
  // The only row change this test expects: listening to a message.
  rig.model.setPhase({PK::message, "Dictation failed"});
  EXPECT_FALSE(rig.presenter.showsTag());
  rig.model.setPhase({PK::message, "Dictation failed"});
  rig.model.push(0.5f);
  rig.model.setNotice("hint");
  EXPECT_EQ(row.count(), 1) << "an equal phase, a level or a notice leaves the row alone";
  rig.model.setPhase({PK::listening, ""});
  EXPECT_TRUE(rig.presenter.showsTag());
}

TEST(HUDPresenterClock, FormatsWholeSecondsNeverBelowZero) {
  const auto since = system_clock::time_point(std::chrono::seconds(1700000000));
  struct Case {
    system_clock::duration after;
    const char* text;
  } cases[] = {{0s, "0:00"},   {999ms, "0:00"}, {7s, "0:07"},     {59999ms, "0:59"},
               {90s, "1:30"},  {4502s, "75:02"}, {-5s, "0:00"},   {-500ms, "0:00"}};
  for (const auto& c : cases)
    EXPECT_EQ(HUDPresenter::elapsed(since, since + c.after), QString::fromLatin1(c.text))
        << std::chrono::duration_cast<std::chrono::milliseconds>(c.after).count();
}

TEST(HUDPresenterClock, TicksOnTheWholeSecondsFromTheStart) {
  PresenterRig rig;
  // The start lies 400ms back, so the first tick is due 600ms later: after 599ms 999ms have passed
  // ("0:00"), after one more 1000ms ("0:01"), and 59s more make 60s ("1:00").
  rig.handsFreeListening(rig.wallNow() - 400ms);
  EXPECT_EQ(rig.presenter.elapsedText(), "0:00");
  rig.scheduler.advance(599ms);
  EXPECT_EQ(rig.presenter.elapsedText(), "0:00");
  rig.scheduler.advance(1ms);
  EXPECT_EQ(rig.presenter.elapsedText(), "0:01") << "one second after the start, not after the clock appeared";
  rig.scheduler.advance(59s);
  EXPECT_EQ(rig.presenter.elapsedText(), "1:00");
  // Only the next tick is pending at a time.
  EXPECT_EQ(rig.scheduler.pendingCount(), 1u);

  rig.model.setPhase({PK::processing, "Transcribing…"});
  EXPECT_FALSE(rig.presenter.showsElapsed());
  EXPECT_EQ(rig.scheduler.pendingCount(), 0u) << "the clock stops with the row that shows it";
}

TEST(HUDPresenterClock, AStartInTheFutureReadsZeroUntilItComes) {
  PresenterRig rig;
  // The start lies 2500ms ahead: after 3499ms only 999ms have passed since it, after 3500ms a
  // whole second.
  rig.handsFreeListening(rig.wallNow() + 2500ms);
  EXPECT_EQ(rig.presenter.elapsedText(), "0:00");
  rig.scheduler.advance(3499ms);
  EXPECT_EQ(rig.presenter.elapsedText(), "0:00");
  rig.scheduler.advance(1ms);
  EXPECT_EQ(rig.presenter.elapsedText(), "0:01");
}

}  // namespace
}  // namespace parlune
