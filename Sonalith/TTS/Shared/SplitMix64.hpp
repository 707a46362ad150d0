#pragma once

#include <cstdint>

// SplitMix64, the seeding mix of the synthesizers' random generators.
namespace sonalith::SplitMix64 {

inline constexpr uint64_t kGoldenGamma = 0x9E3779B97F4A7C15ULL;

inline constexpr uint64_t mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Advances `state` by one gamma and returns the mixed value.
inline constexpr uint64_t next(uint64_t& state) {
  state += kGoldenGamma;
  return mix(state);
}

}  // namespace sonalith::SplitMix64
