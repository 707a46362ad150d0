/*
 * Keeps the pending tasks in a map ordered by due time and then by a rising sequence number, so
 * that advance() takes the earliest entry each turn and ties run in the order scheduled. Each task
 * shares a Handle::State with its handle; cancelling sets a flag, and the entry is skipped when it
 * comes up.
 */
#include "Parlune/Shared/ManualScheduler.hpp"

#include <algorithm>

namespace parlune {

// Starts at an arbitrary fixed point, so tests never depend on the real clock.
ManualScheduler::ManualScheduler() : now_(Clock::time_point(std::chrono::hours(1))) {}

Scheduler::Handle ManualScheduler::add(Clock::time_point due, Duration interval, std::function<void()> work) {
  auto state = std::make_shared<Handle::State>();
  tasks_.emplace(std::make_tuple(due, sequence_++), Task{state, std::move(work), interval});
  return Handle(state);
}

Scheduler::Handle ManualScheduler::schedule(Duration delay, std::function<void()> work) {
  return add(now_ + std::max(delay, Duration::zero()), Duration::zero(), std::move(work));
}

Scheduler::Handle ManualScheduler::scheduleRepeating(Duration interval, std::function<void()> work) {
  // With at least 1 ms, a repeating task cannot fall due at the same time again inside one
  // advance.
  interval = std::max(interval, Duration(std::chrono::milliseconds(1)));
  return add(now_ + interval, interval, std::move(work));
}

void ManualScheduler::advance(Duration by) {
  const Clock::time_point target = now_ + std::max(by, Duration::zero());
  while (!tasks_.empty()) {
    auto it = tasks_.begin();
    const auto due = std::get<0>(it->first);
    if (due > target) break;
    // The task is taken out of the map before it runs, so work that schedules more tasks does not
    // touch the entry in use.
    Task task = std::move(it->second);
    tasks_.erase(it);
    if (task.state->cancelled) continue;
    now_ = std::max(now_, due);
    if (task.interval == Duration::zero()) {
      task.state->done = true;
      task.work();
    } else {
      auto work = task.work;
      // The task is put back before its work runs, so cancelling it inside the work flags the new
      // entry. For example, an interval of 10 ms that fell due at 10 ms is next due at 20 ms.
      tasks_.emplace(std::make_tuple(due + task.interval, sequence_++), std::move(task));
      work();
    }
  }
  // The clock ends at the target even when nothing was due.
  now_ = target;
}

size_t ManualScheduler::pendingCount() const {
  return static_cast<size_t>(std::count_if(tasks_.begin(), tasks_.end(),
                                           [](const auto& entry) { return !entry.second.state->cancelled; }));
}

}  // namespace parlune
