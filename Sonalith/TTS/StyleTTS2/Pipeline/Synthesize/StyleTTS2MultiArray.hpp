#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Platform/NeuralRuntime/MultiArray.hpp"

// Flat lists into and out of the runtime's arrays for the StyleTTS2 pipeline.
namespace sonalith::StyleTTS2MultiArray {

// Dense row-major arrays holding the values in order; the product of the shape is the value
// count (an empty shape is one element).
platform::MultiArray makeFloat32(std::span<const float> values, const std::vector<int64_t>& shape);
platform::MultiArray makeInt32(std::span<const int32_t> values, const std::vector<int64_t>& shape);
// One float per element in logical row-major order, through the array's strides and whatever its
// element type (half floats exactly).
std::vector<float> extractFloats(const platform::MultiArray& array);
std::vector<int64_t> shape(const platform::MultiArray& array);
// "[1, 512, 64]", as error messages write shapes.
std::string shapeText(const std::vector<int64_t>& shape);

}  // namespace sonalith::StyleTTS2MultiArray
