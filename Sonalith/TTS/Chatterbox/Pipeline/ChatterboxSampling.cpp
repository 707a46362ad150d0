/*
 * Turns guided logits into one sampled speech token and supplies the seeded draws of a synthesis.
 * chatterboxSample reshapes the logits into probabilities in a fixed order, takes exactly one
 * unitDouble, and walks the result with chatterboxPick. Every consumer advances the same
 * ChatterboxRandom state, so adding, removing or reordering a draw changes all later values for
 * that seed.
 */
#include "Sonalith/TTS/Chatterbox/Pipeline/ChatterboxSampling.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <unordered_set>

#include "Sonalith/TTS/Shared/SplitMix64.hpp"

namespace sonalith {

uint64_t ChatterboxRandom::next() { return SplitMix64::next(state); }

// Keeps the top 53 bits, so the result is a multiple of 2^-53 and never reaches 1.
double ChatterboxRandom::unitDouble() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

float ChatterboxRandom::gaussian(double u1, double u2) {
  // u1 is clamped to 1e-12 so that log(0) never occurs; this caps the magnitude near sqrt(−2·ln
  // 1e-12) ≈ 7.43.
  return static_cast<float>(std::sqrt(-2.0 * std::log(std::max(u1, 1e-12))) * std::cos(2.0 * M_PI * u2));
}

float ChatterboxRandom::gaussianDraw() {
  const double u1 = unitDouble();
  const double u2 = unitDouble();
  return gaussian(u1, u2);
}

// Zero, negative and NaN entries are skipped. Example: p = [0.2, 0, 0.5, 0.3] and r = 0.6 leave
// 0.4 after id 0 and −0.1 after id 2, so 2 is returned.
int64_t chatterboxPick(std::span<const float> p, float r) {
  int64_t lastPositive = -1;
  for (size_t i = 0; i < p.size(); ++i) {
    if (!(p[i] > 0.0f)) continue;
    lastPositive = static_cast<int64_t>(i);
    r -= p[i];
    if (r <= 0.0f) return lastPositive;
  }
  // r can outlast the sum when rounding leaves the probabilities slightly short of 1.
  return lastPositive < 0 ? 0 : lastPositive;
}

std::vector<float> chatterboxProbabilities(std::span<float> logits, const std::vector<int64_t>& generated,
                                           float temperature, float repetitionPenalty, float minP, float topP) {
  const auto n = static_cast<int64_t>(logits.size());
  if (repetitionPenalty != 1.0f) {
    std::unordered_set<int64_t> seen;
    for (int64_t id : generated) {
      // The set penalizes each distinct id once, however often it repeats.
      if (id < 0 || id >= n || !seen.insert(id).second) continue;
      float& v = logits[static_cast<size_t>(id)];
      // With a penalty above 1, both branches lower the logit: with penalty 2, a logit of 3
      // becomes 1.5 and −1 becomes −2.
      v = v >= 0.0f ? v / repetitionPenalty : v * repetitionPenalty;
    }
  }
  if (temperature != 1.0f) {
    // Clamping keeps a zero or tiny temperature from dividing by zero.
    const float t = temperature <= 1e-6f ? 1e-6f : temperature;
    const float scale = 1.0f / t;
    for (float& v : logits) v *= scale;
  }
  std::vector<float> p(logits.size());
  if (!p.empty()) {
    // Subtracting the maximum keeps every exponential at or below 1, so none overflows.
    const float m = *std::max_element(logits.begin(), logits.end());
    float sum = 0.0f;
    for (size_t i = 0; i < p.size(); ++i) {
      p[i] = std::exp(logits[i] - m);
      sum += p[i];
    }
    for (float& v : p) v /= sum;
  }
  if (minP > 0.0f && !p.empty()) {
    // The floor is relative to the top probability; with minP ≤ 1 that top entry survives and the
    // renormalizing sum stays positive.
    const float floor = minP * *std::max_element(p.begin(), p.end());
    float sum = 0.0f;
    for (float& v : p) {
      if (v < floor) v = 0.0f;
      sum += v;
    }
    for (float& v : p) v /= sum;
  }
  if (topP < 1.0f && !p.empty()) {
    std::vector<int32_t> order(p.size());
    std::iota(order.begin(), order.end(), 0);
    // Descending, with ties keeping the lower id first. Example: [0.5, 0.3, 0.2] with topP 0.7
    // stops at k = 1 with running 0.8 and leaves [0.625, 0.375, 0].
    std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return p[a] > p[b]; });
    float running = 0.0f;
    size_t k = 0;
    for (; k < order.size(); ++k) {
      running += p[order[k]];
      if (running >= topP) break;
    }
    for (size_t j = k + 1; j < order.size(); ++j) p[order[j]] = 0.0f;
    for (float& v : p) v /= running;
  }
  return p;
}

int64_t chatterboxSample(std::span<float> logits, const std::vector<int64_t>& generated, float temperature,
                         float repetitionPenalty, float minP, float topP, ChatterboxRandom& rng) {
  const auto p = chatterboxProbabilities(logits, generated, temperature, repetitionPenalty, minP, topP);
  // Exactly one draw per token, whatever the distribution.
  const auto r = static_cast<float>(rng.unitDouble());
  return chatterboxPick(p, r);
}

}  // namespace sonalith
