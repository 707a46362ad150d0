#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace parlune {

// The stretch of a finished recording that holds speech, by the per-chunk speech probabilities
// of its 4096-sample chunks, with 0.3 s of padding before and 0.4 s after.
namespace SpeechTrim {

inline constexpr size_t chunkLength = 4096;
inline constexpr float speechProbability = 0.5f;
inline constexpr size_t paddingBefore = 4800;
inline constexpr size_t paddingAfter = 6400;

struct Range {
  size_t start = 0;  // first sample kept
  size_t end = 0;    // one past the last
  bool operator==(const Range&) const = default;
};

// Nothing when no chunk is speech (a probability that is not a number never is).
std::optional<Range> range(const std::vector<float>& probabilities, size_t sampleCount);

}  // namespace SpeechTrim
}  // namespace parlune
