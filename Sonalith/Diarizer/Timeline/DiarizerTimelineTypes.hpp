#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Base/Uuid.hpp"

namespace sonalith {

// How frame values are averaged into a segment's activity.
enum class DiarizerActivityType { sigmoids, logits };

using DiarizerActivityFunction = float (*)(float);
// sigmoids: the value itself; logits: ln(p / (1 − p)) with p clamped to [1e-6, 0.999999]
// (NaN stays NaN).
DiarizerActivityFunction evaluationFunction(DiarizerActivityType type);

// Seconds to whole frames, halves away from zero. Throws std::invalid_argument when the frame
// duration is zero or not finite, or the quotient is not finite or beyond 64 bits.
int64_t secondsToFrames(float seconds, float frameDurationSeconds);

// How frame probabilities become speaker segments. Every value it holds is usable: the
// constructors and setters refuse fewer than one slot, a negative storage bound and seconds
// that give no frame count, with std::invalid_argument.
class DiarizerTimelineConfig {
 public:
  // `default(1, 0.08)`.
  DiarizerTimelineConfig();
  // Absent speaker count: 1; absent frame duration: 0.08 s.
  DiarizerTimelineConfig(std::optional<int64_t> numSpeakers, std::optional<float> frameDurationSeconds,
                         float onsetThreshold = 0.5f, float offsetThreshold = 0.5f, int64_t onsetPadFrames = 0,
                         int64_t offsetPadFrames = 0, int64_t minFramesOn = 0, int64_t minFramesOff = 0,
                         DiarizerActivityType activityType = DiarizerActivityType::sigmoids,
                         std::optional<int64_t> maxStoredFrames = std::nullopt, bool storeSegments = true);
  // The four durations in seconds, converted with the frame duration in force.
  static DiarizerTimelineConfig withDurations(std::optional<int64_t> numSpeakers,
                                              std::optional<float> frameDurationSeconds, float onsetThreshold,
                                              float offsetThreshold, float onsetPadSeconds, float offsetPadSeconds,
                                              float minDurationOn, float minDurationOff,
                                              DiarizerActivityType activityType = DiarizerActivityType::sigmoids,
                                              std::optional<int64_t> maxStoredFrames = std::nullopt,
                                              bool storeSegments = true);
  // Thresholds 0.5, no pads or minimums, unlimited storage, sigmoids, segments stored.
  static DiarizerTimelineConfig defaults(int64_t numSpeakers, float frameDurationSeconds);
  // defaults(4, 0.08).
  static DiarizerTimelineConfig sortformerDefault();

  int64_t numSpeakers() const { return numSpeakers_; }
  float frameDurationSeconds() const { return frameDurationSeconds_; }
  float onsetThreshold() const { return onsetThreshold_; }
  float offsetThreshold() const { return offsetThreshold_; }
  int64_t onsetPadFrames() const { return onsetPadFrames_; }
  int64_t offsetPadFrames() const { return offsetPadFrames_; }
  int64_t minFramesOn() const { return minFramesOn_; }
  int64_t minFramesOff() const { return minFramesOff_; }
  std::optional<int64_t> maxStoredFrames() const { return maxStoredFrames_; }
  DiarizerActivityType activityType() const { return activityType_; }
  bool storeSegments() const { return storeSegments_; }

  float onsetPadSeconds() const { return frameDurationSeconds_ * static_cast<float>(onsetPadFrames_); }
  float offsetPadSeconds() const { return frameDurationSeconds_ * static_cast<float>(offsetPadFrames_); }
  float minDurationOn() const { return frameDurationSeconds_ * static_cast<float>(minFramesOn_); }
  float minDurationOff() const { return frameDurationSeconds_ * static_cast<float>(minFramesOff_); }

  void setNumSpeakers(int64_t value);
  void setFrameDurationSeconds(float value) { frameDurationSeconds_ = value; }
  void setOnsetThreshold(float value) { onsetThreshold_ = value; }
  void setOffsetThreshold(float value) { offsetThreshold_ = value; }
  void setOnsetPadFrames(int64_t value) { onsetPadFrames_ = value; }
  void setOffsetPadFrames(int64_t value) { offsetPadFrames_ = value; }
  void setMinFramesOn(int64_t value) { minFramesOn_ = value; }
  void setMinFramesOff(int64_t value) { minFramesOff_ = value; }
  void setMaxStoredFrames(std::optional<int64_t> value);
  void setActivityType(DiarizerActivityType value) { activityType_ = value; }
  void setStoreSegments(bool value) { storeSegments_ = value; }

  void setOnsetPadSeconds(float seconds) { onsetPadFrames_ = secondsToFrames(seconds, frameDurationSeconds_); }
  void setOffsetPadSeconds(float seconds) { offsetPadFrames_ = secondsToFrames(seconds, frameDurationSeconds_); }
  void setMinDurationOn(float seconds) { minFramesOn_ = secondsToFrames(seconds, frameDurationSeconds_); }
  void setMinDurationOff(float seconds) { minFramesOff_ = secondsToFrames(seconds, frameDurationSeconds_); }

  // Throws std::invalid_argument for fewer than one slot or a negative storage bound.
  void validate() const;

  bool operator==(const DiarizerTimelineConfig&) const = default;

 private:
  int64_t numSpeakers_ = 1;
  float frameDurationSeconds_ = 0.08f;
  float onsetThreshold_ = 0.5f;
  float offsetThreshold_ = 0.5f;
  int64_t onsetPadFrames_ = 0;
  int64_t offsetPadFrames_ = 0;
  int64_t minFramesOn_ = 0;
  int64_t minFramesOff_ = 0;
  std::optional<int64_t> maxStoredFrames_;
  DiarizerActivityType activityType_ = DiarizerActivityType::sigmoids;
  bool storeSegments_ = true;
};

// One speaker's stretch of frames [startFrame, endFrame). Equality and order look at the frames
// and the slot only, never at `id`, `isFinalized` or `activity`.
struct DiarizerSegment {
  DiarizerSegment(int64_t speakerIndex, int64_t startFrame, int64_t endFrame, bool finalized,
                  float frameDurationSeconds, float activity = 0);
  // The times become frames by secondsToFrames.
  static DiarizerSegment fromTimes(int64_t speakerIndex, float startTime, float endTime, bool finalized,
                                   float frameDurationSeconds, float activity = 0);

  Uuid id;
  int64_t speakerIndex;
  int64_t startFrame;
  int64_t endFrame;
  bool isFinalized;
  float frameDurationSeconds;
  float activity;

  float startTime() const { return frameDurationSeconds * static_cast<float>(startFrame); }
  float endTime() const { return frameDurationSeconds * static_cast<float>(endFrame); }
  int64_t length() const { return endFrame - startFrame; }
  float duration() const { return frameDurationSeconds * static_cast<float>(length()); }
  std::string speakerLabel() const;

  // Touching segments overlap.
  bool overlaps(const DiarizerSegment& other) const;
  // Takes in the other's frames, its activity weighted by length; keeps this one's identity.
  void absorb(const DiarizerSegment& other);
  void extendEnd(int64_t frame);
  void extendStart(int64_t frame);

  friend bool operator==(const DiarizerSegment& a, const DiarizerSegment& b) {
    return a.startFrame == b.startFrame && a.endFrame == b.endFrame && a.speakerIndex == b.speakerIndex;
  }
  friend std::strong_ordering operator<=>(const DiarizerSegment& a, const DiarizerSegment& b) {
    if (auto c = a.startFrame <=> b.startFrame; c != 0) return c;
    if (auto c = a.endFrame <=> b.endFrame; c != 0) return c;
    return a.speakerIndex <=> b.speakerIndex;
  }
};

// What one call fed into a timeline: flat frame-major values (all slots of a frame together).
struct DiarizerChunkResult {
  DiarizerChunkResult() = default;
  DiarizerChunkResult(int64_t startFrame, std::vector<float> finalizedPredictions, int64_t finalizedFrameCount,
                      std::vector<float> tentativePredictions, int64_t tentativeFrameCount);

  std::vector<float> finalizedPredictions;
  int64_t finalizedFrameCount = 0;
  int64_t startFrame = 0;
  std::vector<float> tentativePredictions;
  int64_t tentativeFrameCount = 0;

  int64_t tentativeStartFrame() const { return startFrame + finalizedFrameCount; }
  // A value by frame relative to the chunk's part; 0 outside it.
  float probability(int64_t speaker, int64_t frame, int64_t numSpeakers) const;
  float tentativeProbability(int64_t speaker, int64_t frame, int64_t numSpeakers) const;
};

struct DiarizerTimelineUpdate {
  std::vector<DiarizerSegment> finalizedSegments;  // became final during the call
  std::vector<DiarizerSegment> tentativeSegments;  // the whole current tentative set
  DiarizerChunkResult chunkResult;
};

// A value list whose length is not a multiple of the slot count.
class DiarizerTimelineError : public std::runtime_error {
 public:
  enum class Kind { misalignedFinalizedPredictions, misalignedTentativePredictions };
  DiarizerTimelineError(Kind kind, int64_t count, int64_t speakerCount);

  Kind kind() const { return kind_; }
  int64_t count() const { return count_; }
  int64_t speakerCount() const { return speakerCount_; }

 private:
  Kind kind_;
  int64_t count_;
  int64_t speakerCount_;
};

}  // namespace sonalith
