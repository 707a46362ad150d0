#pragma once

#include "Platform/NeuralRuntime/FeatureValue.hpp"
#include "Platform/NeuralRuntime/Model.hpp"
#include "Platform/NeuralRuntime/MultiArray.hpp"

namespace sonalith {

// Sets every element of the array to `value` (one buffer fill when the layout allows).
void resetData(platform::MultiArray& array, double value);

// Overwrites the receiver's elements with the source's, index by index in row-major order
// (one block move when both have the same type, shape and strides). Throws
// std::invalid_argument when the source has fewer elements than the receiver.
void copyData(platform::MultiArray& receiver, const platform::MultiArray& source);

// The model's prediction; failures pass through unchanged.
platform::DictionaryFeatureProvider compatPrediction(const platform::Model& model,
                                                     const platform::FeatureProvider& input,
                                                     const platform::PredictionOptions& options = {});

}  // namespace sonalith
