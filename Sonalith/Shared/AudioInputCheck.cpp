#include "Sonalith/Shared/AudioInputCheck.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "Sonalith/Shared/AudioSampleSource.hpp"

namespace sonalith {

namespace {

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

}  // namespace

AudioInputError AudioInputError::nonFiniteSample(double seconds) {
  return {Kind::nonFiniteSample, seconds,
          "The audio has a sample that is not a finite number at " + fixed(seconds, 3) + " s"};
}

AudioInputError AudioInputError::unsupportedSampleRate(double sampleRate) {
  const std::string rate = std::isfinite(sampleRate) ? fixed(sampleRate, std::fabs(sampleRate) < 1 ? 6 : 0)
                                                     : std::string(std::isnan(sampleRate) ? "NaN" : "infinite");
  return {Kind::unsupportedSampleRate, sampleRate,
          "The sample rate " + rate + " Hz is outside the supported 1000 to 1000000 Hz"};
}

std::optional<std::size_t> firstNonFiniteSample(std::span<const float> samples) {
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (!std::isfinite(samples[i])) return i;
  }
  return std::nullopt;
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
  const AudioFormat& format = buffer.format();
  requireSupportedSampleRate(format.sampleRate);
  if (format.sampleFormat != SampleFormat::float32) return;
  std::optional<std::uint32_t> first;
  for (std::uint32_t c = 0; c < format.channelCount; ++c) {
    const std::uint32_t frames = first.value_or(buffer.frameLength());
    for (std::uint32_t f = 0; f < frames; ++f) {
      if (!std::isfinite(buffer.sample(f, c))) {
        first = f;
        break;
      }
    }
  }
  if (first) throw AudioInputError::nonFiniteSample(double(*first) / format.sampleRate);
}

}  // namespace sonalith
