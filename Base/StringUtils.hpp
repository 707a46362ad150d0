#pragma once

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sonalith::StringUtils {

// Edit distance with unit costs over any sequences of equality-comparable elements.
template <typename T>
int levenshteinDistance(std::span<const T> a, std::span<const T> b) {
  if (a.empty()) return static_cast<int>(b.size());
  if (b.empty()) return static_cast<int>(a.size());
  std::vector<int> previous(b.size() + 1), current(b.size() + 1);
  std::iota(previous.begin(), previous.end(), 0);
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = static_cast<int>(i);
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const int substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
    }
    std::swap(previous, current);
  }
  return previous[b.size()];
}

template <typename T>
int levenshteinDistance(const std::vector<T>& a, const std::vector<T>& b) {
  return levenshteinDistance(std::span<const T>(a), std::span<const T>(b));
}

// Over user-perceived characters (grapheme clusters), equal under canonical equivalence.
int levenshteinDistance(std::string_view a, std::string_view b);

// Every occurrence of `from`, left to right and never overlapping, becomes `to`; replaced text is
// not searched again. An empty `from` changes nothing.
void replaceAll(std::string& text, std::string_view from, std::string_view to);

}  // namespace sonalith::StringUtils
