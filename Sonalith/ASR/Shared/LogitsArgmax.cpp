#include "Sonalith/ASR/Shared/LogitsArgmax.hpp"

#include "Sonalith/Shared/MultiArrayHelpers.hpp"

namespace sonalith::LogitsArgmax {

// The maximum first, in 16 lanes the compiler vectorises (`x > m ? x : m` is the processor's
// max), then the first score equal to it: no loop-carried branch per score. A NaN never beats
// the running best, so a NaN first score stays the answer and later NaNs never win.
int64_t firstMaximum(std::span<const float> scores) {
  const size_t n = scores.size();
  if (n == 0) return 0;
  const float* s = scores.data();
  float top = s[0];
  if (top != top) return 0;
  constexpr size_t lanes = 16;
  size_t i = 1;
  if (n >= 1 + lanes) {
    float m[lanes];
    for (size_t j = 0; j < lanes; ++j) m[j] = top;
    for (; i + lanes <= n; i += lanes) {
      for (size_t j = 0; j < lanes; ++j) m[j] = s[i + j] > m[j] ? s[i + j] : m[j];
    }
    for (size_t j = 0; j < lanes; ++j) top = m[j] > top ? m[j] : top;
  }
  for (; i < n; ++i) top = s[i] > top ? s[i] : top;
  size_t best = 0;
  while (!(s[best] == top)) ++best;  // top is one of the scores, and no NaN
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
