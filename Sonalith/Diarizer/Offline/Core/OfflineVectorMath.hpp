#pragma once

#include <cmath>
#include <span>

namespace sonalith {

// a·b / (|a| |b|) in T's precision; 0 for lengths that differ, empty vectors or a zero norm.
template <class T>
T cosineSimilarity(std::span<const T> a, std::span<const T> b) {
  if (a.size() != b.size() || a.empty()) return 0;
  T ab = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    ab += a[i] * b[i];
    aa += a[i] * a[i];
    bb += b[i] * b[i];
  }
  const T denominator = std::sqrt(aa) * std::sqrt(bb);
  return denominator > 0 ? ab / denominator : 0;
}

}  // namespace sonalith
