/*
 * Finds the first and last chunks at or above speechProbability. It turns them into a sample range
 * padded on both sides and clipped to the recording.
 */
#include "Parlune/Audio/SpeechTrim.hpp"

#include <algorithm>

namespace parlune::SpeechTrim {

std::optional<Range> range(const std::vector<float>& probabilities, size_t sampleCount) {
  auto isSpeech = [](float p) { return p >= speechProbability; };  // false for NaN
  auto first = std::find_if(probabilities.begin(), probabilities.end(), isSpeech);
  if (first == probabilities.end()) return std::nullopt;
  const size_t firstIndex = size_t(first - probabilities.begin());
  const size_t lastIndex =
      probabilities.size() - 1 - size_t(std::find_if(probabilities.rbegin(), probabilities.rend(), isSpeech) - probabilities.rbegin());
  // Example: first speech chunk 2 starts at sample 8192, so start is 3392; last speech chunk 3 of
  // 5 in 30000 samples ends at min(30000, 16384 + 6400) = 22784.
  const size_t start = firstIndex * chunkLength > paddingBefore ? firstIndex * chunkLength - paddingBefore : 0;
  // When the final chunk is speech, the range runs to sampleCount, keeping the samples after the
  // last full chunk.
  const size_t end = lastIndex == probabilities.size() - 1
                         ? sampleCount
                         : std::min(sampleCount, chunkLength * (lastIndex + 1) + paddingAfter);
  if (start >= end) return std::nullopt;
  return Range{start, end};
}

}  // namespace parlune::SpeechTrim
