/*
 * Plans sample windows. Each step advances by chunkFrames, and the first also waits for right
 * context. Each window reaches back by left, chunk and right context.
 */
#include "Sonalith/ASR/Parakeet/Unified/UnifiedStreamingWindower.hpp"

#include <algorithm>

namespace sonalith {

std::optional<UnifiedStreamingWindower::Plan> UnifiedStreamingWindower::nextWindow(int64_t total, bool isFinal) {
  if (finalFlushEmitted) return std::nullopt;
  const int64_t F = config.frameSamples;
  const int64_t step = config.chunkFrames * F;
  // With F = 10, chunk 4 and right 2, windows end at 60, then 100, then 140.
  const int64_t target = consumedSamples == 0 ? step + config.rightFrames * F : consumedSamples + step;
  int64_t end = 0;
  if (total >= target) {
    end = target;
  } else if (!isFinal) {
    return std::nullopt;
  } else if (consumedSamples < total || (consumedSamples == total && total >= 1)) {
    end = total;
  } else {
    return std::nullopt;
  }
  const bool last = isFinal && end >= total;
  if (last) finalFlushEmitted = true;
  int64_t start = std::max<int64_t>(0, end - (config.leftFrames + config.chunkFrames + config.rightFrames) * F);
  start = (start + F - 1) / F * F;
  consumedSamples = end;
  return Plan{start, end, start / F, last ? 0 : config.rightFrames};
}

}  // namespace sonalith
