#pragma once

#include <vector>

namespace sonalith {

// Limits of the greedy token-and-duration decoder.
struct TdtConfig {
  bool includeTokenDuration = true;  // public setting; the greedy decoder does not read it
  int maxSymbolsPerStep = 10;
  std::vector<int> durationBins = {0, 1, 2, 3, 4};
  int blankId = 8192;
  int boundarySearchFrames = 20;  // read by duplicate removal, not by the decoder
  int maxTokensPerChunk = 150;
  int consecutiveBlankLimit = 5;

  static TdtConfig defaultConfig() { return TdtConfig{}; }
  bool operator==(const TdtConfig&) const = default;
};

}  // namespace sonalith
