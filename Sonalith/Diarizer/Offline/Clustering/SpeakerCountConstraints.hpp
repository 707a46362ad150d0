#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace sonalith {

// The user's optional exact, minimum and maximum speaker counts as one consistent pair of bounds.
struct SpeakerCountConstraints {
  std::optional<int> numSpeakers;  // set when the bounds coincide
  int minSpeakers = 1;
  int maxSpeakers = 1;

  static SpeakerCountConstraints resolve(int numEmbeddings, std::optional<int> numSpeakers,
                                         std::optional<int> minSpeakers, std::optional<int> maxSpeakers);
};

// Per chunk, a maximum-score matching of its embeddings to distinct clusters, so two local
// speakers of one window never share a speaker.
namespace ConstrainedClusterAssignment {
// `scores`: one row per embedding, one column per cluster; `chunkIndices` of equal length.
// −2 marks an embedding left without a cluster.
std::vector<int> assign(const std::vector<std::vector<double>>& scores, const std::vector<int64_t>& chunkIndices);
}  // namespace ConstrainedClusterAssignment

}  // namespace sonalith
