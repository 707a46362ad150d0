/*
 * A converter is built only for a valid input format and a finite positive output rate. A
 * one-channel soxr resampler is created only when the two rates differ. convert averages each
 * frame's channels into the reused mono_ buffer. It then either returns that buffer cut to
 * capacity or passes it through the resampler, whose filter state carries over between calls.
 */
#include "Platform/Audio/AudioFormatConverter.hpp"

#include <soxr.h>

#include <cmath>

namespace platform {

std::unique_ptr<AudioFormatConverter> AudioFormatConverter::make(const sonalith::AudioFormat& input,
                                                                 double outputRate) {
  // The negated comparison also rejects a NaN rate.
  if (!input.isValid() || !(outputRate > 0) || !std::isfinite(outputRate)) return nullptr;
  soxr_t resampler = nullptr;
  // Equal rates leave the resampler null, and convert then passes the mono samples straight
  // through.
  if (input.sampleRate != outputRate) {
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    // High quality rather than very high: live capture wants the shorter filter delay.
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_error_t error = nullptr;
    // One channel, because convert mixes down before resampling; float32 in and out matches mono_.
    resampler = soxr_create(input.sampleRate, outputRate, 1, &error, &io, &quality, nullptr);
    if (error || !resampler) {
      if (resampler) soxr_delete(resampler);
      return nullptr;
    }
  }
  return std::unique_ptr<AudioFormatConverter>(new AudioFormatConverter(input, outputRate, resampler));
}

AudioFormatConverter::AudioFormatConverter(const sonalith::AudioFormat& input, double outputRate, void* resampler)
    : input_(input), outputRate_(outputRate), resampler_(resampler) {}

AudioFormatConverter::~AudioFormatConverter() {
  if (resampler_) soxr_delete(static_cast<soxr_t>(resampler_));
}

std::optional<std::vector<float>> AudioFormatConverter::convert(const sonalith::PcmBuffer& buffer,
                                                                size_t capacity) {
  // A buffer in any other format yields nothing rather than being read in the wrong layout.
  if (!(buffer.format() == input_)) return std::nullopt;
  const uint32_t frames = buffer.frameLength();
  const uint32_t channels = input_.channelCount;
  mono_.resize(frames);
  for (uint32_t f = 0; f < frames; ++f) {
    float sum = 0;
    for (uint32_t c = 0; c < channels; ++c) sum += buffer.sample(f, c);
    // For example, stereo samples 0.5 and -0.1 give 0.2.
    mono_[f] = sum / static_cast<float>(channels);
  }
  if (!resampler_) {
    // Frames beyond capacity are dropped.
    if (mono_.size() > capacity) mono_.resize(capacity);
    return mono_;
  }
  std::vector<float> out(capacity);
  size_t used = 0;
  size_t produced = 0;
  // The filter holds samples back, so produced can be below the input count, or zero at the start;
  // out shrinks to what was written.
  soxr_error_t error = soxr_process(static_cast<soxr_t>(resampler_), mono_.data(), mono_.size(), &used, out.data(),
                                    out.size(), &produced);
  if (error) return std::nullopt;
  out.resize(produced);
  return out;
}

}  // namespace platform
