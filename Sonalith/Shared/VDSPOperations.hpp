#pragma once

#include <span>
#include <vector>

// Single-precision vector routines shared by the speaker database and the offline diarizer.
namespace sonalith::VDSPOperations {

// x scaled to unit Euclidean length: every element multiplied by 1 / max(|x|, 1e-12), the
// reciprocal taken once. Empty stays empty; a zero vector stays zero; NaN spreads.
std::vector<float> l2Normalize(std::span<const float> x);

// ln(sum of exp(x[i])) without overflow (the maximum is taken out first); -inf for no input.
float logSumExp(std::span<const float> x);

}  // namespace sonalith::VDSPOperations
