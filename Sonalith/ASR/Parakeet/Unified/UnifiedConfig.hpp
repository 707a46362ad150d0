#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Sonalith/Catalog/ModelOptions.hpp"

namespace sonalith {

// Frame geometry and model dimensions of one unified model variant. A window is left context
// (already decoded), the chunk decoded now and right context (decoded with the next window).
struct UnifiedConfig {
  int64_t leftFrames = 0;
  int64_t chunkFrames = 0;
  int64_t rightFrames = 0;
  int64_t sampleRate = 0;
  int64_t frameSamples = 0;
  int64_t melFeatures = 0;
  int64_t decoderLayers = 0;
  int64_t decoderHidden = 0;
  int64_t blankIdx = 0;
  int64_t maxSymbolsPerFrame = 0;

  // The models in use: 16 kHz, 80 ms frames, 128 mel bands, a 2 × 640 decoder state, blank 1024.
  static UnifiedConfig standard(int64_t left, int64_t chunk, int64_t right) {
    return {left, chunk, right, 16000, 1280, 128, 2, 640, 1024, 10};
  }

  std::string contextSuffix() const;  // "70_13_13"
  int64_t windowSamples() const { return (leftFrames + chunkFrames + rightFrames) * frameSamples; }
  int64_t chunkSamples() const { return chunkFrames * frameSamples; }
  int64_t rightSamples() const { return rightFrames * frameSamples; }
  int64_t latencyMs() const { return (chunkFrames + rightFrames) * frameSamples * 1000 / sampleRate; }
  bool operator==(const UnifiedConfig&) const = default;
};

std::string_view rawValue(UnifiedEncoderPrecision precision);

// Logged when an int8 encoder does not load; the error is passed on.
inline constexpr std::string_view unifiedInt8LoadFailure =
    "int8 unified encoder failed to load. On some A-series chips (A16 verified) it cannot build an execution plan "
    "on any compute unit even from an intact download \u2014 retry with encoderPrecision: .fp16 (issue #828). "
    "Underlying error: ";

// A piece as transcript text: every word-start mark "\u2581" made a space.
std::string unifiedTokenText(std::string_view piece);
// Exactly "int8" or "fp16".
std::optional<UnifiedEncoderPrecision> unifiedEncoderPrecisionFromRawValue(std::string_view raw);

}  // namespace sonalith
