/*
 * Builds runtime arrays from flat float or int32 lists by a byte copy into a freshly shaped array,
 * and reads arrays back as floats through the shared readFloats helper. Both builders go through
 * one template, which copies at most as many values as the shape holds.
 */
#include "Sonalith/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2MultiArray.hpp"

#include <algorithm>
#include <cstring>

#include "Sonalith/Shared/MultiArrayHelpers.hpp"

namespace sonalith::StyleTTS2MultiArray {

namespace {

template <class T>
platform::MultiArray make(std::span<const T> values, const std::vector<int64_t>& shape,
                          platform::MultiArrayDataType type) {
  platform::MultiArray array(shape, type);
  // Never past the array, even when a caller's count disagrees with the shape.
  const auto count = std::min(values.size(), static_cast<size_t>(array.count()));
  // The copy is byte for byte, so T must match the element type: the two wrappers pair float with
  // Float32 and int32_t with Int32.
  if (count) std::memcpy(array.dataPointer(), values.data(), count * sizeof(T));
  return array;
}

}  // namespace

platform::MultiArray makeFloat32(std::span<const float> values, const std::vector<int64_t>& shape) {
  return make(values, shape, platform::MultiArrayDataType::Float32);
}

platform::MultiArray makeInt32(std::span<const int32_t> values, const std::vector<int64_t>& shape) {
  return make(values, shape, platform::MultiArrayDataType::Int32);
}

std::vector<float> extractFloats(const platform::MultiArray& array) { return readFloats(array); }

std::vector<int64_t> shape(const platform::MultiArray& array) { return array.shape(); }

// Example: {1, 512, 64} gives "[1, 512, 64]", and an empty shape gives "[]".
std::string shapeText(const std::vector<int64_t>& shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(shape[i]);
  }
  return out + "]";
}

}  // namespace sonalith::StyleTTS2MultiArray
