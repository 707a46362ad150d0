#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sonalith {

// Where two token sequences agree: `length` elements from `leftStartIndex` of the older
// sequence and from `rightStartIndex` of the newer one.
struct SequenceMatch {
  int64_t leftStartIndex = 0;
  int64_t rightStartIndex = 0;
  int64_t length = 0;
  bool operator==(const SequenceMatch&) const = default;
};

// Searches for agreeing runs between two sequences. The matcher is called as
// matcher(element of the first sequence, element of the second).
namespace SequenceMatcher {

namespace detail {
template <typename A, typename B, typename M>
bool runsMatch(std::span<const A> a, int64_t i, std::span<const B> b, int64_t j, int64_t length, M& matcher) {
  for (int64_t k = 0; k < length; ++k) {
    if (!matcher(a[static_cast<size_t>(i + k)], b[static_cast<size_t>(j + k)])) return false;
  }
  return true;
}
}  // namespace detail

// The longest n ≥ 2 for which the last n of `previous` match the first n of `current`.
template <typename A, typename B, typename M>
std::optional<SequenceMatch> findSuffixPrefixMatch(std::span<const A> previous, std::span<const B> current,
                                                   int64_t maxOverlap, M matcher) {
  const auto p = static_cast<int64_t>(previous.size());
  const auto c = static_cast<int64_t>(current.size());
  if (std::min(p, maxOverlap) < 2 || std::min(c, maxOverlap) < 2) return std::nullopt;
  for (int64_t n = std::min({p, c, maxOverlap}); n >= 2; --n) {
    if (detail::runsMatch(previous, p - n, current, 0, n, matcher)) return SequenceMatch{p - n, 0, n};
  }
  return std::nullopt;
}

// The longest run (≥ 2) of the last `maxSearchLength` elements of `previous` that recurs in
// `current` starting among its first `boundarySearchFrames` positions. Ties: earliest start
// in `previous`, then in `current`.
template <typename A, typename B, typename M>
std::optional<SequenceMatch> findBoundedSubstringMatch(std::span<const A> previous, std::span<const B> current,
                                                       int64_t maxSearchLength, int64_t boundarySearchFrames,
                                                       M matcher) {
  const auto p = static_cast<int64_t>(previous.size());
  const auto c = static_cast<int64_t>(current.size());
  if (p < 2 || c < 2 || maxSearchLength < 2 || boundarySearchFrames < 1) return std::nullopt;
  const int64_t s = std::max<int64_t>(0, p - maxSearchLength);
  for (int64_t n = std::min(c, maxSearchLength); n >= 2; --n) {
    for (int64_t i = s; i <= p - n; ++i) {
      const int64_t lastStart = std::min(c - n + 1, boundarySearchFrames);
      for (int64_t j = 0; j < lastStart; ++j) {
        if (detail::runsMatch(previous, i, current, j, n, matcher)) return SequenceMatch{i, j, n};
      }
    }
  }
  return std::nullopt;
}

// A longest common subsequence as matches of length 1, both indices increasing.
template <typename A, typename B, typename M>
std::vector<SequenceMatch> findLongestCommonSubsequence(std::span<const A> left, std::span<const B> right,
                                                        M matcher) {
  const auto m = static_cast<int64_t>(left.size());
  const auto n = static_cast<int64_t>(right.size());
  std::vector<SequenceMatch> out;
  if (m == 0 || n == 0) return out;
  std::vector<int32_t> d(static_cast<size_t>((m + 1) * (n + 1)), 0);
  auto at = [&](int64_t i, int64_t j) -> int32_t& { return d[static_cast<size_t>(i * (n + 1) + j)]; };
  for (int64_t i = 1; i <= m; ++i) {
    for (int64_t j = 1; j <= n; ++j) {
      at(i, j) = matcher(left[static_cast<size_t>(i - 1)], right[static_cast<size_t>(j - 1)])
                     ? at(i - 1, j - 1) + 1
                     : std::max(at(i - 1, j), at(i, j - 1));
    }
  }
  int64_t i = m, j = n;
  while (i > 0 && j > 0) {
    if (matcher(left[static_cast<size_t>(i - 1)], right[static_cast<size_t>(j - 1)])) {
      out.push_back({i - 1, j - 1, 1});
      if (i < 2 || j < 2) break;
      --i;
      --j;
    } else if (at(i - 1, j) > at(i, j - 1)) {
      --i;
    } else {
      --j;
    }
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// Overloads for vectors, so callers need not spell the spans.
template <typename A, typename B, typename M>
std::optional<SequenceMatch> findSuffixPrefixMatch(const std::vector<A>& previous, const std::vector<B>& current,
                                                   int64_t maxOverlap, M matcher) {
  return findSuffixPrefixMatch(std::span<const A>(previous), std::span<const B>(current), maxOverlap, matcher);
}
template <typename A, typename B, typename M>
std::optional<SequenceMatch> findBoundedSubstringMatch(const std::vector<A>& previous, const std::vector<B>& current,
                                                       int64_t maxSearchLength, int64_t boundarySearchFrames,
                                                       M matcher) {
  return findBoundedSubstringMatch(std::span<const A>(previous), std::span<const B>(current), maxSearchLength,
                                   boundarySearchFrames, matcher);
}
template <typename A, typename B, typename M>
std::vector<SequenceMatch> findLongestCommonSubsequence(const std::vector<A>& left, const std::vector<B>& right,
                                                        M matcher) {
  return findLongestCommonSubsequence(std::span<const A>(left), std::span<const B>(right), matcher);
}

}  // namespace SequenceMatcher
}  // namespace sonalith
