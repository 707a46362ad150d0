/*
 * Allocates, clears and duplicates the six recurrent tensors of an LSEEND state. Every tensor
 * comes from ANEMemoryUtils::createAlignedArray as Float32, so clearing walks spanElements()
 * floats from the data pointer. Copying goes through strideAwareCopy instead of a flat memory
 * copy. reset() and the copy into another state keep the existing allocations, while copy() builds
 * six new ones.
 */
#include "Sonalith/Diarizer/LSEEND/LSEENDState.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include "Sonalith/Shared/ANEMemoryUtils.hpp"

namespace sonalith {

namespace {

// Returns a new aligned Float32 array whose first spanElements() floats are set to zero, so no
// call reads uninitialised memory.
platform::MultiArray cleared(const std::vector<int64_t>& shape) {
  auto array = ANEMemoryUtils::createAlignedArray(shape, platform::MultiArrayDataType::Float32, true);
  float* data = array.data<float>();
  for (int64_t i = 0, n = array.spanElements(); i < n; ++i) data[i] = 0.0f;
  return array;
}

void zero(platform::MultiArray& array) {
  float* data = array.data<float>();
  for (int64_t i = 0, n = array.spanElements(); i < n; ++i) data[i] = 0.0f;
}

}  // namespace

// Sizes come from the validated metadata. With headDim d, each key-value tensor is [layers, batch,
// heads, d, d], and the decoder uses maxNspks where the encoder uses 1. The CNN window holds 2 ×
// convDelay frames of nUnits values.
LSEENDState::LSEENDState(const LSEENDMetadata& m) {
  m.validate();
  const int64_t d = m.headDim();
  encRetKv = cleared({m.encNLayers, 1, m.nHeads, d, d});
  encRetScale = cleared({m.encNLayers, 1});
  encConvCache = cleared({m.encNLayers, 1, m.convKernelSize, m.nUnits});
  cnnWindow = cleared({1, m.nUnits, 2 * m.convDelay});
  decRetKv = cleared({m.decNLayers, m.maxNspks, m.nHeads, d, d});
  decRetScale = cleared({m.decNLayers, 1});
}

LSEENDState::LSEENDState(platform::MultiArray a, platform::MultiArray b, platform::MultiArray c,
                         platform::MultiArray d, platform::MultiArray e, platform::MultiArray f)
    : encRetKv(std::move(a)),
      encRetScale(std::move(b)),
      encConvCache(std::move(c)),
      cnnWindow(std::move(d)),
      decRetKv(std::move(e)),
      decRetScale(std::move(f)) {}

void LSEENDState::reset() {
  // Zeroes in place instead of reallocating, so the arrays keep their addresses.
  for (auto* t : {&encRetKv, &encRetScale, &encConvCache, &cnnWindow, &decRetKv, &decRetScale}) zero(*t);
}

LSEENDState LSEENDState::copy() const {
  const std::array<const platform::MultiArray*, 6> from = {&encRetKv, &encRetScale, &encConvCache,
                                                           &cnnWindow, &decRetKv,    &decRetScale};
  std::array<platform::MultiArray, 6> to;
  for (size_t i = 0; i < from.size(); ++i) {
    // Each new array takes its source's shape and data type; strideAwareCopy then moves the values
    // whatever padding the strides carry.
    to[i] = ANEMemoryUtils::createAlignedArray(from[i]->shape(), from[i]->dataType(), true);
    ANEMemoryUtils::strideAwareCopy(*from[i], to[i]);
  }
  // The order must match the constructor's parameters, encRetKv through decRetScale.
  return {to[0], to[1], to[2], to[3], to[4], to[5]};
}

void LSEENDState::copy(LSEENDState& other) const {
  // Writes into `other`'s existing tensors without allocating, so both states must have the same
  // shapes.
  ANEMemoryUtils::strideAwareCopy(encRetKv, other.encRetKv);
  ANEMemoryUtils::strideAwareCopy(encRetScale, other.encRetScale);
  ANEMemoryUtils::strideAwareCopy(encConvCache, other.encConvCache);
  ANEMemoryUtils::strideAwareCopy(cnnWindow, other.cnnWindow);
  ANEMemoryUtils::strideAwareCopy(decRetKv, other.decRetKv);
  ANEMemoryUtils::strideAwareCopy(decRetScale, other.decRetScale);
}

}  // namespace sonalith
