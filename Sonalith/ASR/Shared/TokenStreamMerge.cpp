/*
 * Stitches overlapping token windows together, using a longest-common-run table that keeps only
 * two rows.
 */
#include "Sonalith/ASR/Shared/TokenStreamMerge.hpp"

#include <algorithm>

namespace sonalith {

std::vector<int64_t> mergeTokenStreams(std::span<const int64_t> prefix, std::span<const int64_t> suffix,
                                       int64_t windowTokens, int64_t minMatch) {
  std::vector<int64_t> merged(prefix.begin(), prefix.end());
  if (prefix.empty() || suffix.empty()) {
    merged.insert(merged.end(), suffix.begin(), suffix.end());
    return merged;
  }
  // A zero or negative window makes both slices empty. No run is then found and the suffix is
  // appended whole.
  const size_t window = windowTokens > 0 ? static_cast<size_t>(windowTokens) : 0;
  const auto tail = prefix.last(std::min(window, prefix.size()));
  const auto head = suffix.first(std::min(window, suffix.size()));

  // Longest common run by dynamic programming, one row of run lengths at a time.
  std::vector<int64_t> previous(head.size() + 1, 0);
  std::vector<int64_t> current(head.size() + 1, 0);
  int64_t bestLength = 0;
  size_t bestEnd = 0;
  for (size_t i = 0; i < tail.size(); ++i) {
    for (size_t j = 0; j < head.size(); ++j) {
      current[j + 1] = tail[i] == head[j] ? previous[j] + 1 : 0;
      if (current[j + 1] > bestLength) {
        bestLength = current[j + 1];
        bestEnd = j + 1;
      }
    }
    std::swap(previous, current);
  }

  // bestEnd counts from the start of the suffix, so every suffix token up to the end of the run is
  // dropped. Example: prefix [1,2,3,4], suffix [3,4,5], window 3 gives tail [2,3,4] and head
  // [3,4,5]. The run [3,4] ends at 2, so only [5] is appended. A minMatch of 0 or less still needs
  // a run of at least one token.
  const size_t skip = bestLength >= minMatch && bestLength > 0 ? bestEnd : 0;
  merged.insert(merged.end(), suffix.begin() + static_cast<std::ptrdiff_t>(skip), suffix.end());
  return merged;
}

}  // namespace sonalith
