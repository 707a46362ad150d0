#pragma once

#include "Platform/NeuralRuntime/MultiArray.hpp"
#include "Sonalith/Diarizer/LSEEND/LSEENDMetadata.hpp"

namespace sonalith {

// The six recurrent tensors the model reads and rewrites every chunk. Move-only: a duplicate is
// made with copy(). The tensors are aligned with padded strides, so copies honour the strides.
class LSEENDState {
 public:
  // Six cleared tensors shaped by the metadata (validated first).
  explicit LSEENDState(const LSEENDMetadata& metadata);
  LSEENDState(platform::MultiArray encRetKv, platform::MultiArray encRetScale, platform::MultiArray encConvCache,
              platform::MultiArray cnnWindow, platform::MultiArray decRetKv, platform::MultiArray decRetScale);
  LSEENDState(LSEENDState&&) noexcept = default;
  LSEENDState& operator=(LSEENDState&&) noexcept = default;
  LSEENDState(const LSEENDState&) = delete;
  LSEENDState& operator=(const LSEENDState&) = delete;

  // Zeroes every element in place.
  void reset();
  // Deep: six new aligned tensors with this state's contents.
  LSEENDState copy() const;
  // This state's contents into `other`'s tensors; shapes must match (std::invalid_argument).
  void copy(LSEENDState& other) const;

  platform::MultiArray encRetKv, encRetScale, encConvCache, cnnWindow, decRetKv, decRetScale;
};

}  // namespace sonalith
