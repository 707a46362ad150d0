/*
 * Gives the VAD value types their behaviour: shared default configurations, zeroed starting state
 * for the model and for streams, and a checking constructor for segmentation settings. It also
 * derives the two hysteresis thresholds, converts seconds to samples at 16 kHz and builds the
 * three VadError kinds.
 */
#include "Sonalith/VAD/VadTypes.hpp"

#include <algorithm>
#include <cmath>

namespace sonalith {

const VadConfig& VadConfig::defaultConfig() {
  // A function-local static, built once on first use and initialized thread-safely by C++ rules.
  static const VadConfig config;
  return config;
}

VadState VadState::initial() {
  return VadState{std::vector<float>(stateLength, 0.0f), std::vector<float>(stateLength, 0.0f),
                  std::vector<float>(contextLength, 0.0f)};
}

namespace {
// NaN fails both comparisons, so it is refused.
bool isProbability(float v) { return v >= 0.0f && v <= 1.0f; }
bool isNonNegative(double v) { return v >= 0.0; }  // false for NaN
}  // namespace

VadSegmentationConfig::VadSegmentationConfig(double minSpeechDuration, double minSilenceDuration,
                                             double maxSpeechDuration, double speechPadding,
                                             float silenceThresholdForSplit, std::optional<float> negativeThreshold,
                                             float negativeThresholdOffset, double minSilenceAtMaxSpeech,
                                             bool useMaxPossibleSilenceAtMaxSpeech)
    : minSpeechDuration(minSpeechDuration),
      minSilenceDuration(minSilenceDuration),
      maxSpeechDuration(maxSpeechDuration),
      speechPadding(speechPadding),
      silenceThresholdForSplit(silenceThresholdForSplit),
      negativeThreshold(negativeThreshold),
      negativeThresholdOffset(negativeThresholdOffset),
      minSilenceAtMaxSpeech(minSilenceAtMaxSpeech),
      useMaxPossibleSilenceAtMaxSpeech(useMaxPossibleSilenceAtMaxSpeech) {
  auto require = [](bool ok, const char* what) {
    if (!ok) throw std::invalid_argument(std::string("VadSegmentationConfig: ") + what);
  };
  require(isNonNegative(minSpeechDuration), "minSpeechDuration must be 0 or more");
  require(isNonNegative(minSilenceDuration), "minSilenceDuration must be 0 or more");
  require(isNonNegative(speechPadding), "speechPadding must be 0 or more");
  require(isNonNegative(minSilenceAtMaxSpeech), "minSilenceAtMaxSpeech must be 0 or more");
  // Also refuses NaN; positive infinity passes and means no limit.
  require(maxSpeechDuration > 0.0, "maxSpeechDuration must be more than 0");
  require(isProbability(silenceThresholdForSplit), "silenceThresholdForSplit must lie in 0...1");
  require(!negativeThreshold || isProbability(*negativeThreshold), "negativeThreshold must lie in 0...1");
  // The comparison is false for NaN, so a NaN offset is refused too.
  require(negativeThresholdOffset >= 0.0f, "negativeThresholdOffset must be 0 or more");
}

const VadSegmentationConfig& VadSegmentationConfig::defaultConfig() {
  static const VadSegmentationConfig config;
  return config;
}

float VadSegmentationConfig::effectiveNegativeThreshold(float baseThreshold) const {
  if (negativeThreshold) return *negativeThreshold;
  // With T 0.85 and offset 0.15 this gives 0.70; with T 0.1 the floor of 0.01 applies.
  return std::max(baseThreshold - negativeThresholdOffset, 0.01f);
}

float VadSegmentationConfig::speechThreshold(float detectorThreshold) const {
  // With negativeThreshold 0.4 this gives 0.55; with 0.9 the sum is capped at 1.0.
  if (negativeThreshold) return std::min(*negativeThreshold + negativeThresholdOffset, 1.0f);
  return detectorThreshold;
}

// Truncates: 0.098 s gives 1568 samples and 0.15 s gives 2400.
int64_t vadSecondsToSamples(double seconds) { return static_cast<int64_t>(seconds * 16000.0); }

VadStreamState VadStreamState::initial() { return VadStreamState{VadState::initial(), false, std::nullopt, 0}; }

VadError VadError::notInitialized() { return VadError(Kind::notInitialized, "VAD system not initialized", {}); }

VadError VadError::modelLoadingFailed() { return VadError(Kind::modelLoadingFailed, "Failed to load VAD model", {}); }

VadError VadError::modelProcessingFailed(std::string message) {
  // what() carries the prefixed text, while message() returns the bare message.
  return VadError(Kind::modelProcessingFailed, "Model processing failed: " + message, message);
}

}  // namespace sonalith
