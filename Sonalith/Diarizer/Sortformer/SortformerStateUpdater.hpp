#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "Sonalith/Diarizer/Sortformer/SortformerTypes.hpp"
#include "Sonalith/Diarizer/Sortformer/SpeakerCacheScoring.hpp"
#include "Base/AppLogger.hpp"

namespace sonalith {

// Keeps the speaker cache and FIFO after every model step: confirms the chunk's core frames,
// moves the oldest FIFO frames into the cache when the FIFO overflows, keeps the mean of the
// silent frames, and compresses an overfull cache to the frames that best stand for each speaker
// plus a few silence frames per speaker. Holds no state of its own.
class SortformerStateUpdater {
 public:
  explicit SortformerStateUpdater(SortformerConfig config);

  const SortformerConfig& config() const { return config_; }

  // `preds` cover cache, FIFO and chunk in that order; `chunk` holds the chunk's embeddings (left
  // context, core, right context). Contexts in encoder frames. Throws SortformerError when the
  // arrays are too short, or for a state whose silence mean is not preEncoderDims long; nothing
  // changes then but the refreshed FIFO probabilities.
  StreamingUpdateResult streamingUpdate(SortformerStreamingState& state, std::span<const float> chunk,
                                        std::span<const float> preds, int64_t leftContext, int64_t rightContext) const;

  // Brings an overfull cache back to spkcacheLen frames; nothing without cache probabilities.
  void compressSpkcache(SortformerStreamingState& state) const;

  static std::vector<float> applySigmoid(std::span<const float> values);

  // The steps of the compression, frame-major scores of frameCount × numSpeakers values.
  std::vector<float> getLogPredScores(std::span<const float> preds, int64_t frameCount) const;
  void disableLowScores(std::span<const float> preds, std::vector<float>& scores, int64_t frameCount,
                        int64_t minPosScores) const;
  void boostTopKScores(std::vector<float>& scores, int64_t frameCount, int64_t k, float scaleFactor) const;
  std::pair<std::vector<int64_t>, std::vector<bool>> getTopKIndices(std::span<const float> scores, int64_t frameCount,
                                                                    int64_t k) const;
  void updateSilenceProfile(SortformerStreamingState& state, std::span<const float> embs,
                            std::span<const float> preds, int64_t frameCount) const;

 private:
  SpeakerCacheScoring scoring() const;

  AppLogger logger_{"SortformerStateUpdater"};
  SortformerConfig config_;
};

}  // namespace sonalith
