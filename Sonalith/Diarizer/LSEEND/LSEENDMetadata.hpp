#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sonalith {

// The model's description of its own geometry; every size of the front end and the diarizer
// derives from it.
struct LSEENDMetadata {
  int64_t chunkSize = 0;  // output frames per model call
  float frameDurationSeconds = 0;
  int64_t maxSpeakers = 0;  // columns of the output probabilities
  int64_t sampleRate = 0;
  int64_t maxNspks = 0;  // speaker axis of the decoder state
  int64_t hopLength = 0;
  int64_t winLength = 0;
  int64_t nMels = 0;
  int64_t contextSize = 0;  // mel frames of context before a chunk
  int64_t subsampling = 0;  // mel frames per output frame
  int64_t convDelay = 0;    // output frames the convolution stage lags its input
  int64_t nUnits = 0;
  int64_t nHeads = 0;
  int64_t encNLayers = 0;
  int64_t decNLayers = 0;
  int64_t convKernelSize = 0;

  // Every tensor, audio window and mel window the geometry makes stays within this many floats.
  static constexpr int64_t maxTensorElements = int64_t{1} << 28;

  int64_t melFrames() const { return (chunkSize - 1) * subsampling + 2 * contextSize + 1; }
  // The smallest power of two not below winLength; 0 for a window of 0 or less.
  int64_t nFFT() const;
  int64_t headDim() const { return nHeads == 0 ? 0 : nUnits / nHeads; }

  // Decodes a JSON object whose keys are in snake or lower camel case, every key required.
  // Throws nlohmann's errors for malformed, incomplete or mistyped text.
  static LSEENDMetadata fromJson(std::string_view text);
  // Camel-case keys.
  std::string toJson() const;
  // Throws LSEENDError::initializationFailed naming the first field that makes the model
  // impossible to build (a size of 0 or below, a negative delay or context, a sample rate, hop
  // or window below 1, a window whose DFT the queue cannot hold, sizes beyond the bound).
  void validate() const;

  bool operator==(const LSEENDMetadata&) const = default;
};

}  // namespace sonalith
