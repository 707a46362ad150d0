#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <vector>

#include "Platform/LanguageModel/DecoderConfig.hpp"
#include "Platform/LanguageModel/LinearWeight.hpp"
#include "Platform/LanguageModel/MatVecKernels.hpp"
#include "Platform/LanguageModel/ScratchCache.hpp"
#include "Platform/LanguageModel/WeightSet.hpp"
#include "Platform/LanguageModel/WorkerPool.hpp"

namespace platform::lm {

struct DecoderLayer {
  const float* inputNorm = nullptr;
  const float* postAttentionNorm = nullptr;
  const float* qNorm = nullptr;  // per-head RMSNorm, when the model has it
  const float* kNorm = nullptr;
  LinearWeight q, k, v, o;
  LinearWeight gate, up, down;
};

// The pre-norm decoder: per layer RMSNorm → attention (rotary positions, grouped key-value heads)
// → residual → RMSNorm → gated SiLU MLP → residual; then the final norm and the output head.
// Immutable once loaded; weights stay in the mapped files.
class DecoderModel {
 public:
  // Throws LanguageModelError naming the file and tensor at fault.
  static std::shared_ptr<const DecoderModel> load(const std::filesystem::path& folder, std::stop_token stop = {});

  const DecoderConfig& config() const { return config_; }
  const std::vector<DecoderLayer>& layers() const { return layers_; }
  const LinearWeight& embedding() const { return embedding_; }
  const LinearWeight& head() const { return head_; }
  const float* finalNorm() const { return finalNorm_; }
  // Weight bytes one decode step reads.
  std::uint64_t bytesPerToken() const;

 private:
  class Builder;
  DecoderConfig config_;
  std::shared_ptr<WeightSet> weights_;
  std::deque<std::vector<float>> ownedFloats_;
  std::deque<std::vector<std::uint32_t>> ownedWords_;
  std::vector<DecoderLayer> layers_;
  LinearWeight embedding_, head_;
  const float* finalNorm_ = nullptr;
};

// One generation's working state: the key-value cache for `capacity` positions and the scratch
// of a forward pass of up to `maxStep` tokens, both taken from the scratch cache once. Steps of
// fewer than 8 tokens (decode) are bound by memory and run on at most `decodeThreads` of the
// pool (0: all of it), prefill on all of it.
class DecoderSession {
 public:
  DecoderSession(const DecoderModel& model, int capacity, int maxStep, ScratchCache& cache, WorkerPool& pool,
                 KernelLevel level, int decodeThreads = 0);

  // Runs `count` tokens (at most maxStep) at the next positions; writes the logits of the last
  // one (vocab_size floats) when `logits` is not null.
  void forward(const int* tokens, int count, float* logits);
  int position() const { return position_; }
  int capacity() const { return capacity_; }

 private:
  void linear(const LinearWeight& w, const float* x, int count, float* y);
  void matVecMany(std::initializer_list<std::pair<const LinearWeight*, float*>> jobs, const float* x);
  void attention(int layer, int count);

  const DecoderModel& model_;
  const DecoderConfig& c_;
  WorkerPool& pool_;
  KernelLevel level_;
  int capacity_;
  int maxStep_;
  int decodeThreads_;
  int position_ = 0;
  ScratchCache::Block kvBlock_, workBlock_, tileBlock_;
  float *keys_ = nullptr, *values_ = nullptr;
  float *h_ = nullptr, *xn_ = nullptr, *q_ = nullptr, *k_ = nullptr, *v_ = nullptr, *attn_ = nullptr, *tmp_ = nullptr;
  float *gate_ = nullptr, *up_ = nullptr, *scores_ = nullptr, *rope_ = nullptr;
  std::size_t tileFloats_ = 0;
  MatVecInput input_;
  struct Chunk {
    const LinearWeight* w;
    float* y;
    int r0, r1;
  };
  std::vector<Chunk> chunks_;
};

}  // namespace platform::lm
