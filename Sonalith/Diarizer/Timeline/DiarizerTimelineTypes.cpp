/*
 * Implements the value types the timeline shares: the activity function, seconds-to-frames
 * conversion, the configuration's constructors and checked setters, segment geometry, chunk
 * lookups and the misalignment error. The configuration constructor stores every field and then
 * validates, so a bad slot count or storage bound never leaves a constructed object. withDurations
 * builds with zero frame counts first and then converts seconds through setters that read the
 * frame duration already stored. Both chunk lookups share one bounds-checked helper that yields 0
 * outside its part.
 */
#include "Sonalith/Diarizer/Timeline/DiarizerTimelineTypes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sonalith {

namespace {

float identity(float p) { return p; }

// Clamping keeps the log finite: p = 1 would divide by zero and p = 0 would take log(0). Negative
// inputs also clamp to the lower bound, and p = 0.5 gives log(1) = 0.
float logit(float p) {
  if (std::isnan(p)) return p;
  // For p = 1 this gives about 13.8 instead of infinity.
  if (p > 0.999999f) p = 0.999999f;
  if (p <= 0.000001f) p = 0.000001f;
  return std::log(p / (1 - p));
}

// `which` is "finalized" or "tentative", chosen by the error's kind.
std::string misalignedText(const char* which, int64_t count, int64_t speakerCount) {
  return std::string("The number of ") + which + " predictions (" + std::to_string(count) + ") isn't a " +
         "multiple of the speaker count (" + std::to_string(speakerCount) + ").";
}

}  // namespace

// Any type other than logits gets the identity function.
DiarizerActivityFunction evaluationFunction(DiarizerActivityType type) {
  return type == DiarizerActivityType::logits ? &logit : &identity;
}

int64_t secondsToFrames(float seconds, float frameDurationSeconds) {
  // A zero duration would divide into infinity or NaN. Negative durations pass this check and give
  // negated frame counts.
  if (frameDurationSeconds == 0 || !std::isfinite(frameDurationSeconds)) {
    throw std::invalid_argument("A frame duration of zero or one that is not finite gives no frame count.");
  }
  // std::round sends halves away from zero, so 0.375 s at 0.25 s per frame is 1.5, which becomes 2
  // frames, and −0.375 s becomes −2.
  const float frames = std::round(seconds / frameDurationSeconds);
  // 2^63 is exact as a float; everything below it and at or above −2^63 fits.
  constexpr float limit = 9223372036854775808.0f;
  // Casting a float outside the int64 range is undefined behavior, so the bound is tested first.
  // −2^63 is inclusive because it equals INT64_MIN exactly.
  if (!std::isfinite(frames) || frames >= limit || frames < -limit) {
    throw std::invalid_argument("The duration gives a frame count beyond 64 bits.");
  }
  return static_cast<int64_t>(frames);
}

// The member initializers give one slot, 0.08 s frames and the other defaults.
DiarizerTimelineConfig::DiarizerTimelineConfig() = default;

DiarizerTimelineConfig::DiarizerTimelineConfig(std::optional<int64_t> numSpeakers,
                                               std::optional<float> frameDurationSeconds, float onsetThreshold,
                                               float offsetThreshold, int64_t onsetPadFrames, int64_t offsetPadFrames,
                                               int64_t minFramesOn, int64_t minFramesOff,
                                               DiarizerActivityType activityType,
                                               std::optional<int64_t> maxStoredFrames, bool storeSegments)
    : numSpeakers_(numSpeakers.value_or(1)),
      frameDurationSeconds_(frameDurationSeconds.value_or(0.08f)),
      onsetThreshold_(onsetThreshold),
      offsetThreshold_(offsetThreshold),
      onsetPadFrames_(onsetPadFrames),
      offsetPadFrames_(offsetPadFrames),
      minFramesOn_(minFramesOn),
      minFramesOff_(minFramesOff),
      maxStoredFrames_(maxStoredFrames),
      activityType_(activityType),
      storeSegments_(storeSegments) {
  // Only the slot count and the storage bound are checked. The frame duration, thresholds, pads
  // and minimums are stored as given.
  validate();
}

DiarizerTimelineConfig DiarizerTimelineConfig::withDurations(
    std::optional<int64_t> numSpeakers, std::optional<float> frameDurationSeconds, float onsetThreshold,
    float offsetThreshold, float onsetPadSeconds, float offsetPadSeconds, float minDurationOn, float minDurationOff,
    DiarizerActivityType activityType, std::optional<int64_t> maxStoredFrames, bool storeSegments) {
  // Zero pads and minimums let the constructor validate. An absent frame duration is already 0.08
  // s by the time the setters below convert seconds with it.
  DiarizerTimelineConfig config(numSpeakers, frameDurationSeconds, onsetThreshold, offsetThreshold, 0, 0, 0, 0,
                                activityType, maxStoredFrames, storeSegments);
  // Each setter throws std::invalid_argument when the frame duration is zero or not finite, for
  // example 0.4 s at 0.08 s per frame gives 5 frames.
  config.setOnsetPadSeconds(onsetPadSeconds);
  config.setOffsetPadSeconds(offsetPadSeconds);
  config.setMinDurationOn(minDurationOn);
  config.setMinDurationOff(minDurationOff);
  return config;
}

DiarizerTimelineConfig DiarizerTimelineConfig::defaults(int64_t numSpeakers, float frameDurationSeconds) {
  return DiarizerTimelineConfig(numSpeakers, frameDurationSeconds);
}

DiarizerTimelineConfig DiarizerTimelineConfig::sortformerDefault() { return defaults(4, 0.08f); }

void DiarizerTimelineConfig::setNumSpeakers(int64_t value) {
  // This repeats validate's slot rule so the setter can never store an unusable count.
  if (value < 1) throw std::invalid_argument("A diarizer timeline needs at least one speaker slot.");
  numSpeakers_ = value;
}

void DiarizerTimelineConfig::setMaxStoredFrames(std::optional<int64_t> value) {
  if (value && *value < 0) throw std::invalid_argument("The number of stored frames cannot be negative.");
  maxStoredFrames_ = value;
}

void DiarizerTimelineConfig::validate() const {
  if (numSpeakers_ < 1) throw std::invalid_argument("A diarizer timeline needs at least one speaker slot.");
  if (maxStoredFrames_ && *maxStoredFrames_ < 0) {
    throw std::invalid_argument("The number of stored frames cannot be negative.");
  }
}

// Each segment gets a fresh random id, so two segments that compare equal still differ by id.
DiarizerSegment::DiarizerSegment(int64_t speakerIndex, int64_t startFrame, int64_t endFrame, bool finalized,
                                 float frameDurationSeconds, float activity)
    : id(Uuid::random()),
      speakerIndex(speakerIndex),
      startFrame(startFrame),
      endFrame(endFrame),
      isFinalized(finalized),
      frameDurationSeconds(frameDurationSeconds),
      activity(activity) {}

// Either conversion can throw, and its exception leaves this function.
DiarizerSegment DiarizerSegment::fromTimes(int64_t speakerIndex, float startTime, float endTime, bool finalized,
                                           float frameDurationSeconds, float activity) {
  return DiarizerSegment(speakerIndex, secondsToFrames(startTime, frameDurationSeconds),
                         secondsToFrames(endTime, frameDurationSeconds), finalized, frameDurationSeconds, activity);
}

std::string DiarizerSegment::speakerLabel() const { return "Speaker " + std::to_string(speakerIndex); }

// Because endFrame is exclusive, [0,5) and [5,8) count as overlapping: 5 ≥ 5 and 8 ≥ 0.
bool DiarizerSegment::overlaps(const DiarizerSegment& other) const {
  return endFrame >= other.startFrame && other.endFrame >= startFrame;
}

// For example, [0,4) at 0.8 absorbing [4,6) at 0.5 gives [0,6) at (3.2 + 1.0) / 6 = 0.7. A zero
// total length gives activity 0. The span runs from the lesser start to the greater end, so any
// gap between the two segments becomes part of it.
void DiarizerSegment::absorb(const DiarizerSegment& other) {
  const auto a = static_cast<float>(length());
  const auto b = static_cast<float>(other.length());
  const float w = a + b;
  activity = w > 0 ? (activity * a + other.activity * b) / w : 0;
  startFrame = std::min(startFrame, other.startFrame);
  endFrame = std::max(endFrame, other.endFrame);
}

// Both extend functions only grow the segment, so a frame already inside it changes nothing.
void DiarizerSegment::extendEnd(int64_t frame) { endFrame = std::max(endFrame, frame); }
void DiarizerSegment::extendStart(int64_t frame) { startFrame = std::min(startFrame, frame); }

// The counts are stored as given. valueAt returns 0 past the vector's end when a count and a
// vector size disagree.
DiarizerChunkResult::DiarizerChunkResult(int64_t startFrame, std::vector<float> finalizedPredictions,
                                         int64_t finalizedFrameCount, std::vector<float> tentativePredictions,
                                         int64_t tentativeFrameCount)
    : finalizedPredictions(std::move(finalizedPredictions)),
      finalizedFrameCount(finalizedFrameCount),
      startFrame(startFrame),
      tentativePredictions(std::move(tentativePredictions)),
      tentativeFrameCount(tentativeFrameCount) {}

namespace {

// The index is frame-major. With 4 slots, speaker 2 at frame 3 reads position 3·4 + 2 = 14.
float valueAt(const std::vector<float>& values, int64_t frames, int64_t speaker, int64_t frame, int64_t numSpeakers) {
  if (speaker < 0 || frame < 0 || speaker >= numSpeakers || frame >= frames) return 0;
  const auto position = static_cast<size_t>(frame * numSpeakers + speaker);
  return position < values.size() ? values[position] : 0;
}

}  // namespace

float DiarizerChunkResult::probability(int64_t speaker, int64_t frame, int64_t numSpeakers) const {
  return valueAt(finalizedPredictions, finalizedFrameCount, speaker, frame, numSpeakers);
}

// Frame 0 here is the chunk's tentativeStartFrame().
float DiarizerChunkResult::tentativeProbability(int64_t speaker, int64_t frame, int64_t numSpeakers) const {
  return valueAt(tentativePredictions, tentativeFrameCount, speaker, frame, numSpeakers);
}

DiarizerTimelineError::DiarizerTimelineError(Kind kind, int64_t count, int64_t speakerCount)
    : std::runtime_error(misalignedText(kind == Kind::misalignedFinalizedPredictions ? "finalized" : "tentative",
                                        count, speakerCount)),
      kind_(kind),
      count_(count),
      speakerCount_(speakerCount) {}

}  // namespace sonalith
