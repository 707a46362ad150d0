#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sonalith {

enum class SampleFormat { float32, int16 };

// What a buffer of linear PCM holds: sample format, rate, channel count and layout.
struct AudioFormat {
  SampleFormat sampleFormat = SampleFormat::float32;
  double sampleRate = 16000.0;
  std::uint32_t channelCount = 1;
  bool interleaved = false;

  // None when the rate is not a positive finite number or there are no channels.
  static std::optional<AudioFormat> make(SampleFormat sampleFormat, double sampleRate,
                                         std::uint32_t channelCount, bool interleaved);
  // 32-bit float, mono, non-interleaved: the form every model takes.
  static std::optional<AudioFormat> monoFloat(double sampleRate) {
    return make(SampleFormat::float32, sampleRate, 1, false);
  }
  bool isValid() const;
  // Such as "<2 ch, 44100 Hz, Float32, interleaved>".
  std::string description() const;

  bool operator==(const AudioFormat&) const = default;
};

// A buffer of PCM audio with a fixed frame capacity and a current frame length. Non-interleaved
// buffers keep each channel contiguous; interleaved ones keep frames contiguous.
class PcmBuffer {
 public:
  // None when the format is invalid.
  static std::optional<PcmBuffer> make(const AudioFormat& format, std::uint32_t frameCapacity);

  const AudioFormat& format() const { return format_; }
  std::uint32_t frameCapacity() const { return frameCapacity_; }
  std::uint32_t frameLength() const { return frameLength_; }
  // Clamped to the capacity.
  void setFrameLength(std::uint32_t frames);

  // Channel c of a non-interleaved float buffer; null for other formats or a channel out of range.
  float* floatChannelData(std::uint32_t channel);
  const float* floatChannelData(std::uint32_t channel) const;
  // The frames of an interleaved float buffer; null otherwise.
  float* interleavedFloatData();
  const float* interleavedFloatData() const;
  // Samples of an int16 buffer in its layout; null otherwise.
  std::int16_t* int16Data();
  const std::int16_t* int16Data() const;

  // One sample as float in [-1, 1), whatever the layout and sample format.
  float sample(std::uint32_t frame, std::uint32_t channel) const;
  void setSample(std::uint32_t frame, std::uint32_t channel, float value);

 private:
  PcmBuffer(const AudioFormat& format, std::uint32_t frameCapacity);
  std::size_t index(std::uint32_t frame, std::uint32_t channel) const;

  AudioFormat format_;
  std::uint32_t frameCapacity_ = 0;
  std::uint32_t frameLength_ = 0;
  std::vector<float> floats_;
  std::vector<std::int16_t> int16s_;
};

}  // namespace sonalith
