#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sonalith {

// Follows the attention from the speech being generated to the text and edits the guided
// logits before each sample: the stop is forbidden while the text is far from spoken, and
// forced when the speech lingers on its end, returns to earlier text, or repeats a token.
struct ChatterboxAlignmentAnalyzer {
  static constexpr float suppressed = -32768.0f;
  static constexpr float forced = 32768.0f;

  int textStart = 0;
  int textEnd = 0;
  int eosIndex = 0;
  std::vector<std::vector<float>> alignment;
  int currFramePos = 0;
  int textPosition = 0;
  bool started = false;
  bool complete = false;
  std::optional<int> completedAt;
  std::vector<int64_t> generatedTokens;

  ChatterboxAlignmentAnalyzer(int textStart, int textEnd, int eosIndex)
      : textStart(textStart), textEnd(textEnd), eosIndex(eosIndex) {}

  // Once per sampled token. Fails with processingFailed, before any change, for no rows, a
  // row shorter than textStart or eosIndex outside the logits.
  void step(std::span<float> logits, const std::vector<std::vector<float>>& alignRows,
            std::optional<int64_t> nextToken);
};

}  // namespace sonalith
