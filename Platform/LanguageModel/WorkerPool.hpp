#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::lm {

// A fixed set of threads for the data-parallel parts of a forward pass. `run` hands one task to
// every thread (the caller's included) and returns once all have finished it; tasks share out
// their work through an atomic counter (see parallelFor). Workers spin briefly between tasks,
// since a decode step hands out a few hundred of them, then sleep.
class WorkerPool {
 public:
  explicit WorkerPool(int threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  int size() const { return static_cast<int>(workers_.size()) + 1; }

  // task(thread index in [0, size())). Calls from several threads are served one at a time.
  void run(const std::function<void(int)>& task);

  // body(begin, end, thread) over [0, count) in chunks of `grain`, shared out dynamically.
  // Tasks and bodies must not throw.
  void parallelFor(std::size_t count, std::size_t grain,
                   const std::function<void(std::size_t, std::size_t, int)>& body);

 private:
  void workerLoop(int index);

  std::vector<std::thread> workers_;
  std::mutex runMutex_;
  const std::function<void(int)>* task_ = nullptr;
  std::atomic<std::uint32_t> generation_{0};
  std::atomic<int> pending_{0};
  std::atomic<bool> stopping_{false};
};

}  // namespace platform::lm
