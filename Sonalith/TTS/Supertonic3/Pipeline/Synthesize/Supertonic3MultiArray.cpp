/*
 * Wraps flat vectors into runtime multi-arrays of a given shape and reads them back. make
 * multiplies the dimensions of the shape, refuses values whose count differs, then copies them in
 * order into a new array of the requested element type. extractFloats defers to readFloats.
 */
#include "Sonalith/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3MultiArray.hpp"

#include <algorithm>
#include <string>

#include "Sonalith/Shared/MultiArrayHelpers.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3Error.hpp"

namespace sonalith::Supertonic3MultiArray {

namespace {

template <typename T>
platform::MultiArray make(const std::vector<T>& values, const std::vector<int64_t>& shape,
                          platform::MultiArrayDataType type, const char* stage) {
  // An empty shape gives a count of 1, so it takes exactly one value.
  int64_t count = 1;
  for (const auto d : shape) count *= d;
  if (count != static_cast<int64_t>(values.size())) {
    throw Supertonic3Error::invalidTensorShape(stage, std::to_string(count) + " (shape " + supertonic3ShapeText(shape) + ")",
                                               std::to_string(values.size()));
  }
  platform::MultiArray array(shape, type);
  // Values are copied in flat order into the array's element storage.
  std::copy(values.begin(), values.end(), array.data<T>());
  return array;
}

}  // namespace

platform::MultiArray makeFloat32(const std::vector<float>& values, const std::vector<int64_t>& shape) {
  return make(values, shape, platform::MultiArrayDataType::Float32, "makeFloat32");
}

platform::MultiArray makeInt32(const std::vector<int32_t>& values, const std::vector<int64_t>& shape) {
  return make(values, shape, platform::MultiArrayDataType::Int32, "makeInt32");
}

std::vector<float> extractFloats(const platform::MultiArray& array) { return readFloats(array); }

}  // namespace sonalith::Supertonic3MultiArray
