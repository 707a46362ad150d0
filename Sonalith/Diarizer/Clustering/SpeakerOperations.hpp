#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "Sonalith/Diarizer/Clustering/SpeakerTypes.hpp"

// Stateless operations on speaker embeddings and records: the cosine distance of every speaker
// comparison, quality checks, the assignment decision table, validated creation, and loose-value
// forms of the history and merge rules of Speaker. Refusals are log lines (category
// "SpeakerUtilities") and empty results, never exceptions, apart from caller errors noted below.
namespace sonalith::SpeakerUtilities {

struct AssignmentConfig {
  float maxDistanceForAssignment;
  float maxDistanceForUpdate;
  float minSpeakerDuration;
  float minSegmentDuration;

  static AssignmentConfig desktop() { return {0.65f, 0.45f, 4.0f, 1.0f}; }
  static AssignmentConfig compact() { return {0.55f, 0.45f, 4.0f, 1.0f}; }
  static AssignmentConfig current() { return desktop(); }
};

struct AssignmentDecision {
  bool shouldAssign;
  bool shouldUpdate;
  float confidence;  // 1 − distance
  std::string reason;
};

struct SpeakerCreationParams {
  // An absent name becomes "Speaker " followed by the identifier.
  SpeakerCreationParams(std::string id, std::optional<std::string> name, float duration, std::vector<float> embedding,
                        RecordTime createdAt, RecordTime updatedAt);

  std::string id;
  std::string name;
  float duration;
  std::vector<float> embedding;
  RecordTime createdAt;
  RecordTime updatedAt;
};

struct SpeakerCreationFailure {
  std::string reason;
};
using SpeakerCreationResult = std::variant<SpeakerCreationParams, SpeakerCreationFailure>;

struct SpeakerUpdateResult {
  std::optional<std::vector<float>> updatedMainEmbedding;
  std::vector<RawEmbedding> updatedRawEmbeddings;
  float updatedDuration;
  bool shouldRecalculate;  // the caller should rebuild the main embedding from the history
};

struct ClosestSpeaker {
  std::optional<Speaker> speaker;
  float distance;
};

struct HistoryAddition {
  std::vector<RawEmbedding> updated;
  bool shouldRecalculate;
};

struct HistoryRemoval {
  std::vector<RawEmbedding> updated;
  std::optional<RawEmbedding> removed;
  bool shouldRecalculate;
};

struct MergedSpeakers {
  std::vector<RawEmbedding> mergedRaw;
  float mergedDuration;
  std::optional<std::vector<float>> newMainEmbedding;
};

// In [0, 2]; +inf when the vectors cannot be compared (empty, different lengths, zero length);
// NaN values give NaN, which no search takes as a match. Vectors of unit length within 0.001 on
// the sum of squares skip the square roots.
float cosineDistance(std::span<const float> a, std::span<const float> b);
ClosestSpeaker findClosestSpeaker(std::span<const float> embedding, const std::vector<Speaker>& candidates);
bool validateEmbedding(std::span<const float> embedding, float minMagnitude);
AssignmentDecision shouldAssignSpeaker(float distance, float duration, const AssignmentConfig& config);
SpeakerCreationResult validateSpeakerCreation(const std::string& id, const std::optional<std::string>& name,
                                              float duration, std::span<const float> embedding,
                                              const AssignmentConfig& config);
std::optional<Speaker> createSpeaker(const std::string& id, const std::optional<std::string>& name, float duration,
                                     std::span<const float> embedding, const AssignmentConfig& config);
// alpha × current + (1 − alpha) × new over the normalized vectors, normalized.
std::optional<std::vector<float>> updateEmbedding(std::span<const float> current, std::span<const float> newEmbedding,
                                                  float alpha);
// Throws std::invalid_argument for a capacity below 1.
std::optional<HistoryAddition> addRawEmbedding(const std::vector<RawEmbedding>& history, const Uuid& segmentId,
                                               std::span<const float> embedding, RecordTime timestamp,
                                               int64_t maxCapacity);
HistoryRemoval removeRawEmbedding(const std::vector<RawEmbedding>& history, const Uuid& segmentId);

struct SegmentUpdate {
  std::span<const float> currentMainEmbedding;
  const std::vector<RawEmbedding>& currentRawEmbeddings;
  float currentDuration;
  float segmentDuration;
  std::span<const float> segmentEmbedding;
  Uuid segmentId;
  float alpha;
  float minSegmentDuration;
};
std::optional<SpeakerUpdateResult> updateSpeakerWithSegment(const SegmentUpdate& update);

// Throws std::invalid_argument for a negative capacity.
MergedSpeakers mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw, float speaker1Duration,
                             const std::vector<RawEmbedding>& speaker2Raw, float speaker2Duration,
                             int64_t maxCapacity);
std::optional<std::vector<float>> averageEmbeddings(const std::vector<std::vector<float>>& embeddings);

}  // namespace sonalith::SpeakerUtilities
