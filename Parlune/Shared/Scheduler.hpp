#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace parlune {

// Every timer of the application goes through a Scheduler, so that tests can run a
// 600-second limit in microseconds. Work runs on the thread that owns the scheduler
// (the main thread for the real one), never on a timer thread.
class Scheduler {
 public:
  using Clock = std::chrono::steady_clock;
  using Duration = std::chrono::nanoseconds;

  // One scheduled piece of work. Cancelling is idempotent and safe after the work ran;
  // a default-constructed handle refers to nothing.
  class Handle {
   public:
    Handle() = default;
    void cancel();
    // True while the work is still to run (a repeating task until it is cancelled).
    bool isPending() const;

    struct State {
      bool cancelled = false;
      bool done = false;
      std::function<void()> onCancel;  // lets the backend drop its own timer at once
    };
    explicit Handle(std::shared_ptr<State> state) : state_(std::move(state)) {}

   private:
    std::shared_ptr<State> state_;
  };

  virtual ~Scheduler() = default;

  // The monotonic time the scheduler measures delays against.
  virtual Clock::time_point now() const = 0;
  // Runs `work` once after `delay` (zero or less: at the next turn, never inside this call).
  virtual Handle schedule(Duration delay, std::function<void()> work) = 0;
  // Runs `work` every `interval` until the handle is cancelled.
  virtual Handle scheduleRepeating(Duration interval, std::function<void()> work) = 0;
};

// The real scheduler: QTimer (precise, on Qt's monotonic clock) on the thread that created
// it. Tasks still pending when it is destroyed never run.
class QtScheduler final : public Scheduler {
 public:
  QtScheduler();
  ~QtScheduler() override;
  QtScheduler(const QtScheduler&) = delete;
  QtScheduler& operator=(const QtScheduler&) = delete;

  Clock::time_point now() const override { return Clock::now(); }
  Handle schedule(Duration delay, std::function<void()> work) override;
  Handle scheduleRepeating(Duration interval, std::function<void()> work) override;

  // The process-wide scheduler of the main thread, created on first use (call it there).
  static QtScheduler& main();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace parlune
