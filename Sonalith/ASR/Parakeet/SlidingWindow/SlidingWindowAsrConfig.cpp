/*
 * Turns the seconds-based window settings into 16 kHz sample counts, supplies preset
 * configurations, and checks a configuration before a stream runs. Each sample count goes through
 * toSamples on its own, so windowSamples is the sum of three truncated parts, not the truncated
 * sum. validate first checks that each duration is finite and not negative, then that the chunk
 * holds at least one sample, then that the whole window fits maxWindowSamples. The applying
 * overloads return modified copies and leave the receiver as it was.
 */
#include "Sonalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrConfig.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "Sonalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrError.hpp"
#include "Base/NumberFormat.hpp"

namespace sonalith {
namespace {

// Seconds to whole samples, truncated; values a sample count cannot hold saturate (validate()
// rejects them, the window arithmetic must not overflow before it does).
int64_t toSamples(double seconds) {
  const double samples = seconds * static_cast<double>(SlidingWindowAsrConfig::sampleRate);
  // NaN seconds map to 0 samples.
  if (std::isnan(samples)) return 0;
  constexpr double limit = 4.0e18;
  // Converting a double outside int64_t's range is undefined behaviour, so values beyond ±4e18
  // samples clamp to that bound first.
  if (samples >= limit) return static_cast<int64_t>(limit);
  if (samples <= -limit) return -static_cast<int64_t>(limit);
  // Truncates toward zero: 0.5 s gives 8000 samples, and 1e-5 s gives 0.16, which becomes 0.
  return static_cast<int64_t>(samples);
}

}  // namespace

SlidingWindowAsrConfig SlidingWindowAsrConfig::defaultConfig() { return SlidingWindowAsrConfig{}; }

SlidingWindowAsrConfig SlidingWindowAsrConfig::streaming() {
  // Defaults except a 1 s hypothesis chunk and a 0.8 confirmation threshold.
  SlidingWindowAsrConfig c;
  c.hypothesisChunkSeconds = 1.0;
  c.confirmationThreshold = 0.8;
  return c;
}

SlidingWindowAsrConfig SlidingWindowAsrConfig::custom(double chunkDuration, double confirmationThreshold) {
  SlidingWindowAsrConfig c;
  c.chunkSeconds = chunkDuration;
  // Half the chunk, capped at 1 s: an 11 s chunk gives 1.0 and a 1.5 s chunk gives 0.75; NaN is
  // mapped to 1.0 rather than left to std::min's comparison.
  c.hypothesisChunkSeconds = std::isnan(chunkDuration) ? 1.0 : std::min(chunkDuration * 0.5, 1.0);
  c.confirmationThreshold = confirmationThreshold;
  return c;
}

int64_t SlidingWindowAsrConfig::chunkSamples() const { return toSamples(chunkSeconds); }
int64_t SlidingWindowAsrConfig::leftContextSamples() const { return toSamples(leftContextSeconds); }
int64_t SlidingWindowAsrConfig::rightContextSamples() const { return toSamples(rightContextSeconds); }

int64_t SlidingWindowAsrConfig::windowSamples() const {
  // With the defaults of 2 + 11 + 2 s this is 32000 + 176000 + 32000 = 240000, exactly
  // maxWindowSamples.
  return leftContextSamples() + chunkSamples() + rightContextSamples();
}

ASRConfig SlidingWindowAsrConfig::asrConfig() const {
  ASRConfig::Options o;
  o.sampleRate = sampleRate;
  // An unset tdtConfig falls back to TdtConfig::defaultConfig(); language is not part of this
  // config and is passed per window instead.
  o.tdtConfig = tdtConfig.value_or(TdtConfig::defaultConfig());
  return ASRConfig(o);
}

void SlidingWindowAsrConfig::validate() const {
  const struct {
    const char* name;
    double seconds;
  } parts[] = {{"leftContextSeconds", leftContextSeconds},
               {"chunkSeconds", chunkSeconds},
               {"rightContextSeconds", rightContextSeconds}};
  // Finiteness and sign are checked for every part before any sample conversion, so the later
  // checks only ever see finite values.
  for (const auto& p : parts) {
    if (!std::isfinite(p.seconds)) {
      throw SlidingWindowAsrError::invalidConfiguration(std::string(p.name) + " must be a finite number of seconds");
    }
    if (p.seconds < 0) {
      throw SlidingWindowAsrError::invalidConfiguration(std::string(p.name) + " = " + formatDouble(p.seconds) +
                                                        "s must not be negative");
    }
  }
  // A chunk of no samples would never move the windows on.
  if (chunkSamples() < 1) {
    throw SlidingWindowAsrError::invalidConfiguration("chunkSeconds = " + formatDouble(chunkSeconds) +
                                                      "s is shorter than one sample at 16 kHz");
  }
  const int64_t window = windowSamples();
  // The defaults sit exactly at the limit and pass; chunkSeconds = 11.5 gives 184000 + 64000 =
  // 248000 samples and fails.
  if (window > maxWindowSamples) {
    // The message gives the summed seconds next to the summed samples, and the two can differ
    // slightly because each part truncates separately.
    const double sum = leftContextSeconds + chunkSeconds + rightContextSeconds;
    throw SlidingWindowAsrError::invalidConfiguration(
        "leftContextSeconds + chunkSeconds + rightContextSeconds = " + formatDouble(sum) + "s (" +
        std::to_string(window) + " samples) exceeds the model's maximum input of " +
        formatDouble(static_cast<double>(maxWindowSamples) / sampleRate) + "s (" + std::to_string(maxWindowSamples) +
        " samples at 16 kHz)");
  }
}

SlidingWindowAsrConfig SlidingWindowAsrConfig::applying(const TdtConfig& config) const {
  // A copy with only the TDT settings replaced.
  SlidingWindowAsrConfig c = *this;
  c.tdtConfig = config;
  return c;
}

SlidingWindowAsrConfig SlidingWindowAsrConfig::applying(std::optional<Language> lang) const {
  SlidingWindowAsrConfig c = *this;
  c.language = lang;
  return c;
}

}  // namespace sonalith
