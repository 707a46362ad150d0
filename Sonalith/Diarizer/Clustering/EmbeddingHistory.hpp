#pragma once

// The history rules that Speaker and SpeakerUtilities share: one place for the weak-embedding
// floor, the mean of a history, the bounded append and the merge cut.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "Sonalith/Diarizer/Clustering/SpeakerTypes.hpp"

namespace sonalith::embedding_history {

float sumOfSquares(std::span<const float> x);
// Sum of squares above 0.01, i.e. a Euclidean length above 0.1.
inline bool strongEnough(std::span<const float> x) { return sumOfSquares(x) > 0.01f; }

// The normalized mean of the vectors of the first one's length; nothing for no vectors or a
// first one of length 0.
std::optional<std::vector<float>> normalizedMean(const std::vector<std::span<const float>>& vectors);
std::optional<std::vector<float>> normalizedMean(const std::vector<RawEmbedding>& history);

// Appends, first dropping the entry with the oldest timestamp (the first of equal ones) when the
// history already holds `capacity` entries or more. A merge leaves the history newest first, so
// the first entry is not always the oldest.
void appendBounded(std::vector<RawEmbedding>& history, const RawEmbedding& entry, std::size_t capacity);

// a's entries then b's; when more than `capacity`, the `capacity` newest, newest first (stable).
std::vector<RawEmbedding> merged(const std::vector<RawEmbedding>& a, const std::vector<RawEmbedding>& b,
                                 std::size_t capacity);

}  // namespace sonalith::embedding_history
