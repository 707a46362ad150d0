#pragma once

#include "Platform/NeuralRuntime/FeatureValue.hpp"
#include "Platform/NeuralRuntime/Model.hpp"
#include "Platform/NeuralRuntime/MultiArray.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string_view>
#include <vector>

namespace sonalith {

// Sets every element of the array to `value` (one buffer fill when the layout allows).
void resetData(platform::MultiArray& array, double value);

// Overwrites the receiver's elements with the source's, index by index in row-major order
// (one block move when both have the same type, shape and strides). Throws
// std::invalid_argument when the source has fewer elements than the receiver.
void copyData(platform::MultiArray& receiver, const platform::MultiArray& source);

// The first `count` elements (all when not given) in logical row-major order as floats,
// whatever the element type and strides: float16 through the exact half conversion, the
// others by value. How every model output is read. Throws std::invalid_argument for a
// negative count or one above the element count.
std::vector<float> readFloats(const platform::MultiArray& array, std::optional<int64_t> count = std::nullopt);
// The same into `out`, whose size is the count.
void readFloats(const platform::MultiArray& array, std::span<float> out);

// Rows [0, rows) of a [1, F, V, ...] array (axis 1 the rows, axis 2 the columns, index 0 on
// every other axis), row after row as readFloats reads them. Throws std::invalid_argument for
// a rank below 3 or rows outside [0, F].
std::vector<float> readRows(const platform::MultiArray& array, int64_t rows);

// The model's prediction; failures pass through unchanged.
platform::DictionaryFeatureProvider compatPrediction(const platform::Model& model,
                                                     const platform::FeatureProvider& input,
                                                     const platform::PredictionOptions& options = {});

}  // namespace sonalith
