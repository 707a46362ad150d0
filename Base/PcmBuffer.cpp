/*
 * Validates and describes audio formats, and stores PCM samples in one flat vector per buffer.
 * Only the vector matching the sample format is filled, sized capacity times channels, and the
 * other stays empty. index places a frame and channel by layout, the raw accessors return pointers
 * only when format and layout match, and sample and setSample convert int16 to and from float.
 */
#include "Base/PcmBuffer.hpp"

#include <algorithm>
#include <utility>
#include <cmath>
#include <sstream>

namespace sonalith {

std::optional<AudioFormat> AudioFormat::make(SampleFormat sampleFormat, double sampleRate,
                                             std::uint32_t channelCount, bool interleaved) {
  AudioFormat f{sampleFormat, sampleRate, channelCount, interleaved};
  // Built first and then checked, so a rate that is zero, negative, NaN or infinite, or a channel
  // count of zero, yields none.
  if (!f.isValid()) return std::nullopt;
  return f;
}

bool AudioFormat::isValid() const {
  return std::isfinite(sampleRate) && sampleRate > 0 && channelCount > 0;
}

std::string AudioFormat::description() const {
  std::ostringstream out;
  out << "<" << channelCount << " ch, " << sampleRate << " Hz, "
      << (sampleFormat == SampleFormat::float32 ? "Float32" : "Int16") << ", "
      << (interleaved ? "interleaved" : "deinterleaved") << ">";
  return out.str();
}

std::optional<PcmBuffer> PcmBuffer::make(const AudioFormat& format, std::uint32_t frameCapacity) {
  if (!format.isValid()) return std::nullopt;
  return PcmBuffer(format, frameCapacity);
}

PcmBuffer::PcmBuffer(const AudioFormat& format, std::uint32_t frameCapacity)
    : format_(format), frameCapacity_(frameCapacity) {
  // Multiplied in size_t so that a large capacity times channels does not wrap at 32 bits.
  const std::size_t n = std::size_t(frameCapacity) * format.channelCount;
  if (format.sampleFormat == SampleFormat::float32) {
    floats_.assign(n, 0.0f);
  } else {
    int16s_.assign(n, 0);
  }
}

// With a capacity of 1024, asking for 2000 frames gives a length of 1024.
void PcmBuffer::setFrameLength(std::uint32_t frames) { frameLength_ = std::min(frames, frameCapacity_); }

// Interleaved with 2 channels, frame 3 of channel 1 sits at 3*2+1 = 7. Deinterleaved with capacity
// 100, the same sample sits at 1*100+3 = 103. The frame must be below the capacity and the channel
// below the channel count.
std::size_t PcmBuffer::index(std::uint32_t frame, std::uint32_t channel) const {
  return format_.interleaved ? std::size_t(frame) * format_.channelCount + channel
                             : std::size_t(channel) * frameCapacity_ + frame;
}

float* PcmBuffer::floatChannelData(std::uint32_t channel) {
  // Delegates to the const overload, so the format checks live in one place.
  return const_cast<float*>(std::as_const(*this).floatChannelData(channel));
}
const float* PcmBuffer::floatChannelData(std::uint32_t channel) const {
  if (format_.sampleFormat != SampleFormat::float32 || format_.interleaved ||
      channel >= format_.channelCount)
    return nullptr;
  return floats_.data() + std::size_t(channel) * frameCapacity_;
}
float* PcmBuffer::interleavedFloatData() {
  return const_cast<float*>(std::as_const(*this).interleavedFloatData());
}
const float* PcmBuffer::interleavedFloatData() const {
  if (format_.sampleFormat != SampleFormat::float32 || !format_.interleaved) return nullptr;
  return floats_.data();
}
std::int16_t* PcmBuffer::int16Data() { return const_cast<std::int16_t*>(std::as_const(*this).int16Data()); }
const std::int16_t* PcmBuffer::int16Data() const {
  return format_.sampleFormat == SampleFormat::int16 ? int16s_.data() : nullptr;
}

float PcmBuffer::sample(std::uint32_t frame, std::uint32_t channel) const {
  const std::size_t i = index(frame, channel);
  if (format_.sampleFormat == SampleFormat::float32) return floats_[i];
  // Dividing by 32768 maps -32768 to -1.0 and 32767 to just under 1.0.
  return float(int16s_[i]) / 32768.0f;
}

void PcmBuffer::setSample(std::uint32_t frame, std::uint32_t channel, float value) {
  const std::size_t i = index(frame, channel);
  if (format_.sampleFormat == SampleFormat::float32) {
    floats_[i] = value;
  } else {
    // Clamped first, so out-of-range input saturates. 1.0 becomes 32767, -1.0 becomes -32767, and
    // 0.5 gives 16383.5, which lround takes to 16384.
    const float scaled = std::clamp(value, -1.0f, 1.0f) * 32767.0f;
    int16s_[i] = static_cast<std::int16_t>(std::lround(scaled));
  }
}

}  // namespace sonalith
