#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Sonalith/Diarizer/Chunked/FrameRows.hpp"
#include "Sonalith/Shared/ANEMemoryUtils.hpp"
#include "Base/AppLogger.hpp"

namespace sonalith {

// Runs the segmentation model on one chunk and turns its powerset class scores into 0/1
// activity of three local speakers per frame.
class SegmentationProcessor {
 public:
  static constexpr int64_t localSpeakers = 3;
  static constexpr int64_t powersetClasses = 7;

  SegmentationProcessor();

  struct Segments {
    FrameRows segments;  // a row per frame, a 0/1 value per local speaker
    platform::DictionaryFeatureProvider output;
  };
  // Copies the first min(chunkSize, audio) samples into a zero-filled [1, 1, chunkSize] input.
  // Fails with DiarizerError::processingFailed when "segments" is missing, not of rank 3,
  // without frames or with more than seven classes; a prediction error passes through.
  Segments getSegments(std::span<const float> audioChunk, const platform::Model& segmentationModel,
                       int64_t chunkSize);

  // The powerset table's speakers for each frame's best class (lowest class on ties; a frame
  // without scores is class 0). `scores` is frames × classes, at most seven classes.
  static FrameRows powersetConversion(const FrameRows& scores);

 private:
  AppLogger logger_;
  ANEMemoryOptimizer memoryOptimizer_;
};

// The values of a model output through its strides, as frames × classes of the first batch
// entry: DiarizerError::processingFailed naming `feature` unless the array has three dimensions
// and at least one frame.
FrameRows readFrameScores(const platform::MultiArray& array, const std::string& feature);

}  // namespace sonalith
