#include "Platform/NeuralRuntime/StageTimer.hpp"

#include <time.h>

namespace platform {

namespace detail {
std::atomic<StageSink> stageSink{nullptr};
std::atomic<bool> stageThreadCpu{false};
thread_local int openStageScopes = 0;
thread_local int openCopyScopes = 0;
}  // namespace detail

void setStageSink(StageSink sink, bool threadCpu) {
  detail::stageThreadCpu.store(threadCpu, std::memory_order_relaxed);
  detail::stageSink.store(sink, std::memory_order_relaxed);
}

int64_t threadCpuNanos() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The wall clock brackets the CPU clock on both sides, so most of the reading's cost (a system
// call) is inside the scope's wall time; benchmarks time empty scopes to take it out again.
void StageScope::open() {
  if (counter()++ > 0) {
    sink_ = nullptr;
    nested_ = true;
    return;
  }
  wallStart_ = std::chrono::steady_clock::now();
  if (detail::stageThreadCpu.load(std::memory_order_relaxed)) cpuStart_ = threadCpuNanos();
}

void StageScope::close() {
  const int64_t cpu = cpuStart_ < 0 ? 0 : threadCpuNanos() - cpuStart_;
  const auto wall = std::chrono::steady_clock::now() - wallStart_;
  sink_(stage_, StageTime{std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count(), cpu});
  --counter();
}

}  // namespace platform
