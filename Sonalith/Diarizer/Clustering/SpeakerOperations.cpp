/*
 * Stateless helpers that compare, check, create, blend and merge speaker embeddings without
 * touching any shared speaker record, working on copies of histories passed in by value.
 * validateEmbedding is the single quality gate: creation, blending, history addition and segment
 * updates all call it with the same minimum magnitude before they normalize anything.
 * updateSpeakerWithSegment chains the others in a fixed order: duration check, validation,
 * normalization, bounded history append, then the alpha blend of the main embedding. Merging and
 * averaging hand their arithmetic to embedding_history. All log output goes through one lazily
 * built logger.
 */
#include "Sonalith/Diarizer/Clustering/SpeakerOperations.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "Sonalith/Diarizer/Clustering/EmbeddingHistory.hpp"
#include "Base/AppLogger.hpp"
#include "Base/NumberFormat.hpp"
#include "Sonalith/Shared/VDSPOperations.hpp"

namespace sonalith::SpeakerUtilities {

namespace {

// Below this distance shouldAssignSpeaker assigns whatever the segment duration, and only the
// speaker-duration rule decides the update.
constexpr float kVeryHighConfidenceDistance = 0.2f;
// validateEmbedding requires the L2 norm to be strictly greater than this, so a norm of exactly
// 0.1 fails.
constexpr float kMinMagnitude = 0.1f;
// Compared against the sum of squares, not the norm; within it a vector counts as unit length and
// cosineDistance skips both square roots.
constexpr float kUnitTolerance = 0.001f;
// History bound used by updateSpeakerWithSegment; it has the same value as
// Speaker::rawEmbeddingCapacity.
constexpr std::size_t kSegmentHistoryCapacity = 50;
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// Function-local static: built once, on first use, and shared by every function here.
const AppLogger& logger() {
  static const AppLogger log("SpeakerUtilities");
  return log;
}

// Rejects zero and negatives before the cast, since casting a negative int64_t to size_t would
// wrap to an enormous capacity.
std::size_t checkedCapacity(int64_t maxCapacity) {
  if (maxCapacity < 1) throw std::invalid_argument("A raw-embedding history needs a capacity of at least 1");
  return static_cast<std::size_t>(maxCapacity);
}

}  // namespace

// The name fallback reads this->id because the parameter has already been moved from; this works
// only because id is declared before name in the struct. Example: id "7" with no name gives
// "Speaker 7".
SpeakerCreationParams::SpeakerCreationParams(std::string id, std::optional<std::string> name, float duration,
                                             std::vector<float> embedding, RecordTime createdAt, RecordTime updatedAt)
    : id(std::move(id)),
      name(name ? std::move(*name) : "Speaker " + this->id),
      duration(duration),
      embedding(std::move(embedding)),
      createdAt(createdAt),
      updatedAt(updatedAt) {}

float cosineDistance(std::span<const float> a, std::span<const float> b) {
  if (a.empty() || a.size() != b.size()) {
    logger().error("Invalid embeddings: a.count=" + std::to_string(a.size()) + ", b.count=" + std::to_string(b.size()));
    return kInfinity;
  }
  // One pass gathers the dot product and both sums of squares.
  float dot = 0.0f, sa = 0.0f, sb = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    sa += a[i] * a[i];
    sb += b[i] * b[i];
  }
  // A NaN sum fails neither comparison and falls through, so NaN reaches the result.
  if (sa <= 0.0f || sb <= 0.0f) {
    logger().warning("Zero magnitude embedding detected");
    return kInfinity;
  }
  const bool unit = std::fabs(sa - 1.0f) <= kUnitTolerance && std::fabs(sb - 1.0f) <= kUnitTolerance;
  const float similarity = unit ? dot : dot / (std::sqrt(sa) * std::sqrt(sb));
  // Clamps float rounding: similarity at or below −1 gives exactly 2, and above 1 it is cut to 1
  // so the distance never goes negative. Example: a similarity of 1.0000001 yields 0, not
  // −0.0000001.
  if (similarity <= -1.0f) return 2.0f;
  return 1.0f - std::min(similarity, 1.0f);
}

// Strict < keeps the first of equally distant candidates. Infinite distances never beat the
// starting value, so with no candidates, or none comparable, the result is {nullopt, +inf}. The
// winning Speaker is copied into the result.
ClosestSpeaker findClosestSpeaker(std::span<const float> embedding, const std::vector<Speaker>& candidates) {
  ClosestSpeaker best{std::nullopt, kInfinity};
  for (const Speaker& c : candidates) {
    const float d = cosineDistance(embedding, c.currentEmbedding);
    if (d < best.distance) best = {c, d};
  }
  return best;
}

// Checks run in order: empty, magnitude, finiteness. A NaN magnitude fails the negated comparison,
// so it is reported as low magnitude, while an infinite value passes the magnitude test and is
// caught by the loop.
bool validateEmbedding(std::span<const float> embedding, float minMagnitude) {
  if (embedding.empty()) {
    logger().error("Empty embedding");
    return false;
  }
  const float magnitude = std::sqrt(embedding_history::sumOfSquares(embedding));
  if (!(minMagnitude < magnitude)) {
    logger().warning("Low magnitude embedding: " + formatFloat(magnitude));
    return false;
  }
  for (float v : embedding) {
    if (!std::isfinite(v)) {
      logger().error("Embedding contains NaN or Inf");
      return false;
    }
  }
  return true;
}

// Example with desktop(): distance 0.3 and duration 2 assigns, but does not update because 2 < 4.
// Distance 0.5 and duration 0.5 gives "Duration too short", and distance 0.7 gives "Distance too
// far". Confidence is 1 − distance, so it turns negative beyond distance 1.
AssignmentDecision shouldAssignSpeaker(float distance, float duration, const AssignmentConfig& config) {
  const float confidence = 1.0f - distance;
  if (distance < kVeryHighConfidenceDistance) {
    return {true, duration >= config.minSpeakerDuration, confidence, "Very high confidence match"};
  }
  if (distance < config.maxDistanceForAssignment && duration >= config.minSegmentDuration) {
    return {true, duration >= config.minSpeakerDuration && distance <= config.maxDistanceForUpdate, confidence,
            "Sufficient confidence and duration"};
  }
  if (distance < config.maxDistanceForAssignment) return {false, false, confidence, "Duration too short"};
  return {false, false, confidence, "Distance too far"};
}

SpeakerCreationResult validateSpeakerCreation(const std::string& id, const std::optional<std::string>& name,
                                              float duration, std::span<const float> embedding,
                                              const AssignmentConfig& config) {
  // The negated form also rejects a NaN duration.
  if (!(config.minSpeakerDuration <= duration)) {
    return SpeakerCreationFailure{"Duration " + formatFloat(duration) + " < minimum " +
                                  formatFloat(config.minSpeakerDuration)};
  }
  if (!validateEmbedding(embedding, kMinMagnitude)) {
    return SpeakerCreationFailure{"Invalid embedding: failed quality checks"};
  }
  // Creation and update times are the same instant.
  const RecordTime now = recordNow();
  return SpeakerCreationParams(id, name, duration, VDSPOperations::l2Normalize(embedding), now, now);
}

// The params already carry a resolved name, so Speaker's fallback to the id never applies here.
// The given id also prevents a random UUID. Speaker's constructor normalizes the already
// normalized embedding again.
std::optional<Speaker> createSpeaker(const std::string& id, const std::optional<std::string>& name, float duration,
                                     std::span<const float> embedding, const AssignmentConfig& config) {
  SpeakerCreationResult result = validateSpeakerCreation(id, name, duration, embedding, config);
  if (const auto* failure = std::get_if<SpeakerCreationFailure>(&result)) {
    logger().error("Failed to create speaker: " + failure->reason);
    return std::nullopt;
  }
  // Cannot throw bad_variant_access, since the failure alternative returned above.
  auto& p = std::get<SpeakerCreationParams>(result);
  return Speaker({.id = p.id,
                  .name = p.name,
                  .currentEmbedding = p.embedding,
                  .duration = p.duration,
                  .createdAt = p.createdAt,
                  .updatedAt = p.updatedAt});
}

// Only newEmbedding goes through validateEmbedding; current is checked just for emptiness and
// matching length. Alpha is not range-checked. Example: alpha 0.9 keeps 90% of the current
// direction.
std::optional<std::vector<float>> updateEmbedding(std::span<const float> current, std::span<const float> newEmbedding,
                                                  float alpha) {
  if (current.empty() || current.size() != newEmbedding.size() || !validateEmbedding(newEmbedding, kMinMagnitude)) {
    logger().error("Invalid embeddings for update");
    return std::nullopt;
  }
  // Normalizing both inputs first makes alpha weigh directions only, independent of input
  // magnitudes.
  const std::vector<float> c = VDSPOperations::l2Normalize(current);
  const std::vector<float> n = VDSPOperations::l2Normalize(newEmbedding);
  std::vector<float> r(c.size());
  for (std::size_t i = 0; i < c.size(); ++i) r[i] = alpha * c[i] + (1.0f - alpha) * n[i];
  return VDSPOperations::l2Normalize(r);
}

// The capacity check runs first, so a bad capacity throws even when the embedding is invalid. The
// caller's history is copied and left unchanged, and the RawEmbedding constructor stores the
// vector normalized.
std::optional<HistoryAddition> addRawEmbedding(const std::vector<RawEmbedding>& history, const Uuid& segmentId,
                                               std::span<const float> embedding, RecordTime timestamp,
                                               int64_t maxCapacity) {
  const std::size_t capacity = checkedCapacity(maxCapacity);
  if (!validateEmbedding(embedding, kMinMagnitude)) {
    logger().warning("Invalid embedding for segment " + segmentId.text());
    return std::nullopt;
  }
  HistoryAddition out{history, false};
  embedding_history::appendBounded(out.updated, RawEmbedding(segmentId, embedding, timestamp), capacity);
  // True once the history holds three or more entries. Example: two entries plus this one gives 3,
  // so true.
  out.shouldRecalculate = out.updated.size() > 2;
  return out;
}

// Only the first entry with a matching segmentId is removed. shouldRecalculate stays false when
// nothing matched or when the history is now empty.
HistoryRemoval removeRawEmbedding(const std::vector<RawEmbedding>& history, const Uuid& segmentId) {
  HistoryRemoval out{history, std::nullopt, false};
  for (auto it = out.updated.begin(); it != out.updated.end(); ++it) {
    if (it->segmentId != segmentId) continue;
    out.removed = *it;
    // erase invalidates it, which is why the loop breaks immediately.
    out.updated.erase(it);
    out.shouldRecalculate = !out.updated.empty();
    break;
  }
  return out;
}

// The negated comparison also rejects a NaN duration. The history gets the normalized vector
// stamped now. The result is returned even when updateEmbedding yields nullopt (empty or
// mismatched main embedding): the history and duration still advance.
std::optional<SpeakerUpdateResult> updateSpeakerWithSegment(const SegmentUpdate& u) {
  if (!(u.segmentDuration >= u.minSegmentDuration)) return std::nullopt;
  if (!validateEmbedding(u.segmentEmbedding, kMinMagnitude)) return std::nullopt;
  const std::vector<float> n = VDSPOperations::l2Normalize(u.segmentEmbedding);
  auto added = addRawEmbedding(u.currentRawEmbeddings, u.segmentId, n, recordNow(), kSegmentHistoryCapacity);
  if (!added) return std::nullopt;
  return SpeakerUpdateResult{updateEmbedding(u.currentMainEmbedding, n, u.alpha), std::move(added->updated),
                             u.currentDuration + u.segmentDuration, added->shouldRecalculate};
}

// Unlike addRawEmbedding, a capacity of zero is accepted here. newMainEmbedding stays nullopt when
// normalizedMean yields nothing.
MergedSpeakers mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw, float speaker1Duration,
                             const std::vector<RawEmbedding>& speaker2Raw, float speaker2Duration,
                             int64_t maxCapacity) {
  if (maxCapacity < 0) throw std::invalid_argument("A merged history cannot have a negative capacity");
  MergedSpeakers out{embedding_history::merged(speaker1Raw, speaker2Raw, static_cast<std::size_t>(maxCapacity)),
                     speaker1Duration + speaker2Duration, std::nullopt};
  out.newMainEmbedding = embedding_history::normalizedMean(out.mergedRaw);
  return out;
}

std::optional<std::vector<float>> averageEmbeddings(const std::vector<std::vector<float>>& embeddings) {
  // The spans only view the caller's vectors and are valid for this call alone.
  std::vector<std::span<const float>> vectors(embeddings.begin(), embeddings.end());
  return embedding_history::normalizedMean(vectors);
}

}  // namespace sonalith::SpeakerUtilities
