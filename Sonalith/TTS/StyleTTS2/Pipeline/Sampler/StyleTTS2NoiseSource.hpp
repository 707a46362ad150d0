#pragma once

#include <cstdint>
#include <vector>

namespace sonalith {

// Seeded standard-normal noise for the fused diffusion sampler: one seed always gives the same
// noise. Copies are independent generators.
struct StyleTTS2NoiseSource {
  static constexpr uint64_t zeroSeedReplacement = 0xDEADBEEFCAFEBABEULL;

  // Seed 0 stands for zeroSeedReplacement (SplitMix64 works from any state, but 0 is the value a
  // caller passes when it means "no seed chosen").
  explicit StyleTTS2NoiseSource(uint64_t seed) : state(seed == 0 ? zeroSeedReplacement : seed) {}

  // Box–Muller's cosine half over two SplitMix64 uniforms; the sine partner is not kept.
  float nextGaussian();
  std::vector<float> nextGaussianArray(int64_t count);

  uint64_t state;
};

}  // namespace sonalith
