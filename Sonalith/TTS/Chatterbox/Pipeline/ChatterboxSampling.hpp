#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace sonalith {

// The seeded draws of one synthesis: every consumer continues the same SplitMix64 state,
// which starts at the seed itself (no mixing first).
struct ChatterboxRandom {
  uint64_t state;
  explicit ChatterboxRandom(uint64_t seed) : state(seed) {}
  uint64_t next();
  // (next >> 11) × 2^-53, in [0, 1).
  double unitDouble();
  // Box-Muller, cosine branch only: two draws, u1 first.
  float gaussianDraw();
  static float gaussian(double u1, double u2);
};

// One speech token from the guided logits: repetition penalty, temperature, softmax, min-p,
// top-p, then exactly one draw. The logits are changed in place. Ids of `generated` outside
// the logits are ignored.
int64_t chatterboxSample(std::span<float> logits, const std::vector<int64_t>& generated, float temperature,
                         float repetitionPenalty, float minP, float topP, ChatterboxRandom& rng);

// The steps before the draw: the probabilities the draw walks.
std::vector<float> chatterboxProbabilities(std::span<float> logits, const std::vector<int64_t>& generated,
                                           float temperature, float repetitionPenalty, float minP, float topP);

// The draw step alone: the first id (ascending) at which r minus the positive probabilities
// so far reaches 0; the last positive id when r outlasts them; 0 with none positive.
int64_t chatterboxPick(std::span<const float> probabilities, float r);

}  // namespace sonalith
