#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/NeuralRuntime/MultiArray.hpp"

namespace sonalith {

// A shape as an integer list, "[1, 1024, 188]".
std::string formatShape(const std::vector<int64_t>& shape);

// Copies `count` floats between strided vectors (strides in elements, may be negative).
void stridedCopy(const float* source, int64_t sourceStride, float* destination, int64_t destinationStride,
                 int64_t count);

// Read-only strided view of one encoder output, [1, hidden, T] or [1, T, hidden] Float32.
struct EncoderFrameView {
  int64_t hiddenSize = 0;
  int64_t count = 0;  // usable frames: min(time extent, valid length)
  platform::MultiArray array;  // kept alive by the view
  int timeAxis = 2;
  int hiddenAxis = 1;
  int64_t timeStride = 0;
  int64_t hiddenStride = 0;
  int64_t timeBaseOffset = 0;  // 0: our arrays address element 0 whatever the stride signs
  const float* basePointer = nullptr;

  // Throws ASRError::processingFailed on a shape, batch, hidden size, frame count or type
  // that the decoder cannot read.
  EncoderFrameView(const platform::MultiArray& encoderOutput, int64_t validLength, int64_t expectedHiddenSize);

  // Copies frame `index` (hiddenSize floats) to `destination` with the given element stride.
  void copyFrame(int64_t index, float* destination, int64_t destinationStride) const;
};

}  // namespace sonalith
