#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "Platform/NeuralRuntime/MultiArray.hpp"

// The arrays the Kokoro stages exchange: made here (64-byte aligned, zeroed, with a zeroed tail),
// filled from values or from another stage's output, and read back as floats.
namespace sonalith::KokoroAneArrays {

// Zeroed bytes after the elements of every array made here.
inline constexpr std::size_t tailBytes = 16384;

// Dense row-major array of the shape, all zero.
platform::MultiArray makeArray(const std::vector<int64_t>& shape, platform::MultiArrayDataType dataType);

// The values must number exactly the shape's count.
platform::MultiArray int32Array(const std::vector<int64_t>& shape, std::span<const int32_t> values);
platform::MultiArray float16Array(const std::vector<int64_t>& shape, std::span<const float> values);
platform::MultiArray float32Array(const std::vector<int64_t>& shape, std::span<const float> values);

// A fresh array of the shape with the source's values in logical order, whatever its strides; the
// source must hold exactly the shape's count.
platform::MultiArray float16Array(const std::vector<int64_t>& shape, const platform::MultiArray& source);
platform::MultiArray float32Array(const std::vector<int64_t>& shape, const platform::MultiArray& source);

// Every element in logical order as a float.
std::vector<float> readFloats(const platform::MultiArray& array);

// Row-major with no gaps; dimensions of size 0 or 1 may carry any stride.
bool isContiguous(const platform::MultiArray& array);

// The layer's exact conversions over whole runs, vectorized where the processor can (same results).
void floatsToHalves(const float* source, uint16_t* target, std::size_t count);
void halvesToFloats(const uint16_t* source, float* target, std::size_t count);

}  // namespace sonalith::KokoroAneArrays
