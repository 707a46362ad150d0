#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizerConfig.hpp"
#include "Sonalith/Diarizer/Offline/Core/OfflinePipelineRecords.hpp"
#include "Sonalith/Diarizer/Offline/Core/OfflineProfiling.hpp"
#include "Sonalith/Diarizer/Offline/Extraction/PLDATransform.hpp"
#include "Sonalith/Shared/ANEMemoryUtils.hpp"
#include "Base/AppLogger.hpp"
#include "Sonalith/Shared/AudioSampleSource.hpp"
#include "Base/Channel.hpp"

namespace sonalith {

// The embedding stage: each window's audio through the filter-bank model (up to 32 windows per
// batched call), every present local speaker through the embedding model under its frame weights,
// and the embeddings through PLDA (up to 32 per call), as TimedEmbedding records. One extraction
// at a time per extractor (and its copies): the scratch arrays are pooled by shape.
class OfflineEmbeddingExtractor {
 public:
  // Refuses a missing model, the PLDA step's included (OfflineDiarizationError::modelNotLoaded),
  // and models that lack a required feature: the message is logged, then thrown as
  // OfflineDiarizationError::processingFailed. Also invalidConfiguration for a window of no or
  // unrepresentably many samples.
  OfflineEmbeddingExtractor(std::shared_ptr<platform::Model> fbankModel, std::shared_ptr<platform::Model> embeddingModel,
                            PLDATransform pldaTransform, const OfflineDiarizerConfig& config);

  // Reads `segmentationStream` to its end (its error, if it ends with one, is thrown) and returns
  // the embeddings in production order.
  std::vector<TimedEmbedding> extractEmbeddings(const AudioSampleSource& audioSource,
                                                Channel<SegmentationChunk>& segmentationStream,
                                                std::stop_token stop = {}, OfflineStageTimings* timings = nullptr) const;
  std::vector<TimedEmbedding> extractEmbeddings(const std::vector<float>& audio, const SegmentationOutput& segmentation,
                                                std::stop_token stop = {}) const;
  // The raw embedding (no PLDA) of one span of at most one window.
  std::vector<float> embedSpan(const AudioSampleSource& audioSource, double startSeconds, double endSeconds) const;

  const std::vector<int64_t>& fbankInputShape() const { return fbankInputShape_; }
  const std::vector<int64_t>& weightInputShape() const { return weightInputShape_; }
  int64_t audioSampleCount() const { return audioSampleCount_; }
  int64_t weightFrameCount() const { return weightFrameCount_; }
  int modelBatchLimit() const { return modelBatchLimit_; }
  int64_t windowSamples() const { return windowSamples_; }

  // The model steps, each throwing.
  platform::MultiArray prepareFbankInput(const float* chunk, int64_t length) const;
  std::vector<platform::MultiArray> runFbankBatch(const std::vector<platform::MultiArray>& audioArrays) const;
  platform::MultiArray runFbankModel(const platform::MultiArray& audioArray) const;
  platform::MultiArray prepareWeightsInput(const std::vector<float>& weights) const;
  std::vector<float> runEmbeddingModel(const platform::MultiArray& fbankFeatures,
                                       const platform::MultiArray& weightsArray) const;

  // Shapes from a feature's declared constraint (nothing: no constraint).
  static int64_t resolveElementCount(const std::optional<platform::ShapeConstraint>& constraint, int64_t fallback);
  static int64_t dimensionHint(const platform::ShapeConstraint& constraint);
  static std::vector<int64_t> sanitizedShape(const std::vector<int64_t>& shape, const std::vector<int64_t>& fallback);
  static std::vector<int64_t> sanitizedShape(const platform::ShapeConstraint& constraint,
                                             const std::vector<int64_t>& fallback);

 private:
  struct RunState;
  struct ChunkBatchInfo;
  void performEmbeddingWarmup() const;
  void processChunk(RunState& run, const ChunkBatchInfo& info, const platform::MultiArray& fbankFeatures,
                    std::stop_token stop) const;
  void runPldaBatch(RunState& run, std::stop_token stop) const;
  void runFbankPending(RunState& run, std::stop_token stop) const;

  std::shared_ptr<platform::Model> fbankModel_;
  std::shared_ptr<platform::Model> embeddingModel_;
  PLDATransform pldaTransform_;
  OfflineDiarizerConfig config_;
  AppLogger logger_;
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
  std::string fbankInputName_ = "audio";
  std::string fbankOutputName_ = "fbank_features";
  std::string fbankFeatureName_ = "fbank_features";
  std::string weightInputName_ = "weights";
  std::vector<int64_t> fbankInputShape_;
  std::vector<int64_t> weightInputShape_;
  int64_t windowSamples_ = 0;
  int64_t audioSampleCount_ = 0;
  int64_t weightFrameCount_ = 0;
  int modelBatchLimit_ = 1;
  std::string embeddingOutputName_ = "embedding";
};

}  // namespace sonalith
