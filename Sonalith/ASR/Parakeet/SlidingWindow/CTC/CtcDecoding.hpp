#pragma once

// CTC output to text: best-path decoding, prefix beam search with an optional word model, and
// the token-id-to-text step both end with. Matrices hold natural-log probabilities, one row per
// encoder frame and one column per token id, the blank included.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/NeuralRuntime/MultiArray.hpp"
#include "Sonalith/Shared/TokenPieceFile.hpp"

namespace sonalith {

class ARPALanguageModel;

using CtcLogProbRows = std::vector<std::vector<float>>;

// One hypothesis of the beam search.
struct CtcBeam {
  std::vector<int64_t> prefix;  // collapsed ids: blanks removed, repeats merged
  float pBlank = 0;             // alignments so far that give `prefix` and end in a blank
  float pNonBlank = 0;          // those that end in the last id of `prefix`
  float lmScore = 0;            // weighted word scores plus word bonuses so far
  std::vector<std::string> wordPieces;  // of the word under construction, first without its marker
  std::optional<std::string> prevWord;  // the last completed word

  float totalAcoustic() const;
  float total() const { return totalAcoustic() + lmScore; }
  std::optional<int64_t> lastToken() const;
};

// ln(e^a + e^b) in 32-bit floats, exact for negative infinity on either side.
float logAddExp(float a, float b);

// Pieces of the ids that have one, joined, U+2581 as a space, spaces and tabs trimmed at both ends.
std::string decodeCtcTokenIds(std::span<const int64_t> ids, const TokenPieces& vocabulary);

// Best path: per row the lowest id of the highest value; blanks and repeats dropped; empty rows
// skipped. A blank id outside the rows makes no id the blank.
std::string ctcGreedyDecode(const CtcLogProbRows& logProbs, const TokenPieces& vocabulary, int64_t blankId);
// The same over a float32 multi-array [1, T, V, ...] (rank 3 or more), read through its strides.
// Throws std::invalid_argument for another element type or rank.
std::string ctcGreedyDecode(const platform::MultiArray& logProbs, const TokenPieces& vocabulary, int64_t blankId);

// Prefix beam search keeping `beamWidth` hypotheses and trying the `tokenCandidates` best ids
// of each frame. With a model, each completed word adds wordBonus + lmWeight × its score after
// the word before it. Throws std::invalid_argument for a negative width or candidate count and
// for a row shorter than the first.
std::string ctcBeamSearch(const CtcLogProbRows& logProbs, const TokenPieces& vocabulary, const ARPALanguageModel* lm,
                          int64_t beamWidth, float lmWeight, float wordBonus, int64_t blankId,
                          int64_t tokenCandidates);
// The same over a float32 multi-array, as ctcGreedyDecode takes it.
std::string ctcBeamSearch(const platform::MultiArray& logProbs, const TokenPieces& vocabulary,
                          const ARPALanguageModel* lm, int64_t beamWidth, float lmWeight, float wordBonus,
                          int64_t blankId, int64_t tokenCandidates);

}  // namespace sonalith
