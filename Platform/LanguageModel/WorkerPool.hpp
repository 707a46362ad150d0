#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::lm {

// A fixed set of threads for the data-parallel parts of a forward pass. `run` hands one task to
// every thread (the caller's included) and returns once all have finished it. parallelFor
// shares its chunks out through an atomic counter and waits only for the threads that joined
// in: on a busy machine a worker that is not scheduled in time is not waited for, its chunks
// go to the others. Each worker is woken through a word of its own, so a parallelFor over part
// of the pool leaves the other workers asleep. Workers spin briefly between tasks, since a
// decode step hands out a few hundred of them, then sleep.
class WorkerPool {
 public:
  explicit WorkerPool(int threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  int size() const { return static_cast<int>(workers_.size()) + 1; }

  // task(thread index in [0, size())). Calls from several threads are served one at a time.
  void run(const std::function<void(int)>& task);

  // body(begin, end, thread) over [0, count) in chunks of `grain`, shared out dynamically among
  // at most `width` threads (the caller's included; 0 or more than size(): all of them).
  // Tasks and bodies must not throw.
  void parallelFor(std::size_t count, std::size_t grain,
                   const std::function<void(std::size_t, std::size_t, int)>& body, int width = 0);

 private:
  struct alignas(64) Wake {
    // Bit 0: every worker must run the task; the rest counts the tasks handed out.
    std::atomic<std::uint32_t> generation{0};
  };

  void workerLoop(int index);
  // Publishes `task` to the first `workers` workers: every one must run it, or (parallelFor)
  // those that come.
  void publish(const std::function<void(int)>& task, bool everyone, std::size_t workers);
  bool join(std::uint32_t generation);
  void leave();

  std::vector<std::thread> workers_;
  std::unique_ptr<Wake[]> wake_;
  std::mutex runMutex_;
  const std::function<void(int)>* task_ = nullptr;
  std::uint32_t generation_ = 0;  // the last one handed out, under runMutex_
  std::atomic<int> pending_{0};
  // The open parallelFor: its generation (high half), whether it is closed to newcomers (bit
  // 31) and how many workers are in it (the low bits).
  std::atomic<std::uint64_t> joined_{0};
  std::atomic<bool> stopping_{false};
};

}  // namespace platform::lm
