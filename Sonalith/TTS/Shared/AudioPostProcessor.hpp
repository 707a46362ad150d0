#pragma once

#include <span>

namespace sonalith {

// In-place filters for synthesized speech, all in 32-bit float arithmetic, one pass each,
// without allocating. A sample rate or cutoff that is not a finite positive number (and a
// shelf gain that is not finite) leaves the samples unchanged rather than filling them with
// NaN or silence.
struct AudioPostProcessor {
  // First-order high-pass at `cutoffHz`; the first sample is kept.
  static void removeRumble(std::span<float> samples, float sampleRate, float cutoffHz);
  // First-order low-pass at `cutoffHz`; the first sample is kept.
  static void smoothHighFrequencies(std::span<float> samples, float sampleRate, float cutoffHz);
  // Second-order high shelf (slope 1) at `cutoffHz` with `reductionDb` of gain; negative cuts.
  static void deEss(std::span<float> samples, float sampleRate, float cutoffHz, float reductionDb);
  // High-pass at 80 Hz; then, when `deEssAmount` < 0, the shelf at 6000 Hz with that gain;
  // then, when `smoothing`, the low-pass at 10000 Hz.
  static void applyTtsPostProcessing(std::span<float> samples, float sampleRate, float deEssAmount, bool smoothing);
};

}  // namespace sonalith
