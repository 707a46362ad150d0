#include "Sonalith/TTS/StyleTTS2/Pipeline/Sampler/StyleTTS2NoiseSource.hpp"

#include <cfloat>
#include <cmath>
#include <numbers>

#include "Sonalith/TTS/Shared/SplitMix64.hpp"

namespace sonalith {

namespace {

// The top 53 bits of one output, in [0, 1).
double uniform(uint64_t& state) { return static_cast<double>(SplitMix64::next(state) >> 11) * 0x1.0p-53; }

}  // namespace

float StyleTTS2NoiseSource::nextGaussian() {
  double u1 = uniform(state);
  double u2 = uniform(state);
  // log(0) and a zero angle are kept off by the smallest normal double.
  if (u1 == 0.0) u1 = DBL_MIN;
  if (u2 == 0.0) u2 = DBL_MIN;
  const double r = std::sqrt(-2.0 * std::log(u1));
  const double theta = 2.0 * std::numbers::pi * u2;
  return static_cast<float>(r * std::cos(theta));
}

std::vector<float> StyleTTS2NoiseSource::nextGaussianArray(int64_t count) {
  std::vector<float> out;
  if (count <= 0) return out;
  out.reserve(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) out.push_back(nextGaussian());
  return out;
}

}  // namespace sonalith
