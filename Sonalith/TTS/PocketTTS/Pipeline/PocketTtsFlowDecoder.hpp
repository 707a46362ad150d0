#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "Platform/NeuralRuntime/MultiArray.hpp"

namespace platform {
class Model;
}

namespace sonalith {

// xoshiro256** seeded by four SplitMix64 draws: the same seed, the same noise.
class SeededRNG {
 public:
  using result_type = uint64_t;
  explicit SeededRNG(uint64_t seed);
  uint64_t next();
  uint64_t operator()() { return next(); }
  static constexpr uint64_t min() { return 0; }
  static constexpr uint64_t max() { return std::numeric_limits<uint64_t>::max(); }
  const std::array<uint64_t, 4>& state() const { return state_; }

 private:
  std::array<uint64_t, 4> state_;
};

namespace PocketTtsSynthesizer {

// A uniform value in [0, 1] with 2^24 + 1 equally likely steps (rejection keeps them equal).
float uniformClosed(SeededRNG& rng);
// The 32 temperature-scaled Gaussian values of one frame (the cosine half of Box–Muller).
std::array<float, 32> frameNoise(SeededRNG& rng, float temperature);

// One fused flow-decoder call: transformer output (at least 1024 values, any float type)
// plus the frame's noise → the frame's 32-value latent.
std::vector<float> flowDecode(const platform::MultiArray& transformerOut, float temperature,
                              const platform::Model& model, SeededRNG& rng);

}  // namespace PocketTtsSynthesizer
}  // namespace sonalith
