#pragma once

#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <utility>

namespace sonalith {

// Calls to a caller's callbacks that a manager makes while it holds its own locks: queued there
// and run once the locks are released, so a callback may call back into the manager (any of its
// setters) without a deadlock. Calls run one at a time, in the order they were queued.
class DeferredCalls {
 public:
  void add(std::function<void()> call) {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(call));
  }

  // Runs what is queued, and what those calls queue. A call that throws ends the run; the calls
  // after it stay queued for the next run.
  void run() {
    std::lock_guard running(running_);
    for (;;) {
      std::function<void()> call;
      {
        std::lock_guard lock(mutex_);
        if (pending_.empty()) return;
        call = std::move(pending_.front());
        pending_.pop_front();
      }
      call();
    }
  }

  // Runs the queue with `lock` released, at a point where the caller's state is whole (between
  // two chunks), and takes the lock again, also when a call throws.
  template <class Lock>
  void runUnlocked(Lock& lock) {
    lock.unlock();
    struct Relock {
      Lock& lock;
      ~Relock() { lock.lock(); }
    } relock{lock};
    run();
  }

  // Runs the queue when it ends: declared before a call's locks, it runs after they are released.
  // When the call itself fails, its failure is what propagates.
  class Scope {
   public:
    explicit Scope(DeferredCalls& calls) : calls_(calls), unwinding_(std::uncaught_exceptions()) {}
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope() noexcept(false) {
      if (std::uncaught_exceptions() == unwinding_) {
        calls_.run();
        return;
      }
      try {
        calls_.run();
      } catch (...) {
      }
    }

   private:
    DeferredCalls& calls_;
    int unwinding_;
  };

 private:
  std::mutex mutex_;
  // Held while calls run, so that two threads finishing calls at once keep their order; a
  // callback that starts another call on its thread may run the queue again.
  std::recursive_mutex running_;
  std::deque<std::function<void()>> pending_;
};

}  // namespace sonalith
