#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Platform/NeuralRuntime/MultiArray.hpp"

// Small array helpers the PocketTTS model calls share.
namespace sonalith::PocketTtsSynthesizer {

// A new 32-bit float array of `shape` whose first values are `values` (one block copy), the rest zero.
platform::MultiArray floatArray(std::vector<int64_t> shape, std::span<const float> values);

// The [1, 256, 1024] conditioning input of one prefill call: rows [done, done + rows) of the flat
// list, as many as it holds, the rest zero.
platform::MultiArray conditioningChunk(std::span<const float> flat, int64_t done, int64_t rows);

// The first `count` values in logical order, whatever the element type and strides. An array
// with fewer values fails with processingFailed naming the model and output instead of being
// read past its end.
std::vector<float> readFloatArray(const platform::MultiArray& array, int64_t count, const std::string& model = "model",
                                  const std::string& output = "output");

// `value` with `digits` decimals, as the load and clone lines print seconds.
std::string fixedDecimals(double value, int digits);

// A deep copy of the same shape and element type, by raw block copy.
platform::MultiArray cloneArray(const platform::MultiArray& source);

}  // namespace sonalith::PocketTtsSynthesizer
