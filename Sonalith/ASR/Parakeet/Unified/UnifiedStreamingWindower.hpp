#pragma once

#include <cstdint>
#include <optional>

#include "Sonalith/ASR/Parakeet/Unified/UnifiedConfig.hpp"

namespace sonalith {

// Plans the windows of a stream. Positions are absolute from the stream's first sample (frame).
// `decodedFrames` is only kept here; the recognizer advances it.
struct UnifiedStreamingWindower {
  struct Plan {
    int64_t startSample = 0;  // a multiple of frameSamples
    int64_t endSample = 0;    // exclusive
    int64_t startFrame = 0;
    int64_t rightContextFrames = 0;  // valid frames at the end not to decode now; 0 for the last window
    bool operator==(const Plan&) const = default;
  };

  UnifiedConfig config;
  int64_t consumedSamples = 0;
  int64_t decodedFrames = 0;
  bool finalFlushEmitted = false;

  explicit UnifiedStreamingWindower(UnifiedConfig c) : config(c) {}

  // The next window once a step of audio (the first one with its right context) has arrived;
  // with `isFinal`, the windows up to the end, the last one releasing the held-back frames even
  // without new audio. Advances `consumedSamples`.
  std::optional<Plan> nextWindow(int64_t totalSamples, bool isFinal);
};

}  // namespace sonalith
