#pragma once

#include <array>
#include <functional>
#include <stop_token>
#include <vector>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizerConfig.hpp"
#include "Sonalith/Diarizer/Offline/Core/OfflinePipelineRecords.hpp"
#include "Sonalith/Diarizer/Offline/Core/OfflineProfiling.hpp"
#include "Sonalith/Shared/ANEMemoryUtils.hpp"
#include "Base/AppLogger.hpp"
#include "Sonalith/Shared/AudioSampleSource.hpp"

namespace sonalith {

// The chunk handler's answer: go on delivering chunks, or deliver no more in this run.
enum class SegmentationChunkContinuation { proceed, stop };
using SegmentationChunkHandler = std::function<SegmentationChunkContinuation(const SegmentationChunk&)>;

// Cuts a recording into overlapping windows, runs the powerset segmentation model on batches of
// up to 32 of them and decodes each frame into log-probabilities and hard weights of three local
// speakers. Serves one process() call at a time (its pooled input arrays are shared by shape).
class OfflineSegmentationProcessor {
 public:
  static constexpr int localSpeakers = 3;
  static constexpr int maxBatch = 32;
  // Class index → active local speakers; class 0 is nobody.
  static const std::vector<std::vector<int>>& powerset();

  OfflineSegmentationProcessor();

  // Throws OfflineDiarizationError (noSpeechDetected for an empty source), the source's and the
  // model's errors unchanged, CancellationError when `stop` is requested. `timings` (optional)
  // receives where the time went.
  SegmentationOutput process(const AudioSampleSource& audioSource, const platform::Model& segmentationModel,
                             const OfflineDiarizerConfig& config, const SegmentationChunkHandler& chunkHandler = {},
                             std::stop_token stop = {}, OfflineStageTimings* timings = nullptr) const;

 private:
  AppLogger logger_;
  mutable ANEMemoryOptimizer memoryOptimizer_;
};

}  // namespace sonalith
