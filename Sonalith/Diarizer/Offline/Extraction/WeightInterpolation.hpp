#pragma once

#include <span>
#include <vector>

namespace sonalith::WeightInterpolation {

// Linear resampling of a frame mask between frame rates, on half-sample centres.
struct InterpolationCoefficients {
  std::vector<int> lowerIndices;
  std::vector<int> upperIndices;
  std::vector<float> lowerWeights;
  std::vector<float> upperWeights;
  int maxSourceIndex = 0;
  int outputLength = 0;

  // Both lengths at least 1.
  InterpolationCoefficients(int inputLength, int outputLength);
  // `values` holds the input length's values; empty gives empty.
  std::vector<float> interpolate(std::span<const float> values) const;
};

}  // namespace sonalith::WeightInterpolation
