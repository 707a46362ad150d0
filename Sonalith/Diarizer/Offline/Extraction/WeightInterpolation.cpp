/*
 * Precomputes, for each output position, two neighbouring input indices and their linear weights,
 * so that interpolate resamples inputLength values to outputLength values with one weighted pair
 * per output.
 */
#include "Sonalith/Diarizer/Offline/Extraction/WeightInterpolation.hpp"

#include <algorithm>
#include <cmath>

namespace sonalith::WeightInterpolation {

InterpolationCoefficients::InterpolationCoefficients(int inputLength, int outputLength) : outputLength(outputLength) {
  const float n = static_cast<float>(inputLength);
  const float scale = static_cast<float>(outputLength) / n;
  lowerIndices.resize(outputLength);
  upperIndices.resize(outputLength);
  lowerWeights.resize(outputLength);
  upperWeights.resize(outputLength);
  for (int i = 0; i < outputLength; ++i) {
    // Output centre i maps to input position (i + 0.5) * n / outputLength - 0.5, clamped to [0, n
    // - 1]. With n = 4 and 8 outputs, i = 3 gives 1.25: indices 1 and 2, weights 0.75 and 0.25.
    float p = (static_cast<float>(i) + 0.5f) / scale - 0.5f;
    if (p <= 0) {
      p = 0;
    } else if (p > n - 1) {
      p = n - 1;
    }
    const int lower = static_cast<int>(std::floor(p));
    const int upper = std::min(inputLength - 1, lower + 1);
    const float frac = p - static_cast<float>(lower);
    lowerIndices[i] = lower;
    upperIndices[i] = upper;
    lowerWeights[i] = 1 - frac;
    upperWeights[i] = frac;
    // The highest index interpolate reads; values needs at least this many entries plus one.
    maxSourceIndex = std::max(maxSourceIndex, upper);
  }
}

std::vector<float> InterpolationCoefficients::interpolate(std::span<const float> values) const {
  if (values.empty()) return {};
  std::vector<float> out(static_cast<std::size_t>(outputLength));
  for (int i = 0; i < outputLength; ++i) {
    out[i] = values[lowerIndices[i]] * lowerWeights[i] + values[upperIndices[i]] * upperWeights[i];
  }
  return out;
}

}  // namespace sonalith::WeightInterpolation
