#pragma once

// Attribution of time inside one run, for benchmarks: with a sink installed, each StageScope
// reports how long it was open, as wall time and as CPU time of the thread that opened it.
// Without one a scope costs a relaxed load and a branch, so the library's hot paths carry it
// unconditionally.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace platform {

// `copy` marks the copying of buffers (inputs, outputs, states) wherever it happens, model
// calls included: it overlays the other stages rather than splitting them.
enum class Stage { modelCall, melFrontEnd, copy };

struct StageTime {
  int64_t wallNanos = 0;
  // The opening thread's CPU time only: work a scope hands to other threads (a runtime's
  // worker pool) is in its wall time, not here.
  int64_t cpuNanos = 0;
};

// Called on the thread that closed the scope; must be thread-safe.
using StageSink = void (*)(Stage stage, StageTime time);

// CPU time the calling thread has used so far.
int64_t threadCpuNanos();

namespace detail {
extern std::atomic<StageSink> stageSink;
extern std::atomic<bool> stageThreadCpu;
extern thread_local int openStageScopes;
extern thread_local int openCopyScopes;
}  // namespace detail

// Installs `sink` (nullptr removes it). Scopes opened before the change report to the old one.
// With `threadCpu` the scopes also read the thread's CPU clock, a system call at each end;
// without it `cpuNanos` is 0.
void setStageSink(StageSink sink, bool threadCpu = false);

// Times the enclosing block. A scope opened inside another of its kind on the same thread is not
// reported apart: its time is the outer one's, so the stages never count a nanosecond twice. A
// copy scope is reported even inside another stage, whose time still includes it.
class StageScope {
 public:
  explicit StageScope(Stage stage) : stage_(stage), sink_(detail::stageSink.load(std::memory_order_relaxed)) {
    if (sink_) open();
  }
  ~StageScope() {
    if (sink_) {
      close();
    } else if (nested_) {
      --counter();
    }
  }
  StageScope(const StageScope&) = delete;
  StageScope& operator=(const StageScope&) = delete;

 private:
  int& counter() const { return stage_ == Stage::copy ? detail::openCopyScopes : detail::openStageScopes; }
  // Out of line: the hot paths inline only the load and the branch.
  void open();
  void close();

  Stage stage_;
  StageSink sink_;
  bool nested_ = false;
  std::chrono::steady_clock::time_point wallStart_;
  int64_t cpuStart_ = -1;  // -1: the CPU clock is not read
};

}  // namespace platform
