#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "Base/PcmBuffer.hpp"

namespace sonalith {

class AudioSampleSource;

// Audio a caller hands to a recognizer, voice-activity detector, diarizer or speaker embedder that
// no model can use. Raised before anything of the call is buffered, so a streaming session keeps
// what it had.
class AudioInputError : public std::runtime_error {
 public:
  enum class Kind { nonFiniteSample, unsupportedSampleRate };

  // `seconds`: the time of the first NaN or infinite sample, from the start of the audio passed.
  static AudioInputError nonFiniteSample(double seconds);
  static AudioInputError unsupportedSampleRate(double sampleRate);

  Kind kind() const { return kind_; }
  // The bad sample's time, or the refused rate.
  double value() const { return value_; }

 private:
  AudioInputError(Kind kind, double value, const std::string& message)
      : std::runtime_error(message), kind_(kind), value_(value) {}
  Kind kind_;
  double value_;
};

// Rates the resampler is given: 1 kHz to 1 MHz. Below that a few seconds resample to billions of
// samples; above it they shrink to nothing.
inline constexpr double minimumSourceSampleRate = 1000.0;
inline constexpr double maximumSourceSampleRate = 1000000.0;

// The index of the first NaN or infinite sample, if any.
std::optional<std::size_t> firstNonFiniteSample(std::span<const float> samples);

// Throws unsupportedSampleRate for a rate that is not finite or lies outside the range above.
void requireSupportedSampleRate(double sampleRate);

// Throws nonFiniteSample naming the first bad sample's time: its index over `sampleRate`.
void requireFiniteSamples(std::span<const float> samples, double sampleRate);

// The same over a sample source, read in blocks.
void requireFiniteSamples(const AudioSampleSource& source, double sampleRate);

// The check of every audio entry point: a rate the library can resample from (when given) and
// finite samples. Without a rate the samples are at `targetRate` already.
void requireUsableAudio(std::span<const float> samples, std::optional<double> sampleRate, double targetRate);

// The same for a buffer: its own rate, and every channel of every frame.
void requireUsableAudio(const PcmBuffer& buffer);

// Every channel of every frame of a float buffer (integer samples are always finite), the time
// named at the buffer's own rate; the rate itself is not checked.
void requireFiniteSamples(const PcmBuffer& buffer);

}  // namespace sonalith
