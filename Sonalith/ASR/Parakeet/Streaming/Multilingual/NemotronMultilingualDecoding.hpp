#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Sonalith/ASR/Parakeet/Streaming/Multilingual/StreamingNemotronMultilingualAsrManager.hpp"

namespace sonalith {

// The running decoder state of one chunk: the manager takes it over only when the whole chunk
// succeeded.
struct StreamingNemotronMultilingualAsrManager::ChunkWork {
  platform::MultiArray h, c;
  int32_t token = 0;
  int64_t frameBase = 0;  // absolute frame of the chunk's first frame
  std::vector<int64_t> newTokens;
  std::vector<TokenTiming> timings;
  std::optional<std::string> language;  // the first tag of the chunk
  std::optional<NemotronVocabularyBias> bias;  // a copy whose match state follows this chunk
};

// What the decoders read of one chunk: views of the chunk's own snapshot, which outlives them.
struct StreamingNemotronMultilingualAsrManager::DecodeContext {
  const Models& models;
  const PredictionOptionsSet& options;
  const std::shared_ptr<const NemotronMultilingualTokenizer>& tokenizer;
  const NemotronMultilingualStreamingConfig& config;
  const platform::MultiArray& encoded;
  const std::optional<platform::MultiArray>& encoderProj;
  int64_t frames = 0;
  int64_t windowLength = 8;  // K of speculative decoding
  bool biasPrefersLogits = false;  // a bias is set and a logits path (B1, bare) is loaded
};

struct StreamingNemotronMultilingualAsrManager::StepResult {
  int64_t token = 0;
  platform::MultiArray h, c;
};

}  // namespace sonalith
