#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sonalith {

// Rows of CTC log-probabilities, one per encoder frame, one column per token id (blank included).
using CtcLogProbs = std::vector<std::vector<float>>;

// A term's best alignment: its score and its frames [startFrame, endFrame).
struct CtcSpot {
  float score = 0;
  int64_t startFrame = 0;
  int64_t endFrame = 0;
  bool operator==(const CtcSpot&) const = default;
};

// CTC dynamic programming of a token sequence with a free start and a free end. The id -1
// is a wildcard that matches any frames at no cost.
namespace CtcDPAlgorithm {

// T + 1 rows (row k: after k frames) by N + 1 columns (column m: the first m tokens consumed),
// each table in one block.
struct Tables {
  size_t columns = 1;
  std::vector<float> dpValues;
  std::vector<int64_t> backtrackValues;  // the alignment's first emitting frame
  std::vector<int64_t> lastMatchValues;  // one past its last emitting frame

  size_t rows() const { return dpValues.size() / columns; }
  float dp(size_t k, size_t m) const { return dpValues[k * columns + m]; }
  int64_t backtrack(size_t k, size_t m) const { return backtrackValues[k * columns + m]; }
  int64_t lastMatch(size_t k, size_t m) const { return lastMatchValues[k * columns + m]; }
};

Tables fillDPTable(const CtcLogProbs& logProbs, const std::vector<int64_t>& keywordTokens, int64_t blankId);
// The same over rows [firstRow, endRow) of the matrix, without copying them.
Tables fillDPTable(const CtcLogProbs& logProbs, int64_t firstRow, int64_t endRow,
                   const std::vector<int64_t>& keywordTokens, int64_t blankId);

int64_t nonWildcardCount(const std::vector<int64_t>& tokens);

// Every local peak of the length-normalized score that reaches `minScore` (or, when none
// does, the best row if it reaches it); overlapping or touching spots merged when asked.
std::vector<CtcSpot> ctcWordSpotMultiple(const CtcLogProbs& logProbs, const std::vector<int64_t>& keywordTokens,
                                         float minScore, bool mergeOverlap, int64_t blankId);

// Sorted by start (stably); a spot whose end reaches the next one's start absorbs it, taking
// the larger score, the start of the higher-scoring one (the earlier on a tie) and the later end.
std::vector<CtcSpot> mergeOverlappingSpots(std::vector<CtcSpot> spots);

}  // namespace CtcDPAlgorithm
}  // namespace sonalith
