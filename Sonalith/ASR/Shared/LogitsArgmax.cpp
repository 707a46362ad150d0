#include "Sonalith/ASR/Shared/LogitsArgmax.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "Sonalith/Shared/MultiArrayHelpers.hpp"

namespace sonalith::LogitsArgmax {

namespace {
using Floats4 = float __attribute__((vector_size(16)));

Floats4 load4(const float* at) {
  Floats4 v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

// `x > m ? x : m` lane by lane: the processor's max, which keeps `m` where `x` is NaN.
Floats4 keepGreater(Floats4 m, Floats4 x) { return x > m ? x : m; }
}  // namespace

// The maximum first, in four independent vectors of four lanes, then the first score equal to
// it: no loop-carried branch per score. A NaN never beats the running best, so a NaN first
// score stays the answer and later NaNs never win.
int64_t firstMaximum(std::span<const float> scores) {
  const size_t n = scores.size();
  if (n == 0) return 0;
  const float* s = scores.data();
  float top = s[0];
  if (top != top) return 0;
  size_t i = 1;
  if (n >= 1 + 16) {
    const Floats4 first = {top, top, top, top};  // no NaN: every lane starts from a number
    Floats4 a = first, b = first, c = first, d = first;
    for (; i + 16 <= n; i += 16) {
      a = keepGreater(a, load4(s + i));
      b = keepGreater(b, load4(s + i + 4));
      c = keepGreater(c, load4(s + i + 8));
      d = keepGreater(d, load4(s + i + 12));
    }
    const Floats4 m = keepGreater(keepGreater(a, b), keepGreater(c, d));
    for (int j = 0; j < 4; ++j) top = m[j] > top ? m[j] : top;
  }
  for (; i < n; ++i) top = s[i] > top ? s[i] : top;
  size_t best = 0;
  while (!(s[best] == top)) ++best;  // top is one of the scores, and no NaN
  return static_cast<int64_t>(best);
}

int64_t firstMaximumSkippingNaN(std::span<const float> scores) {
  const float* v = scores.data();
  const size_t n = scores.size();
  float best = -std::numeric_limits<float>::infinity();
  // The highest score first, in lanes that vectorise (`>` as a scalar loop has it, so a NaN
  // never wins), then its first position: the scalar loop's answer.
  constexpr size_t lanes = 16;
  float high[lanes];
  std::fill(high, high + lanes, best);
  size_t i = 0;
  for (; i + lanes <= n; i += lanes)
    for (size_t j = 0; j < lanes; ++j) high[j] = v[i + j] > high[j] ? v[i + j] : high[j];
  for (; i < n; ++i) best = v[i] > best ? v[i] : best;
  for (size_t j = 0; j < lanes; ++j) best = high[j] > best ? high[j] : best;
  if (!(best > -std::numeric_limits<float>::infinity())) return 0;
  size_t index = 0;
  while (!(v[index] == best)) ++index;
  return static_cast<int64_t>(index);
}

std::vector<int64_t> argmaxPerFrame(const platform::MultiArray& logits, int64_t frames) {
  // Float32 rows of unit stride are searched where they lie; anything else is read as floats once.
  if (logits.dataType() == platform::MultiArrayDataType::Float32 && logits.rank() >= 3 && logits.count() > 0 &&
      frames >= 0 && frames <= logits.shape()[1] && logits.strides()[2] == 1) {
    const float* data = logits.data<float>();
    const auto width = static_cast<size_t>(logits.shape()[2]);
    const int64_t step = logits.strides()[1];
    std::vector<int64_t> ids(static_cast<size_t>(frames));
    for (size_t t = 0; t < ids.size(); ++t) ids[t] = firstMaximum({data + static_cast<int64_t>(t) * step, width});
    return ids;
  }
  const auto values = readRows(logits, frames);
  std::vector<int64_t> ids(static_cast<size_t>(frames));
  if (values.empty()) return ids;  // V = 0: index 0, as for any frame without a larger score
  const auto width = values.size() / static_cast<size_t>(frames);
  const std::span<const float> all(values);
  for (size_t t = 0; t < ids.size(); ++t) ids[t] = firstMaximum(all.subspan(t * width, width));
  return ids;
}

}  // namespace sonalith::LogitsArgmax
