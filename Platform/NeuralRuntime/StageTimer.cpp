#include "Platform/NeuralRuntime/StageTimer.hpp"

namespace platform {

namespace detail {
std::atomic<StageSink> stageSink{nullptr};
thread_local int openStageScopes = 0;
thread_local int openCopyScopes = 0;
}  // namespace detail

void setStageSink(StageSink sink) { detail::stageSink.store(sink, std::memory_order_relaxed); }

}  // namespace platform
