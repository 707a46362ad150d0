/*
 * Finds stretches of frames that got one speaker with no activation behind it, and picks the
 * closest centroid for a new embedding. detectRuns scans the frames once and emits half-open runs
 * that last long enough in seconds. assignment scores one embedding against every centroid by
 * cosine similarity and keeps the first maximum. The two functions share no state.
 */
#include "Sonalith/Diarizer/Offline/Utils/ZeroVoteReembedder.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace sonalith::ZeroVoteReembedder {

std::vector<std::pair<int64_t, int64_t>> detectRuns(const std::vector<int>& speakerCountPerFrame,
                                                    const std::vector<std::vector<double>>& activationSums,
                                                    double frameDuration, double minDurationSeconds) {
  std::vector<std::pair<int64_t, int64_t>> runs;
  // Written as a negated comparison so that a zero, negative or NaN frame duration all yield no
  // runs.
  if (!(frameDuration > 0)) return runs;
  // Only frames present in both inputs are scanned.
  const auto n = static_cast<int64_t>(std::min(speakerCountPerFrame.size(), activationSums.size()));
  const auto zeroVote = [&](int64_t g) {
    const auto& row = activationSums[static_cast<std::size_t>(g)];
    return speakerCountPerFrame[static_cast<std::size_t>(g)] == 1 &&
           std::all_of(row.begin(), row.end(), [](double v) { return v == 0.0; });
  };
  int64_t start = -1;
  // The loop goes one step past the last frame, where g == n counts as outside a run, so a run
  // reaching the end is closed and checked like any other. Example: frameDuration 0.5 and
  // minDuration 2.0; a run from frame 3 to 7 lasts 4 × 0.5 = 2.0 s and is kept.
  for (int64_t g = 0; g <= n; ++g) {
    const bool inRun = g < n && zeroVote(g);
    if (inRun && start < 0) start = g;
    if (!inRun && start >= 0) {
      if (minDurationSeconds <= frameDuration * static_cast<double>(g - start)) runs.emplace_back(start, g);
      start = -1;
    }
  }
  return runs;
}

std::optional<Assignment> assignment(const std::vector<double>& embedding,
                                     const std::vector<std::vector<double>>& centroids) {
  if (embedding.empty() || centroids.empty()) return std::nullopt;
  if (!std::all_of(embedding.begin(), embedding.end(), [](double v) { return std::isfinite(v); })) return std::nullopt;
  // The embedding's squared norm is computed once and reused for every centroid.
  double ee = 0;
  for (double v : embedding) ee += v * v;
  Assignment result;
  for (std::size_t j = 0; j < centroids.size(); ++j) {
    const auto& c = centroids[j];
    if (c.size() != embedding.size()) return std::nullopt;
    double ec = 0, cc = 0;
    for (std::size_t k = 0; k < c.size(); ++k) {
      ec += embedding[k] * c[k];
      cc += c[k] * c[k];
    }
    // A zero-norm embedding or centroid gives a division by zero, which is not finite and fails
    // the whole assignment.
    const double similarity = ec / std::sqrt(ee * cc);
    if (!std::isfinite(similarity)) return std::nullopt;
    // The empty check makes the first centroid the starting best, and strict greater-than keeps
    // the earliest centroid on ties.
    if (result.similarities.empty() || similarity > result.similarities[static_cast<std::size_t>(result.clusterIndex)]) {
      result.clusterIndex = static_cast<int>(j);
    }
    result.similarities.push_back(similarity);
  }
  return result;
}

}  // namespace sonalith::ZeroVoteReembedder
