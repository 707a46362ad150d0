#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <unordered_set>
#include <string>
#include <vector>

#include "Sonalith/ASR/Parakeet/ASRTypes.hpp"
#include "Sonalith/ASR/Parakeet/TDT/Decoder/Vocabulary.hpp"
#include "Base/AppLogger.hpp"

namespace sonalith {

// Token identifiers to text: pieces joined, word-start markers become spaces, spaces and
// tabs trimmed at both ends; unknown identifiers and empty pieces are skipped.
std::string convertTokensToText(const std::vector<int>& tokenIds, const Vocabulary& vocabulary);

// Transcript confidence in [0.1, 1.0].
float calculateConfidence(int64_t tokenCount, bool isEmpty, const std::vector<float>& tokenConfidences,
                          const AppLogger& logger);

// Frames by which timestamps move earlier: "TDT_EMISSION_DELAY_FRAMES", 1 when unset or not a
// decimal integer. Read on every call.
int64_t emissionDelayFrames();

std::vector<TokenTiming> createTokenTimings(const std::vector<int>& tokenIds, const std::vector<int>& timestamps,
                                            const std::vector<float>& confidences,
                                            const std::vector<int>& tokenDurations, const Vocabulary& vocabulary);

struct DedupResult {
  std::vector<int> deduped;
  int64_t removedCount = 0;
};

// Drops the beginning of `current` that repeats the end of `previous`.
DedupResult removeDuplicateTokenSequence(const std::vector<int>& previous, const std::vector<int>& current,
                                         int64_t maxOverlap, const std::optional<std::vector<int>>& previousTimestamps,
                                         const std::optional<std::vector<int>>& currentTimestamps,
                                         int64_t frameTolerance, const std::optional<std::unordered_set<int>>& punctuationTokens,
                                         int64_t boundarySearchFrames, const AppLogger& logger);

}  // namespace sonalith
