#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Sonalith/Diarizer/Chunked/FrameRows.hpp"
#include "Sonalith/Shared/AudioSampleSource.hpp"

namespace sonalith {

// The whole-file segmentation: per chunk (analysis window, in time order) a frames × classes
// matrix of log-probabilities and a frames × local speakers matrix of activity weights.
struct SegmentationOutput {
  std::vector<FrameRows> logProbs;
  std::vector<FrameRows> speakerWeights;
  int64_t numChunks = 0;
  int64_t numFrames = 0;
  int64_t numSpeakers = 0;
  std::vector<double> chunkOffsets;  // seconds
  double frameDuration = 0;          // seconds per frame
};

// One window as it is streamed while segmentation runs; chunk c equals entry c of the run's output.
struct SegmentationChunk {
  int64_t chunkIndex = 0;
  double chunkOffsetSeconds = 0;
  double frameDuration = 0;
  FrameRows logProbs;        // frames × classes
  FrameRows speakerWeights;  // frames × local speakers
};

// One local speaker of one chunk, embedded and projected.
struct TimedEmbedding {
  int64_t chunkIndex = 0;
  int64_t speakerIndex = 0;
  int64_t startFrame = 0;
  int64_t endFrame = 0;  // inclusive
  std::vector<float> frameWeights;
  double startTime = 0;
  double endTime = 0;
  std::vector<float> embedding256;
  std::vector<double> rho128;
};

// The preparation half of a run: what clustering starts from.
struct OfflineDiarizerModels;

struct PreparedDiarization {
  std::shared_ptr<const AudioSampleSource> audioSource;
  // The set the embeddings were made with; clustering scores them with the same one.
  std::shared_ptr<const OfflineDiarizerModels> models;
  SegmentationOutput segmentation;
  std::vector<TimedEmbedding> timedEmbeddings;
  double audioLoadingSeconds = 0;
  double segmentationSeconds = 0;
  double embeddingExtractionSeconds = 0;
  double prepareWallSeconds = 0;

  int64_t embeddingCount() const { return static_cast<int64_t>(timedEmbeddings.size()); }
  int64_t segmentationChunkCount() const { return segmentation.numChunks; }
};

}  // namespace sonalith
