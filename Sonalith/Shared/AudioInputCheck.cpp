#include "Sonalith/Shared/AudioInputCheck.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

#include "Sonalith/Shared/AudioSampleSource.hpp"

namespace sonalith {

namespace {

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// A rate as the caller gave it: the shortest digits that read back as the same double ("999.999",
// not a rounded "1000"), in plain notation unless that would run to many zeros; infinities signed.
std::string rateText(double rate) {
  if (std::isnan(rate)) return "NaN";
  if (std::isinf(rate)) return rate > 0 ? "+infinite" : "-infinite";
  const double size = std::fabs(rate);
  const bool plain = size == 0 || (size >= 1e-6 && size < 1e16);
  char text[64];
  const auto [end, error] = plain ? std::to_chars(text, text + sizeof text, rate, std::chars_format::fixed)
                                  : std::to_chars(text, text + sizeof text, rate);
  if (error != std::errc()) return fixed(rate, 6);
  return std::string(text, end);
}

}  // namespace

AudioInputError AudioInputError::nonFiniteSample(double seconds) {
  return {Kind::nonFiniteSample, seconds,
          "The audio has a sample that is not a finite number at " + fixed(seconds, 3) + " s"};
}

AudioInputError AudioInputError::unsupportedSampleRate(double sampleRate) {
  return {Kind::unsupportedSampleRate, sampleRate,
          "The sample rate " + rateText(sampleRate) + " Hz is outside the supported 1000 to 1000000 Hz"};
}

namespace {

// Exponent bits all set: infinity or NaN.
constexpr std::uint32_t kExponent = 0x7f800000u;

bool nonFinite(const float* at) {
  std::uint32_t bits;
  std::memcpy(&bits, at, sizeof bits);
  return (bits & kExponent) == kExponent;
}

// First non-finite of `count` samples `stride` apart. Every sample of every buffer passes
// through here: whole blocks of contiguous samples are screened with a branch-free test of a
// fixed length, which the compiler vectorises; a block that holds a bad sample, the tail and
// strided samples are searched one by one.
std::optional<std::size_t> firstNonFinite(const float* samples, std::size_t count, std::size_t stride) {
  constexpr std::size_t block = 256;
  std::size_t from = 0;
  if (stride == 1) {
    for (; from + block <= count; from += block) {
      const float* at = samples + from;
      std::uint32_t bad = 0;
      for (std::size_t i = 0; i < block; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, at + i, sizeof bits);
        bad |= static_cast<std::uint32_t>((bits & kExponent) == kExponent);
      }
      if (bad) break;
    }
  }
  for (std::size_t i = from; i < count; ++i)
    if (nonFinite(samples + i * stride)) return i;
  return std::nullopt;
}

}  // namespace

std::optional<std::size_t> firstNonFiniteSample(std::span<const float> samples) {
  return firstNonFinite(samples.data(), samples.size(), 1);
}

void requireSupportedSampleRate(double sampleRate) {
  if (!(sampleRate >= minimumSourceSampleRate && sampleRate <= maximumSourceSampleRate))
    throw AudioInputError::unsupportedSampleRate(sampleRate);
}

void requireFiniteSamples(std::span<const float> samples, double sampleRate) {
  if (const auto bad = firstNonFiniteSample(samples)) {
    throw AudioInputError::nonFiniteSample(double(*bad) / sampleRate);
  }
}

void requireFiniteSamples(const AudioSampleSource& source, double sampleRate) {
  constexpr std::int64_t block = 1 << 16;
  std::vector<float> samples(block);
  const std::int64_t total = source.sampleCount();
  for (std::int64_t offset = 0; offset < total; offset += block) {
    const std::int64_t n = std::min(block, total - offset);
    source.copySamples(samples.data(), offset, n);
    if (const auto bad = firstNonFiniteSample(std::span<const float>(samples.data(), std::size_t(n)))) {
      throw AudioInputError::nonFiniteSample(double(offset + std::int64_t(*bad)) / sampleRate);
    }
  }
}

void requireUsableAudio(std::span<const float> samples, std::optional<double> sampleRate, double targetRate) {
  if (sampleRate) requireSupportedSampleRate(*sampleRate);
  requireFiniteSamples(samples, sampleRate.value_or(targetRate));
}

void requireUsableAudio(const PcmBuffer& buffer) {
  requireSupportedSampleRate(buffer.format().sampleRate);
  requireFiniteSamples(buffer);
}

void requireFiniteSamples(const PcmBuffer& buffer) {
  const AudioFormat& format = buffer.format();
  if (format.sampleFormat != SampleFormat::float32) return;
  // The earliest bad frame over all channels.
  std::optional<std::uint32_t> first;
  for (std::uint32_t c = 0; c < format.channelCount; ++c) {
    const std::uint32_t frames = first.value_or(buffer.frameLength());
    const float* data = format.interleaved ? buffer.interleavedFloatData() + c : buffer.floatChannelData(c);
    if (const auto bad = firstNonFinite(data, frames, format.interleaved ? format.channelCount : 1))
      first = static_cast<std::uint32_t>(*bad);
  }
  if (first) throw AudioInputError::nonFiniteSample(double(*first) / format.sampleRate);
}

}  // namespace sonalith
