/*
 * Processes synthesized speech in place with three single-pass filters: a first-order high-pass, a
 * first-order low-pass and a second-order high shelf. applyTtsPostProcessing always runs the
 * high-pass first, then the shelf and the low-pass only when asked. Each filter returns early,
 * leaving the samples untouched, when the span is too short or its rate or cutoff is unusable.
 */
#include "Sonalith/TTS/Shared/AudioPostProcessor.hpp"

#include <cmath>

namespace sonalith {
namespace {

// 2π as the filters have always written it: one unit in the last place below float(2π).
constexpr float kTwoPi = 6.283185f;
// Stands for √2: dividing sin(w0) by it gives the shelf's slope-1 bandwidth term.
constexpr float kShelfQDivisor = 1.414f;

bool usable(float value) { return std::isfinite(value) && value > 0.0f; }

}  // namespace

void AudioPostProcessor::removeRumble(std::span<float> x, float sampleRate, float cutoffHz) {
  if (x.size() < 2 || !usable(sampleRate) || !usable(cutoffHz)) return;
  // alpha = rc/(rc+dt); at 80 Hz and a 24000 Hz rate it is about 0.98, so slow drift is removed
  // while speech passes.
  const float rc = 1.0f / (cutoffHz * kTwoPi);
  const float dt = 1.0f / sampleRate;
  const float alpha = rc / (rc + dt);
  float previousInput = x[0];
  float previousOutput = 0.0f;
  for (size_t i = 1; i < x.size(); ++i) {
    const float input = x[i];
    const float y = alpha * (previousOutput + input - previousInput);
    previousInput = input;
    previousOutput = y;
    x[i] = y;
  }
}

void AudioPostProcessor::smoothHighFrequencies(std::span<float> x, float sampleRate, float cutoffHz) {
  if (x.size() < 2 || !usable(sampleRate) || !usable(cutoffHz)) return;
  const float rc = 1.0f / (cutoffHz * kTwoPi);
  const float dt = 1.0f / sampleRate;
  // At 10000 Hz and a 24000 Hz rate, alpha is about 0.72, so each output keeps about 28% of the
  // previous one.
  const float alpha = dt / (dt + rc);
  float previous = x[0];
  for (size_t i = 1; i < x.size(); ++i) {
    const float y = (1.0f - alpha) * previous + alpha * x[i];
    previous = y;
    x[i] = y;
  }
}

void AudioPostProcessor::deEss(std::span<float> x, float sampleRate, float cutoffHz, float reductionDb) {
  if (x.size() < 3 || !usable(sampleRate) || !usable(cutoffHz) || !std::isfinite(reductionDb)) return;
  // a is the square root of the linear shelf gain: -6 dB gives about 0.71, so the highs end near
  // half amplitude.
  const float a = std::pow(10.0f, reductionDb / 40.0f);
  const float w0 = kTwoPi * cutoffHz / sampleRate;
  const float c = std::cos(w0);
  const float s = std::sin(w0);
  const float alpha = s / kShelfQDivisor;
  const float k = 2.0f * std::sqrt(a) * alpha;

  float b0 = a * ((a + 1.0f) + (a - 1.0f) * c + k);
  float b1 = -2.0f * a * ((a - 1.0f) + (a + 1.0f) * c);
  float b2 = a * ((a + 1.0f) + (a - 1.0f) * c - k);
  const float a0 = (a + 1.0f) - (a - 1.0f) * c + k;
  float a1 = 2.0f * ((a - 1.0f) - (a + 1.0f) * c);
  float a2 = (a + 1.0f) - (a - 1.0f) * c - k;
  b0 /= a0;
  b1 /= a0;
  b2 /= a0;
  a1 /= a0;
  a2 /= a0;

  // Transposed direct form II.
  float z1 = 0.0f, z2 = 0.0f;
  for (float& sample : x) {
    const float input = sample;
    const float y = b0 * input + z1;
    z1 = b1 * input - a1 * y + z2;
    z2 = b2 * input - a2 * y;
    sample = y;
  }
}

void AudioPostProcessor::applyTtsPostProcessing(std::span<float> samples, float sampleRate, float deEssAmount,
                                                bool smoothing) {
  removeRumble(samples, sampleRate, 80.0f);
  // A zero, positive or NaN amount fails this test and skips the shelf.
  if (deEssAmount < 0.0f) deEss(samples, sampleRate, 6000.0f, deEssAmount);
  if (smoothing) smoothHighFrequencies(samples, sampleRate, 10000.0f);
}

}  // namespace sonalith
