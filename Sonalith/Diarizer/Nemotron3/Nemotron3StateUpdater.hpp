#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "Sonalith/Diarizer/Nemotron3/Nemotron3Types.hpp"
#include "Sonalith/Diarizer/Sortformer/SpeakerCacheScoring.hpp"

namespace sonalith {

// Keeps the speaker cache and FIFO after every model step, as the Sortformer update does, with
// full-size arrays, one learned silence embedding, and a cache compressed over its own stored
// probabilities once it has been compressed before.
class Nemotron3StateUpdater {
 public:
  Nemotron3StateUpdater(Nemotron3Config config, std::vector<float> silenceEmbedding);

  const Nemotron3Config& config() const { return config_; }

  // The chunk core's 10 ms activity. `predictions` and `highResPredictions` cover cache, FIFO
  // and chunk as the state was on entry. Throws Nemotron3Error::invalidState, before changing
  // anything, when an array is shorter than that layout needs.
  Nemotron3ChunkResult update(Nemotron3StreamingState& state, std::span<const float> chunkEmbeddings,
                              int64_t chunkEncLength, std::span<const float> predictions,
                              std::span<const float> highResPredictions, int64_t lc, int64_t rc) const;

  // The steps of the compression, exposed for tests.
  SpeakerCacheScoring::Compressed compressSpkcache(std::span<const float> embs, std::span<const float> preds,
                                                   int64_t frameCount) const;
  const SpeakerCacheScoring& scoring() const { return scoring_; }

 private:
  Nemotron3Config config_;
  std::vector<float> silenceEmbedding_;
  SpeakerCacheScoring scoring_;
};

}  // namespace sonalith
