#pragma once

#include <cstdint>
#include <vector>

#include "Platform/NeuralRuntime/MultiArray.hpp"

// Float and integer lists to and from the runtime's multi-arrays.
namespace sonalith::Supertonic3MultiArray {

// A new array of the shape holding the values in order. Throws Supertonic3Error
// invalidTensorShape ("makeFloat32" / "makeInt32") when the counts differ.
platform::MultiArray makeFloat32(const std::vector<float>& values, const std::vector<int64_t>& shape);
platform::MultiArray makeInt32(const std::vector<int32_t>& values, const std::vector<int64_t>& shape);
// Every element as a float, in row-major order whatever the element type and strides.
std::vector<float> extractFloats(const platform::MultiArray& array);

}  // namespace sonalith::Supertonic3MultiArray
