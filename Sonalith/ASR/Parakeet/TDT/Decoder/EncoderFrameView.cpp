/*
 * Wraps a 3-D Float32 encoder output so the decoder can copy one frame's hidden vector at a time.
 * The constructor infers which axis holds the hidden size, records both strides and the usable
 * frame count, and rejects layouts it cannot read. `copyFrame` then reads `hiddenSize` floats from
 * the chosen time index, using `memcpy` when both sides are contiguous and an element loop
 * otherwise.
 */
#include "Sonalith/ASR/Parakeet/TDT/Decoder/EncoderFrameView.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "Sonalith/Shared/ASRError.hpp"

namespace sonalith {
namespace {

bool fitsInt32(int64_t v) {
  return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

}  // namespace

void stridedCopy(const float* source, int64_t sourceStride, float* destination, int64_t destinationStride,
                 int64_t count) {
  // Element i is read at `i * sourceStride` and written at `i * destinationStride`, so negative
  // strides walk backward. A count of 0 or less copies nothing.
  for (int64_t i = 0; i < count; ++i) destination[i * destinationStride] = source[i * sourceStride];
}

std::string formatShape(const std::vector<int64_t>& shape) {
  // An empty shape gives "[]".
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(shape[i]);
  }
  return out + "]";
}

EncoderFrameView::EncoderFrameView(const platform::MultiArray& encoderOutput, int64_t validLength,
                                   int64_t expectedHiddenSize)
    : hiddenSize(expectedHiddenSize), array(encoderOutput) {
  const auto& shape = encoderOutput.shape();
  if (shape.size() != 3) throw ASRError::processingFailed("Invalid encoder output shape: " + formatShape(shape));
  if (shape[0] != 1) throw ASRError::processingFailed("Unsupported batch dimension: " + std::to_string(shape[0]));
  // Axis 1 is tested first, so a shape such as [1, 1024, 1024] is read as [1, hidden, T].
  if (shape[1] == expectedHiddenSize) {
    hiddenAxis = 1;
    timeAxis = 2;
  } else if (shape[2] == expectedHiddenSize) {
    hiddenAxis = 2;
    timeAxis = 1;
  } else {
    throw ASRError::processingFailed("Encoder hidden size mismatch: " + formatShape(shape) + ", expected " +
                                     std::to_string(expectedHiddenSize));
  }
  const auto& strides = encoderOutput.strides();
  timeStride = strides[timeAxis];
  hiddenStride = strides[hiddenAxis];
  // For example, shape [1, 1024, 188] with a valid length of 200 gives 188 frames. A valid length
  // of 0 or less gives a count below 1 and throws.
  count = std::min(shape[timeAxis], validLength);
  if (count < 1) throw ASRError::processingFailed("Encoder output has no frames");
  // `basePointer` is read only after this check, so the float pointer never refers to data of
  // another type.
  if (encoderOutput.dataType() != platform::MultiArrayDataType::Float32) {
    throw ASRError::processingFailed("Unsupported encoder output type: " +
                                     std::string(platform::dataTypeName(encoderOutput.dataType())));
  }
  timeBaseOffset = 0;
  basePointer = encoderOutput.data<float>();
}

void EncoderFrameView::copyFrame(int64_t index, float* destination, int64_t destinationStride) const {
  if (index < 0 || index >= count) {
    throw ASRError::processingFailed("Encoder frame index out of range: " + std::to_string(index));
  }
  // The time offset uses the array's own stride, so frames of a [1, T, hidden] layout are
  // addressed the same way.
  const float* source = basePointer + index * timeStride + timeBaseOffset;
  if (hiddenStride == 0) throw ASRError::processingFailed("Invalid hidden stride: 0");
  // Each size and stride is limited to the int32 range before copying.
  if (!fitsInt32(hiddenSize)) throw ASRError::processingFailed("Hidden size exceeds supported range");
  if (!fitsInt32(hiddenStride)) throw ASRError::processingFailed("Hidden stride exceeds supported range");
  if (!fitsInt32(destinationStride)) throw ASRError::processingFailed("Destination stride exceeds supported range");
  if (hiddenStride == 1 && destinationStride == 1) {
    // `memcpy` with identical source and destination is undefined behavior, so copying a frame
    // onto itself is skipped.
    if (destination != source) std::memcpy(destination, source, static_cast<size_t>(hiddenSize) * sizeof(float));
    return;
  }
  stridedCopy(source, hiddenStride, destination, destinationStride, hiddenSize);
}

}  // namespace sonalith
