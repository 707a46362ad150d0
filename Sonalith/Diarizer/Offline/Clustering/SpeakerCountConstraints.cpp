/*
 * Turns the optional exact, minimum and maximum speaker counts into bounds clamped to [1, number
 * of embeddings]. It also matches each chunk's embeddings to distinct clusters by running a
 * Hungarian maximum-score assignment on that chunk's rows of the score matrix.
 */
#include "Sonalith/Diarizer/Offline/Clustering/SpeakerCountConstraints.hpp"

#include <algorithm>
#include <map>
#include <string>

#include "Sonalith/Diarizer/Scoring/HungarianAssignment.hpp"
#include "Base/AppLogger.hpp"

namespace sonalith {

SpeakerCountConstraints SpeakerCountConstraints::resolve(int numEmbeddings, std::optional<int> numSpeakers,
                                                         std::optional<int> minSpeakers,
                                                         std::optional<int> maxSpeakers) {
  static const AppLogger logger("SpeakerCountConstraints");
  const int n = numEmbeddings;
  // An exact count overrides both bounds. Example: n=5, min=3, max=8 gives lo=3 and hi=5; n=0
  // gives lo=hi=1, because the outer max lifts both to 1.
  const int minCandidate = numSpeakers ? *numSpeakers : minSpeakers.value_or(1);
  const int maxCandidate = numSpeakers ? *numSpeakers : maxSpeakers.value_or(n);
  int lo = std::max(std::min(minCandidate, n), 1);
  const int hi = std::max(std::min(maxCandidate, n), 1);
  // Only a contradictory pair reaches this branch. Example: n=10, min=4, max=2 gives lo=hi=2,
  // which also fixes numSpeakers at 2.
  if (lo > hi) {
    logger.warning("minSpeakers (" + std::to_string(lo) + ") > maxSpeakers (" + std::to_string(hi) +
                   "); clamping minSpeakers to " + std::to_string(hi));
    lo = hi;
  }
  SpeakerCountConstraints result;
  result.minSpeakers = lo;
  result.maxSpeakers = hi;
  if (lo == hi) result.numSpeakers = lo;
  logger.debug("Resolved constraints: numSpeakers=" + (result.numSpeakers ? std::to_string(lo) : std::string("nil")) +
               ", min=" + std::to_string(lo) + ", max=" + std::to_string(hi));
  return result;
}

std::vector<int> ConstrainedClusterAssignment::assign(const std::vector<std::vector<double>>& scores,
                                                      const std::vector<int64_t>& chunkIndices) {
  std::vector<int> result(scores.size(), -2);
  std::map<int64_t, std::vector<std::size_t>> groups;
  // Rows beyond the shorter of the two inputs are never grouped and stay −2. std::map visits the
  // chunks in ascending index order.
  for (std::size_t i = 0; i < scores.size() && i < chunkIndices.size(); ++i) groups[chunkIndices[i]].push_back(i);
  for (const auto& [chunk, members] : groups) {
    std::vector<std::vector<double>> block;
    block.reserve(members.size());
    for (std::size_t i : members) block.push_back(scores[i]);
    const auto columns = HungarianAssignment::maxScoreAssignment(block);
    for (std::size_t r = 0; r < members.size(); ++r) {
      // A row that the matcher reports with a negative column keeps its −2.
      if (columns[r] >= 0) result[members[r]] = static_cast<int>(columns[r]);
    }
  }
  return result;
}

}  // namespace sonalith
