/*
 * Checks both Scheduler implementations: ManualScheduler, whose clock moves only through advance,
 * and QtScheduler, which fires from the Qt event loop. Work runs in due-time order, ties in the
 * order they were scheduled. A Handle reports whether its work is still pending and can be
 * cancelled at any time, even when it is empty or its work has finished. Repeating work stops once
 * its own body cancels its handle.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <string>
#include <vector>

#include "Parlune/Shared/ManualScheduler.hpp"
#include "Parlune/Shared/Scheduler.hpp"
#include "tests/support/EventLoop.hpp"

namespace parlune {
namespace {

using namespace std::chrono_literals;
using testing::processEventsUntil;

TEST(ManualScheduler, RunsDueWorkInTimeOrderOnlyWhenAdvanced) {
  ManualScheduler s;
  std::vector<std::string> ran;
  const auto start = s.now();
  s.schedule(300ms, [&] { ran.push_back("c"); });
  s.schedule(100ms, [&] { ran.push_back("a"); });
  // Due at the same time as a; it runs after a because it was scheduled later.
  s.schedule(100ms, [&] { ran.push_back("b"); });
  auto cancelled = s.schedule(200ms, [&] { ran.push_back("x"); });
  cancelled.cancel();
  EXPECT_FALSE(cancelled.isPending());
  EXPECT_EQ(s.pendingCount(), 3u);

  s.advance(99ms);
  EXPECT_TRUE(ran.empty());
  // The clock reaches exactly 100ms, so both 100ms jobs run; c waits for the next advance.
  s.advance(1ms);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
  s.advance(1s);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));
  // advance adds to the clock: 99 + 1 + 1000 = 1100ms.
  EXPECT_EQ(s.now() - start, 1100ms);
}

TEST(ManualScheduler, WorkSeesItsOwnDueTimeAndCanScheduleMore) {
  ManualScheduler s;
  const auto start = s.now();
  std::vector<Scheduler::Duration> at;
  s.schedule(250ms, [&] {
    at.push_back(s.now() - start);
    s.schedule(250ms, [&] { at.push_back(s.now() - start); });
  });
  // One large advance also runs the nested job, at 250 + 250 = 500ms, since now() reports each
  // job's own due time.
  s.advance(600s);
  EXPECT_EQ(at, (std::vector<Scheduler::Duration>{250ms, 500ms}));
}

TEST(ManualScheduler, RepeatingRunsUntilCancelled) {
  ManualScheduler s;
  int count = 0;
  Scheduler::Handle h = s.scheduleRepeating(1s, [&] {
    // h is assigned before the first tick runs, so the job can cancel itself on its third run.
    if (++count == 3) h.cancel();
  });
  s.advance(10s);
  EXPECT_EQ(count, 3);
  EXPECT_FALSE(h.isPending());
  EXPECT_EQ(s.pendingCount(), 0u);
}

TEST(ManualScheduler, HandleOfFinishedWorkIsNotPending) {
  ManualScheduler s;
  auto h = s.schedule(0ms, [] {});
  EXPECT_TRUE(h.isPending());
  s.runDue();
  EXPECT_FALSE(h.isPending());
  h.cancel();  // harmless
  Scheduler::Handle empty;
  EXPECT_FALSE(empty.isPending());
  empty.cancel();
}

TEST(QtScheduler, FiresOnTheEventLoopAfterTheDelayAndHonoursCancel) {
  int argc = 0;
  QCoreApplication app(argc, nullptr);
  QtScheduler s;
  bool fired = false;
  bool cancelledFired = false;
  const auto start = s.now();
  Scheduler::Clock::time_point firedAt{};
  auto cancelled = s.schedule(1ms, [&] { cancelledFired = true; });
  cancelled.cancel();
  auto h = s.schedule(20ms, [&] {
    fired = true;
    firedAt = s.now();
  });
  EXPECT_FALSE(fired) << "work never runs inside schedule()";
  ASSERT_TRUE(processEventsUntil([&] { return fired; }));
  EXPECT_GE(firedAt - start, 20ms);
  EXPECT_FALSE(h.isPending());
  EXPECT_FALSE(cancelledFired);

  int ticks = 0;
  Scheduler::Handle rep = s.scheduleRepeating(1ms, [&] {
    if (++ticks == 3) rep.cancel();
  });
  ASSERT_TRUE(processEventsUntil([&] { return ticks >= 3; }));
  // One more pass shows that no fourth tick follows the cancel.
  QCoreApplication::processEvents();
  EXPECT_EQ(ticks, 3);
}

TEST(QtScheduler, PendingWorkDiesWithTheScheduler) {
  int argc = 0;
  QCoreApplication app(argc, nullptr);
  bool fired = false;
  Scheduler::Handle h;
  {
    QtScheduler s;
    // The scheduler is destroyed before the loop runs, so its zero-delay work never fires.
    h = s.schedule(0ms, [&] { fired = true; });
  }
  bool later = false;
  QtScheduler other;
  other.schedule(5ms, [&] { later = true; });
  ASSERT_TRUE(processEventsUntil([&] { return later; }));
  EXPECT_FALSE(fired);
  h.cancel();  // its timer is gone; cancelling must still be safe
}

}  // namespace
}  // namespace parlune
