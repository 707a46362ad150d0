/*
 * Computes L2 normalization and log-sum-exp over float spans with plain loops.
 */
#include "Sonalith/Shared/VDSPOperations.hpp"

#include <cmath>
#include <limits>

namespace sonalith::VDSPOperations {

std::vector<float> l2Normalize(std::span<const float> x) {
  if (x.empty()) return {};
  float s = 0.0f;
  for (float v : x) s += v * v;
  float norm = std::sqrt(s);
  constexpr float floor = 1e-12f;
  // A zero vector gets norm 1e-12, so each element is 0 × 1e12 = 0 instead of a division by zero.
  if (norm <= floor) norm = floor;  // an ordered comparison: a NaN norm stays NaN
  const float scale = 1.0f / norm;
  std::vector<float> out(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = x[i] * scale;
  return out;
}

float logSumExp(std::span<const float> x) {
  if (x.empty()) return -std::numeric_limits<float>::infinity();
  float m = x[0];
  for (std::size_t i = 1; i < x.size(); ++i) {
    if (m < x[i]) m = x[i];
  }
  float sum = 0.0f;
  // Taking out the maximum makes the largest term exp(0) = 1 and the others at most 1, so the sum
  // stays within [1, n]; {1000, 1000} gives 1000 + ln 2.
  for (float v : x) sum += std::exp(v + -m);
  return m + std::log(sum);
}

}  // namespace sonalith::VDSPOperations
