#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "Base/PcmBuffer.hpp"

namespace platform {

// Converts a stream of captured buffers of one format into mono 32-bit float at another rate.
// Channels are mixed down to their mean; the resampler keeps its state from one buffer to the
// next, so a stream cut into buffers converts as if it were one piece.
class AudioFormatConverter {
 public:
  // Nothing when either format is invalid or the resampler cannot be made.
  static std::unique_ptr<AudioFormatConverter> make(const sonalith::AudioFormat& input, double outputRate);
  ~AudioFormatConverter();

  const sonalith::AudioFormat& inputFormat() const { return input_; }
  // At most `capacity` converted samples of `buffer` (which must be of the input format);
  // nothing when the conversion failed. May be empty while the resampler fills.
  std::optional<std::vector<float>> convert(const sonalith::PcmBuffer& buffer, size_t capacity);

 private:
  AudioFormatConverter(const sonalith::AudioFormat& input, double outputRate, void* resampler);
  sonalith::AudioFormat input_;
  double outputRate_;
  void* resampler_;  // soxr_t, null when the rates are equal
  std::vector<float> mono_;
};

}  // namespace platform
