#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/NeuralRuntime/ModelConfiguration.hpp"

namespace sonalith {

// The detector's settings, fixed when the detector is created.
struct VadConfig {
  float defaultThreshold = 0.85f;  // a chunk at or above this counts as voice
  bool debugMode = false;          // carried only
  platform::ComputeUnits computeUnits = platform::ComputeUnits::cpuAndNeuralEngine;

  static const VadConfig& defaultConfig();
  bool operator==(const VadConfig&) const = default;
};

// The model's recurrent state between chunks.
struct VadState {
  static constexpr int64_t contextLength = 64;
  static constexpr int64_t stateLength = 128;

  std::vector<float> hiddenState;
  std::vector<float> cellState;
  std::vector<float> context;  // the last 64 samples of the previous chunk as it was fed in

  static VadState initial();
  bool operator==(const VadState&) const = default;
};

struct VadResult {
  float probability = 0;
  bool isVoiceActive = false;
  double processingTime = 0;  // seconds, from entry until the outputs were read
  VadState outputState;
};

// Rules of the streaming event machine and the offline segmenter. Durations in seconds.
struct VadSegmentationConfig {
  double minSpeechDuration = 0.15;
  double minSilenceDuration = 0.75;
  double maxSpeechDuration = 14.0;  // +infinity: no limit
  double speechPadding = 0.1;
  float silenceThresholdForSplit = 0.3f;
  std::optional<float> negativeThreshold;
  float negativeThresholdOffset = 0.15f;
  double minSilenceAtMaxSpeech = 0.098;
  bool useMaxPossibleSilenceAtMaxSpeech = true;

  VadSegmentationConfig() = default;
  // Refuses (std::invalid_argument) any value outside the documented ranges; fields assigned
  // later are stored as they are.
  VadSegmentationConfig(double minSpeechDuration, double minSilenceDuration, double maxSpeechDuration,
                        double speechPadding, float silenceThresholdForSplit, std::optional<float> negativeThreshold,
                        float negativeThresholdOffset, double minSilenceAtMaxSpeech,
                        bool useMaxPossibleSilenceAtMaxSpeech);

  static const VadSegmentationConfig& defaultConfig();

  // N for a speech threshold T: negativeThreshold, or max(T - offset, 0.01).
  float effectiveNegativeThreshold(float baseThreshold) const;
  // T with the detector's threshold: that threshold, or negativeThreshold + offset capped at 1.
  float speechThreshold(float detectorThreshold) const;

  bool operator==(const VadSegmentationConfig&) const = default;
};

// Seconds to samples at 16 kHz, truncated toward zero.
int64_t vadSecondsToSamples(double seconds);

struct VadSegment {
  double startTime = 0;
  double endTime = 0;  // exclusive

  double duration() const { return endTime - startTime; }
  int64_t startSample(double sampleRate) const { return static_cast<int64_t>(startTime * sampleRate); }
  int64_t endSample(double sampleRate) const { return static_cast<int64_t>(endTime * sampleRate); }
  int64_t sampleCount(double sampleRate) const { return endSample(sampleRate) - startSample(sampleRate); }
  bool operator==(const VadSegment&) const = default;
};

// What a caller carries between streaming chunks.
struct VadStreamState {
  VadState modelState;
  bool triggered = false;
  std::optional<int64_t> tempEndSample;
  int64_t processedSamples = 0;

  static VadStreamState initial();
  bool operator==(const VadStreamState&) const = default;
};

struct VadStreamEvent {
  enum class Kind { speechStart, speechEnd };
  Kind kind = Kind::speechStart;
  int64_t sampleIndex = 0;
  std::optional<double> time;

  bool isStart() const { return kind == Kind::speechStart; }
  bool isEnd() const { return kind == Kind::speechEnd; }
  bool operator==(const VadStreamEvent&) const = default;
};

struct VadStreamResult {
  VadStreamState state;
  std::optional<VadStreamEvent> event;
  float probability = 0;
};

class VadError : public std::runtime_error {
 public:
  enum class Kind { notInitialized, modelLoadingFailed, modelProcessingFailed };

  static VadError notInitialized();
  static VadError modelLoadingFailed();
  static VadError modelProcessingFailed(std::string message);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }  // of modelProcessingFailed

 private:
  VadError(Kind kind, const std::string& description, std::string message)
      : std::runtime_error(description), kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

}  // namespace sonalith
