#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Base/Uuid.hpp"

namespace sonalith {

// The chunked diarizer's settings. `minSilenceGap` and `numClusters` are stored only;
// chunk duration and overlap are rounded to whole seconds where they are used.
struct DiarizerConfig {
  float clusteringThreshold = 0.7f;  // the speaker database gets 1.2× and 0.8× this value
  float minSpeechDuration = 1.0f;
  float minEmbeddingUpdateDuration = 2.0f;
  float minSilenceGap = 0.5f;
  int64_t numClusters = -1;
  float minActiveFramesCount = 10.0f;
  bool debugMode = false;
  float chunkDuration = 10.0f;
  float chunkOverlap = 0.0f;

  static DiarizerConfig defaults() { return {}; }
};

// One speaker turn; each value made has a fresh random `id`.
struct TimedSpeakerSegment {
  TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding, float startTimeSeconds,
                      float endTimeSeconds, float qualityScore);

  Uuid id;
  std::string speakerId;
  std::vector<float> embedding;
  float startTimeSeconds;
  float endTimeSeconds;
  float qualityScore;

  float durationSeconds() const { return endTimeSeconds - startTimeSeconds; }
};

// One local speaker's embedding in one window of the offline diarizer.
struct ChunkEmbedding {
  std::string speakerId;
  int64_t chunkIndex = 0;
  int64_t speakerIndex = 0;
  double startTimeSeconds = 0;
  double endTimeSeconds = 0;
  std::vector<float> embedding256;
  std::vector<double> rho128;

  bool operator==(const ChunkEmbedding&) const = default;
};

// Seconds per stage of one run. The constructor computes the two totals; decoding keeps the
// stored ones.
struct PipelineTimings {
  PipelineTimings() = default;
  PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds, double segmentationSeconds,
                  double embeddingExtractionSeconds, double speakerClusteringSeconds, double postProcessingSeconds);

  double modelCompilationSeconds = 0;
  double audioLoadingSeconds = 0;
  double segmentationSeconds = 0;
  double embeddingExtractionSeconds = 0;
  double speakerClusteringSeconds = 0;
  double postProcessingSeconds = 0;
  double totalInferenceSeconds = 0;   // segmentation + embedding extraction + clustering
  double totalProcessingSeconds = 0;  // all six stages

  // Each stage's share of the total in percent, by stage name; empty unless the total is > 0.
  std::map<std::string, double> stagePercentages() const;
  // The stage with the most seconds; the first in stage order on ties.
  std::string bottleneckStage() const;

  bool operator==(const PipelineTimings&) const = default;
};

struct DiarizationResult {
  std::vector<TimedSpeakerSegment> segments;
  std::optional<std::unordered_map<std::string, std::vector<float>>> speakerDatabase;
  std::optional<std::vector<ChunkEmbedding>> chunkEmbeddings;
  std::optional<PipelineTimings> timings;
};

struct ModelPaths {
  std::filesystem::path segmentationPath;
  std::filesystem::path embeddingPath;
};

struct AudioValidationResult {
  bool isValid = false;
  float durationSeconds = 0;
  std::vector<std::string> issues;
};

// Coded forms: the keys are the field names in field order, and every key is required when
// decoding; a missing or ill-typed key throws RecordDecodingError naming it.
nlohmann::ordered_json toJson(const ChunkEmbedding& value);
nlohmann::ordered_json toJson(const PipelineTimings& value);
ChunkEmbedding chunkEmbeddingFromJson(const nlohmann::json& json);
ChunkEmbedding chunkEmbeddingFromJson(const nlohmann::ordered_json& json);
PipelineTimings pipelineTimingsFromJson(const nlohmann::json& json);
PipelineTimings pipelineTimingsFromJson(const nlohmann::ordered_json& json);

}  // namespace sonalith
