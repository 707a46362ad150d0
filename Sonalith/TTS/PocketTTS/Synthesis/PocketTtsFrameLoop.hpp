#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "Base/AppLogger.hpp"

// The frame loop that streams and both session forms share: budget, end of speech, tail and the
// exhausted-cache rule.
namespace sonalith::PocketTtsSynthesizer {

struct ChunkLoop {
  int64_t position = 0;       // the cache position after conditioning
  int estimate = 0;           // the text's frame estimate
  int framesAfterEos = 0;
  std::string eosLogPrefix;   // "... EOS at step " follows
  const AppLogger* log = nullptr;  // the synthesizer's when none
  // One model step; returns the end-of-speech logit.
  std::function<float()> advance;
  // Decodes and delivers the frame of step s.
  std::function<void(int)> emit;
  // Whether to stop (cancellation or a consumer that left).
  std::function<bool()> stopped;
};

// Runs the steps; returns normally when stopped, throws processingFailed when the cache's room
// ran out before the speech's tail.
void runChunkLoop(const ChunkLoop& loop);

// A seed from getrandom(2) when none is given.
uint64_t seedOrRandom(const std::optional<uint64_t>& seed);

}  // namespace sonalith::PocketTtsSynthesizer
