#include "Platform/LanguageModel/WorkerPool.hpp"

#include <algorithm>
#include <chrono>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define LM_PAUSE() _mm_pause()
#else
#define LM_PAUSE() std::this_thread::yield()
#endif

namespace platform::lm {

namespace {

// Spins until `done()` or about `micros` have passed; true when done.
template <typename Done>
bool spinFor(Done done, int micros) {
  auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(micros);
  for (;;) {
    for (int i = 0; i < 32; ++i) {
      if (done()) return true;
      LM_PAUSE();
    }
    if (std::chrono::steady_clock::now() >= until) return done();
  }
}

// Workers spin across the serial bits of a decode step; the caller spins only briefly for the
// workers still in a job: a straggler has usually lost its processor, and a spinning caller
// would keep it off one.
constexpr int kWorkerSpinMicros = 100;
constexpr int kCallerSpinMicros = 50;

}  // namespace

WorkerPool::WorkerPool(int threads) {
  threads = std::max(1, threads);
  wake_ = std::make_unique<Wake[]>(static_cast<std::size_t>(threads));
  workers_.reserve(threads - 1);
  for (int i = 1; i < threads; ++i) workers_.emplace_back([this, i] { workerLoop(i); });
}

WorkerPool::~WorkerPool() {
  stopping_.store(true);
  for (std::size_t i = 1; i <= workers_.size(); ++i) {
    wake_[i].generation.fetch_add(2);
    wake_[i].generation.notify_one();
  }
  for (auto& t : workers_) t.join();
}

namespace {
constexpr std::uint64_t kClosed = std::uint64_t{1} << 31;
constexpr std::uint64_t kCountMask = kClosed - 1;
}  // namespace

bool WorkerPool::join(std::uint32_t generation) {
  std::uint64_t v = joined_.load(std::memory_order_acquire);
  for (;;) {
    if ((v >> 32) != generation || (v & kClosed)) return false;
    if (joined_.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel, std::memory_order_acquire)) return true;
  }
}

void WorkerPool::leave() {
  const std::uint64_t v = joined_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if ((v & kCountMask) == 0 && (v & kClosed)) joined_.notify_all();
}

void WorkerPool::workerLoop(int index) {
  std::atomic<std::uint32_t>& generation = wake_[static_cast<std::size_t>(index)].generation;
  std::uint32_t seen = 0;
  for (;;) {
    std::uint32_t g = seen;
    spinFor([&] { return (g = generation.load(std::memory_order_acquire)) != seen; }, kWorkerSpinMicros);
    while (g == seen) {
      generation.wait(seen, std::memory_order_acquire);
      g = generation.load(std::memory_order_acquire);
    }
    seen = g;
    if (stopping_.load()) return;
    if (g & 1) {
      // The caller waits for every worker: nothing newer is published before this one is done.
      (*task_)(index);
      if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) pending_.notify_one();
    } else if (join(g)) {
      // Joined before the caller closed it: the caller waits for this worker, task_ holds.
      (*task_)(index);
      leave();
    }
  }
}

void WorkerPool::publish(const std::function<void(int)>& task, bool everyone, std::size_t workers) {
  task_ = &task;
  const std::uint32_t g = generation_ = (generation_ + 2) & ~1u;
  if (everyone) {
    pending_.store(static_cast<int>(workers), std::memory_order_relaxed);
  } else {
    joined_.store(static_cast<std::uint64_t>(g) << 32, std::memory_order_relaxed);
  }
  for (std::size_t i = 1; i <= workers; ++i) {
    wake_[i].generation.store(everyone ? g | 1 : g, std::memory_order_release);
    wake_[i].generation.notify_one();
  }
}

void WorkerPool::run(const std::function<void(int)>& task) {
  std::lock_guard lock(runMutex_);
  if (workers_.empty()) {
    task(0);
    return;
  }
  publish(task, true, workers_.size());
  task(0);
  int left = 1;
  spinFor([&] { return (left = pending_.load(std::memory_order_acquire)) == 0; }, kCallerSpinMicros);
  while (left != 0) {
    pending_.wait(left, std::memory_order_acquire);
    left = pending_.load(std::memory_order_acquire);
  }
  task_ = nullptr;
}

void WorkerPool::parallelFor(std::size_t count, std::size_t grain,
                             const std::function<void(std::size_t, std::size_t, int)>& body, int width) {
  if (count == 0) return;
  grain = std::max<std::size_t>(1, grain);
  const std::size_t helpers = width > 0 ? std::min(workers_.size(), static_cast<std::size_t>(width - 1)) : workers_.size();
  if (count <= grain || helpers == 0) {
    body(0, count, 0);
    return;
  }
  std::lock_guard lock(runMutex_);
  std::atomic<std::size_t> next{0};
  const std::function<void(int)> task = [&](int thread) {
    for (;;) {
      std::size_t begin = next.fetch_add(grain, std::memory_order_relaxed);
      if (begin >= count) return;
      body(begin, std::min(count, begin + grain), thread);
    }
  };
  publish(task, false, helpers);
  task(0);
  // Every chunk is taken: close the job, then wait for the workers that are still in it.
  std::uint64_t v = joined_.fetch_or(kClosed, std::memory_order_acq_rel) | kClosed;
  spinFor([&] { return ((v = joined_.load(std::memory_order_acquire)) & kCountMask) == 0; }, kCallerSpinMicros);
  while ((v & kCountMask) != 0) {
    joined_.wait(v, std::memory_order_acquire);
    v = joined_.load(std::memory_order_acquire);
  }
  task_ = nullptr;
}

}  // namespace platform::lm
