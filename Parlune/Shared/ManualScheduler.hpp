#pragma once

#include <cstdint>
#include <map>
#include <tuple>

#include "Parlune/Shared/Scheduler.hpp"

namespace parlune {

// The test scheduler: time stands still until the test advances it by hand, and due work
// runs inside advance() in time order (ties in the order scheduled). No threads, no sleeps.
class ManualScheduler final : public Scheduler {
 public:
  ManualScheduler();

  Clock::time_point now() const override { return now_; }
  Handle schedule(Duration delay, std::function<void()> work) override;
  Handle scheduleRepeating(Duration interval, std::function<void()> work) override;

  // Moves the clock forward by `by`, running every task that falls due on the way (work
  // scheduled from inside a task runs too when it falls within the same advance).
  void advance(Duration by);
  // Runs what is due now without moving the clock (zero-delay work).
  void runDue() { advance(Duration::zero()); }
  // Tasks still waiting to run.
  size_t pendingCount() const;

 private:
  struct Task {
    std::shared_ptr<Handle::State> state;
    std::function<void()> work;
    Duration interval{};  // zero for a one-shot task
  };
  Handle add(Clock::time_point due, Duration interval, std::function<void()> work);

  Clock::time_point now_;
  uint64_t sequence_ = 0;
  std::map<std::tuple<Clock::time_point, uint64_t>, Task> tasks_;
};

}  // namespace parlune
