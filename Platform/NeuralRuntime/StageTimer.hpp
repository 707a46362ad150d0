#pragma once

// Attribution of time inside one run, for benchmarks: with a sink installed, each StageScope
// reports how long it was open. Without one a scope costs a relaxed load and a branch, so the
// library's hot paths carry it unconditionally.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace platform {

// `copy` marks the copying of buffers (inputs, outputs, states) wherever it happens, model
// calls included: it overlays the other stages rather than splitting them.
enum class Stage { modelCall, melFrontEnd, copy };

// Called on the thread that closed the scope; must be thread-safe.
using StageSink = void (*)(Stage stage, int64_t nanoseconds);

namespace detail {
extern std::atomic<StageSink> stageSink;
extern thread_local int openStageScopes;
extern thread_local int openCopyScopes;
}  // namespace detail

// Installs `sink` (nullptr removes it). Scopes opened before the change report to the old one.
void setStageSink(StageSink sink);

// Times the enclosing block. A scope opened inside another of its kind on the same thread is not
// reported apart: its time is the outer one's, so the stages never count a nanosecond twice. A
// copy scope is reported even inside another stage, whose time still includes it.
class StageScope {
 public:
  explicit StageScope(Stage stage) : stage_(stage), sink_(detail::stageSink.load(std::memory_order_relaxed)) {
    if (sink_) {
      if (counter()++ > 0) {
        sink_ = nullptr;
        nested_ = true;
      } else {
        start_ = std::chrono::steady_clock::now();
      }
    }
  }
  ~StageScope() {
    if (sink_) {
      sink_(stage_, std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_).count());
      --counter();
    } else if (nested_) {
      --counter();
    }
  }
  StageScope(const StageScope&) = delete;
  StageScope& operator=(const StageScope&) = delete;

 private:
  int& counter() const { return stage_ == Stage::copy ? detail::openCopyScopes : detail::openStageScopes; }

  Stage stage_;
  StageSink sink_;
  bool nested_ = false;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace platform
