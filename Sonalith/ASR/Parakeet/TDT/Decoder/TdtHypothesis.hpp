#pragma once

#include <optional>
#include <vector>

#include "Sonalith/ASR/Parakeet/TDT/Decoder/TdtDecoderState.hpp"

namespace sonalith {

// One decode call's result. The four emitted lists have one entry per emitted token; the
// two suppressed lists one per token held back before the emission gate.
struct TdtHypothesis {
  float score = 0;  // sum of the emitted tokens' probabilities
  std::vector<int> ySequence;
  std::optional<TdtDecoderState> decState;
  std::vector<int> timestamps;  // global encoder frames
  std::vector<int> tokenDurations;
  std::vector<float> tokenConfidences;
  std::vector<int> suppressedTokens;
  std::vector<int> suppressedTimestamps;
  std::optional<int> lastToken;
};

}  // namespace sonalith
