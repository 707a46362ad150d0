#pragma once

#include <cstddef>
#include <memory>

#include "Platform/LanguageModel/LanguageModelRuntime.hpp"

namespace platform {

namespace lm {
class ScratchCache;
class WorkerPool;
}  // namespace lm

enum class LanguageModelKernels { automatic, scalar, avx2, avx512 };

struct CpuLanguageModelRuntimeOptions {
  int threads = 0;  // 0: one per processor this process may run on
  // Threads of the pool that decode (0: half of them, at least one). Decode is bound by memory,
  // which a few cores already saturate; the cores left free keep it from waiting on threads
  // the scheduler holds back for the machine's other work (a dictation machine is never idle).
  int decodeThreads = 0;
  // The widest kernels to use; the processor may support fewer.
  LanguageModelKernels kernels = LanguageModelKernels::automatic;
};

// The runtime on the processor: weights stay in read-only mappings of the files, decode runs
// fused dequantizing matrix–vector kernels over a fixed pool of threads, prefill runs dequantized
// tiles through OpenBLAS inside those threads (so it sets OpenBLAS to one thread of its own).
// Nothing is locked into memory.
class CpuLanguageModelRuntime : public LanguageModelRuntime {
 public:
  explicit CpuLanguageModelRuntime(CpuLanguageModelRuntimeOptions options = {});
  ~CpuLanguageModelRuntime() override;

  std::shared_ptr<ModelContainer> loadModel(const std::filesystem::path& folder,
                                            LanguageModelTokenizerLoader& tokenizerLoader,
                                            std::stop_token stop = {}) override;
  void setCacheLimit(std::size_t bytes) override;

  std::size_t cacheLimit() const;
  std::size_t cachedBytes() const;  // freed scratch kept for reuse
  int threadCount() const;
  int decodeThreadCount() const;
  LanguageModelKernels kernels() const;  // the kernels in use

 private:
  std::shared_ptr<lm::ScratchCache> cache_;
  std::shared_ptr<lm::WorkerPool> pool_;
  int decodeThreads_ = 1;
  LanguageModelKernels kernels_;
};

}  // namespace platform
