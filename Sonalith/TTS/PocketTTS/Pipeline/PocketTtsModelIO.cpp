/*
 * Helpers for the float arrays that the PocketTTS model calls take and return. They build
 * zero-padded float32 inputs and fixed-size conditioning chunks, read outputs with a bounds check,
 * make deep copies, and format seconds for log lines. Each helper stands alone except
 * conditioningChunk, which builds its array through floatArray.
 */
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsModelIO.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Sonalith/Shared/MultiArrayHelpers.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTTSError.hpp"

namespace sonalith::PocketTtsSynthesizer {

platform::MultiArray floatArray(std::vector<int64_t> shape, std::span<const float> values) {
  platform::MultiArray array(std::move(shape), platform::MultiArrayDataType::Float32);
  // Copies as many values as both the array and the span can hold, so extra input values are
  // dropped and an empty span copies nothing.
  const auto n = std::min<int64_t>(array.count(), std::ssize(values));
  if (n > 0) std::memcpy(array.dataPointer(), values.data(), static_cast<std::size_t>(n) * sizeof(float));
  return array;
}

platform::MultiArray conditioningChunk(std::span<const float> flat, int64_t done, int64_t rows) {
  constexpr int64_t kDim = 1024;
  // Example: with 3000 flat floats, done 2 and rows 5, 3000 − 2048 = 952 values are left, and the
  // clamp to [0, 5120] keeps all 952, which is row 2 and part of row 3. When done is past the end,
  // available is 0 and the subspan starts at 0 so it stays in range. The array is always [1, 256,
  // 1024], whatever rows is.
  const int64_t available = std::clamp<int64_t>(std::ssize(flat) - done * kDim, 0, rows * kDim);
  return floatArray({1, 256, kDim}, flat.subspan(available ? done * kDim : 0, available));
}

std::vector<float> readFloatArray(const platform::MultiArray& array, int64_t count, const std::string& model,
                                  const std::string& output) {
  // Checks the size before reading, so a short output becomes an error that names the model
  // instead of a read past the end.
  if (array.count() < count)
    throw PocketTTSError(PocketTTSError::Kind::processingFailed,
                         model + " output " + output + " has " + std::to_string(array.count()) +
                             " values, expected at least " + std::to_string(count));
  return readFloats(array, count);
}

std::string fixedDecimals(double value, int digits) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", digits, value);
  return buffer;
}

platform::MultiArray cloneArray(const platform::MultiArray& source) {
  // A non-contiguous source goes through contiguousCopy. Only a contiguous one is block-copied,
  // keeping its own strides, so the byte count equals count × element size.
  if (!source.isContiguous()) return source.contiguousCopy();
  platform::MultiArray copy = platform::MultiArray::allocate(
      source.shape(), source.dataType(), source.strides(),
      static_cast<std::size_t>(source.count()) * platform::elementSize(source.dataType()), false);
  std::memcpy(copy.dataPointer(), source.dataPointer(),
              static_cast<std::size_t>(source.count()) * platform::elementSize(source.dataType()));
  return copy;
}

}  // namespace sonalith::PocketTtsSynthesizer
