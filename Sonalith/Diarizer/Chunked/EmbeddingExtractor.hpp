#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Sonalith/Diarizer/Chunked/FrameRows.hpp"
#include "Sonalith/Shared/ANEMemoryUtils.hpp"
#include "Base/AppLogger.hpp"

namespace sonalith {

// 256-value speaker embeddings of one chunk, one per local speaker's frame mask.
class EmbeddingExtractor {
 public:
  static constexpr int64_t waveformLength = 160000;
  static constexpr int64_t batchRows = 3;
  static constexpr int64_t embeddingLength = 256;

  explicit EmbeddingExtractor(std::shared_ptr<platform::Model> embeddingModel);

  // One embedding per mask row, in order; 256 zeros (and no model run) for a mask whose weight
  // is below the threshold, or when the model gives no "embedding". Audio shorter than 10 s is
  // repeated to fill the waveform and each mask's covered frames repeated to match. A prediction
  // error passes through; an "embedding" of fewer than 256 values is
  // DiarizerError::processingFailed. An extractor made without a model throws
  // DiarizerError notInitialized.
  std::vector<std::vector<float>> getEmbeddings(std::span<const float> audio, const FrameRows& masks,
                                                float minActivityThreshold);

  // Audio into a [3, 160000] array: repeated from its start until row 0 is full, or running on
  // into rows 1 and 2 when longer.
  static void fillWaveformBuffer(std::span<const float> audio, platform::MultiArray& buffer);
  // The mask frames covered by `samples` of audio, rounded to nearest.
  static int64_t coveredFrames(int64_t maskFrames, int64_t samples);
  // The 256 values of output row `speakerIndex`, through the array's strides.
  static std::vector<float> extractEmbeddingOptimized(const platform::MultiArray& output, int64_t speakerIndex);

 private:
  std::shared_ptr<platform::Model> wespeakerModel_;
  AppLogger logger_;
  ANEMemoryOptimizer memoryOptimizer_;
};

}  // namespace sonalith
