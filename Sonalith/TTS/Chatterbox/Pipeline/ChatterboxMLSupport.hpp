#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Sonalith/TTS/Chatterbox/Assets/ChatterboxTables.hpp"

namespace platform {
class MultiArray;
class ModelState;
class DictionaryFeatureProvider;
}  // namespace platform

namespace sonalith {

// The runtime chores both Chatterbox engines share.
struct ChatterboxMLSupport {
  // Every value of a half or single precision array in logical row-major order. The innermost
  // stride must be 1 (outer strides may be padded). Fails with processingFailed.
  static std::vector<float> floatBuffer(const platform::MultiArray& array);
  // The named output as floats, at least `minimum` of them: a short array is refused rather
  // than read past. A missing output fails with processingFailed(`missing`).
  static std::vector<float> readOutput(const platform::DictionaryFeatureProvider& out, const std::string& name,
                                       size_t minimum, const char* missing);
  static platform::MultiArray int32Scalar(int32_t value);
  // Row `r` of a table; a row outside it fails with processingFailed naming `what`.
  static const float* row(const ChatterboxTables::Table& table, int64_t r, const char* what);

  // Copies the prefill's key/value cache into the state buffers "kv_k_<n>" and "kv_v_<n>",
  // layer by layer, converting to half precision straight from the arrays (no whole-array
  // copy). An array holding fewer than
  // layerCount × layerElements values, or a state buffer missing or smaller than
  // layerElements, fails with processingFailed before anything is written.
  static void seedState(platform::ModelState& state, const platform::MultiArray& kvK, const platform::MultiArray& kvV,
                        int layerCount, int64_t layerElements);
};

}  // namespace sonalith
