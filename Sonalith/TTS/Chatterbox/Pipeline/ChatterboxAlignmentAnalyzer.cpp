/*
 * Watches the decoder's attention over the text, one call per generation step, and edits that
 * step's logits to control stopping. Each call appends the given rows, cut to the text columns
 * reachable so far. It then updates the running text position, the clean-start flag, completion
 * and the recent tokens; these members persist, so calls must come in step order. The stop logit
 * is held down while attention is far from the end. Every logit but the stop is held down, and the
 * stop forced, after a long tail, renewed attention on early text or a repeated token.
 */
#include "Sonalith/TTS/Chatterbox/Pipeline/ChatterboxAlignmentAnalyzer.hpp"

#include <algorithm>
#include <string>

#include "Sonalith/TTS/Chatterbox/ChatterboxError.hpp"

namespace sonalith {

void ChatterboxAlignmentAnalyzer::step(std::span<float> logits, const std::vector<std::vector<float>>& alignRows,
                                       std::optional<int64_t> nextToken) {
  if (alignRows.empty()) throw ChatterboxError::processingFailed("no alignment rows");
  for (const auto& row : alignRows) {
    // Rows must reach textStart, or the cut would miss its first columns.
    if (static_cast<int64_t>(row.size()) < textStart) {
      throw ChatterboxError::processingFailed("alignment row of " + std::to_string(row.size()) +
                                              " values shorter than the text start " + std::to_string(textStart));
    }
  }
  if (eosIndex < 0 || static_cast<size_t>(eosIndex) >= logits.size()) {
    throw ChatterboxError::processingFailed("stop token outside the logits");
  }
  // S is the number of text columns; an end before the start gives zero.
  const int S = std::max(textEnd - textStart, 0);
  // 1. Cut the new rows to the text columns that may be reached so far.
  for (const auto& row : alignRows) {
    std::vector<float> cut(static_cast<size_t>(S), 0.0f);
    const int end = std::min(static_cast<int>(row.size()), textEnd);
    for (int k = textStart; k < end; ++k) cut[static_cast<size_t>(k - textStart)] = row[static_cast<size_t>(k)];
    // Columns past currFramePos are zeroed: with currFramePos at 2, only text columns 0..2 keep
    // their values.
    for (int k = currFramePos + 1; k < S; ++k) cut[static_cast<size_t>(k)] = 0.0f;
    alignment.push_back(std::move(cut));
  }
  const int T = static_cast<int>(alignment.size());
  // 2. Where the speech is now.
  const auto& last = alignment.back();
  // cur is the first column holding the last row's largest value, or 0 when there are no columns.
  const int cur = last.empty() ? 0 : static_cast<int>(std::max_element(last.begin(), last.end()) - last.begin());
  // 3. Larger jumps are taken as discontinuities.
  if (cur - textPosition >= -3 && cur - textPosition <= 6) textPosition = cur;
  // 4. A clean start: nothing on the end of the text yet, something on its beginning.
  if (!started) {
    float endMax = 0.0f, startMax = 0.0f;
    // Checks the last two rows' last two columns for the end, and every row's first four columns
    // for the start; a start weight of 0.6 with end weights at most 0.1 marks a clean start.
    for (int r = std::max(T - 2, 0); r < T; ++r) {
      for (int c = std::max(S - 2, 0); c < S; ++c) endMax = std::max(endMax, alignment[r][c]);
    }
    for (const auto& row : alignment) {
      for (int c = 0; c < std::min(S, 4); ++c) startMax = std::max(startMax, row[c]);
    }
    started = !(endMax > 0.1f) && startMax >= 0.5f;
  }
  // 5. Completion.
  if (!complete && textPosition >= S - 3) complete = true;
  // completedAt holds the row count when completion was first seen, so only rows appended by later
  // calls count toward the bad endings.
  if (complete && !completedAt) completedAt = T;
  // 6. Bad endings since completion.
  bool longTail = false, alignmentRepetition = false;
  if (complete) {
    float tails[3] = {0, 0, 0};
    float repetition = 0.0f;
    for (int r = *completedAt; r < T; ++r) {
      const auto& row = alignment[r];
      const int n = static_cast<int>(row.size());
      // Each of the last three columns sums its weights over those rows; a sum of 5 in any of
      // them, such as 0.5 over ten rows, is a long tail.
      for (int j = 0; j < std::min(n, 3); ++j) tails[j] += row[static_cast<size_t>(n - std::min(n, 3) + j)];
      if (S >= 6) {
        float m = 0.0f;
        // Each row adds its largest weight outside the text's last five columns; more than 5 in
        // total counts as repetition.
        for (int c = 0; c < S - 5; ++c) m = std::max(m, row[c]);
        repetition += m;
      }
    }
    longTail = std::max({tails[0], tails[1], tails[2]}) >= 5.0f;
    alignmentRepetition = S >= 6 && repetition > 5.0f;
  }
  // 7. Token history.
  if (nextToken) {
    generatedTokens.push_back(*nextToken);
    // Only the last eight tokens are kept; the last two matching counts only once three are
    // recorded.
    if (generatedTokens.size() > 8) generatedTokens.erase(generatedTokens.begin());
  }
  const size_t g = generatedTokens.size();
  const bool tokenRepetition = g >= 3 && generatedTokens[g - 1] == generatedTokens[g - 2];
  // 8. Too early to stop.
  if (S >= 6 && cur < S - 3) logits[static_cast<size_t>(eosIndex)] = suppressed;
  // 9. Stop now.
  if (longTail || alignmentRepetition || tokenRepetition) {
    // Every logit is overwritten first, so the forced stop overrides any earlier suppression of
    // the stop token.
    std::fill(logits.begin(), logits.end(), suppressed);
    logits[static_cast<size_t>(eosIndex)] = forced;
  }
  // Lets the next call's rows reach one more text column.
  ++currFramePos;
}

}  // namespace sonalith
