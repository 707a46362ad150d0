#include "Sonalith/ASR/Shared/LogitsArgmax.hpp"

#include "Sonalith/Shared/MultiArrayHelpers.hpp"

namespace sonalith::LogitsArgmax {

int64_t firstMaximum(std::span<const float> scores) {
  size_t best = 0;
  for (size_t i = 1; i < scores.size(); ++i) {
    if (scores[i] > scores[best]) best = i;
  }
  return static_cast<int64_t>(best);
}

std::vector<int64_t> argmaxPerFrame(const platform::MultiArray& logits, int64_t frames) {
  const auto values = readRows(logits, frames);
  std::vector<int64_t> ids(static_cast<size_t>(frames));
  if (values.empty()) return ids;  // V = 0: index 0, as for any frame without a larger score
  const auto width = values.size() / static_cast<size_t>(frames);
  const std::span<const float> all(values);
  for (size_t t = 0; t < ids.size(); ++t) ids[t] = firstMaximum(all.subspan(t * width, width));
  return ids;
}

}  // namespace sonalith::LogitsArgmax
