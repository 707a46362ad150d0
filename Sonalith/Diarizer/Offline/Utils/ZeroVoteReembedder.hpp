#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace sonalith {

// Stretches that got one speaker only by the tie-break (no cluster had any activation there),
// re-embedded and given to the nearest centroid.
namespace ZeroVoteReembedder {

struct Assignment {
  int clusterIndex = 0;
  std::vector<double> similarities;  // cosine to every centroid, in order
};

// Half-open frame ranges [first, second) of count-1 frames whose activation row is all zero,
// at least `minDurationSeconds` long.
std::vector<std::pair<int64_t, int64_t>> detectRuns(const std::vector<int>& speakerCountPerFrame,
                                                    const std::vector<std::vector<double>>& activationSums,
                                                    double frameDuration, double minDurationSeconds);

// The first centroid of highest cosine similarity; nothing for an empty or non-finite embedding,
// a centroid of another length or a similarity that is not finite.
std::optional<Assignment> assignment(const std::vector<double>& embedding,
                                     const std::vector<std::vector<double>>& centroids);

}  // namespace ZeroVoteReembedder

}  // namespace sonalith
