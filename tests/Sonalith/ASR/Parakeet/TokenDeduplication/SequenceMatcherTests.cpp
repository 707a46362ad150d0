/*
 * Checks SequenceMatcher's three searches on small integer sequences with an equality predicate.
 * Each SequenceMatch reads as start in the older sequence, start in the newer one, and length.
 */
#include <gtest/gtest.h>

#include "Sonalith/ASR/Parakeet/TokenDeduplication/SequenceMatcher.hpp"

namespace {

using namespace sonalith;
using V = std::vector<int>;
const auto eq = [](int a, int b) { return a == b; };

struct SuffixCase {
  V previous, current;
  int64_t maxOverlap;
  std::optional<SequenceMatch> expected;
};

TEST(SequenceMatcher, SuffixPrefixExamples) {
  const std::vector<SuffixCase> cases = {
      {{1, 2, 3, 4}, {3, 4, 5}, 2, SequenceMatch{2, 0, 2}},
      {{1, 2, 3, 4}, {3, 4, 5}, 9, SequenceMatch{2, 0, 2}},
      {{1, 2, 3, 4}, {3, 4, 5}, 1, std::nullopt},
      {{4}, {4, 5}, 5, std::nullopt},
      {{1, 2, 1, 2}, {1, 2, 1, 2, 9}, 4, SequenceMatch{0, 0, 4}},
  };
  for (const auto& c : cases) EXPECT_EQ(SequenceMatcher::findSuffixPrefixMatch(c.previous, c.current, c.maxOverlap, eq), c.expected);
}

TEST(SequenceMatcher, BoundedSubstringExamples) {
  // The match 8, 9 starts at index 1 of the newer sequence. A bound of 2 admits that start, while
  // 1 or 0 excludes it; one-element matches are refused in either direction.
  EXPECT_EQ(SequenceMatcher::findBoundedSubstringMatch(V{7, 8, 9}, V{5, 8, 9, 6}, 3, 2, eq), (SequenceMatch{1, 1, 2}));
  EXPECT_EQ(SequenceMatcher::findBoundedSubstringMatch(V{7, 8, 9}, V{5, 8, 9, 6}, 3, 1, eq), std::nullopt);
  EXPECT_EQ(SequenceMatcher::findBoundedSubstringMatch(V{7, 8, 9}, V{5, 8, 9, 6}, 3, 0, eq), std::nullopt);
  // M larger than the older sequence searches all of it.
  EXPECT_EQ(SequenceMatcher::findBoundedSubstringMatch(V{1, 2, 7, 8}, V{1, 2, 5}, 50, 1, eq), (SequenceMatch{0, 0, 2}));
  EXPECT_EQ(SequenceMatcher::findBoundedSubstringMatch(V{1}, V{1, 2}, 5, 5, eq), std::nullopt);
  EXPECT_EQ(SequenceMatcher::findBoundedSubstringMatch(V{1, 2}, V{1}, 5, 5, eq), std::nullopt);
}

TEST(SequenceMatcher, LongestCommonSubsequenceExamples) {
  // Matches come back as runs of single elements; for [1,2] against [2,1] only one element can
  // stay in order.
  EXPECT_EQ(SequenceMatcher::findLongestCommonSubsequence(V{1, 2, 3}, V{1, 3}, eq),
            (std::vector<SequenceMatch>{{0, 0, 1}, {2, 1, 1}}));
  EXPECT_EQ(SequenceMatcher::findLongestCommonSubsequence(V{1, 2}, V{2, 1}, eq), (std::vector<SequenceMatch>{{1, 0, 1}}));
  EXPECT_TRUE(SequenceMatcher::findLongestCommonSubsequence(V{1, 2}, V{3, 4}, eq).empty());
  EXPECT_TRUE(SequenceMatcher::findLongestCommonSubsequence(V{}, V{3, 4}, eq).empty());
}

TEST(SequenceMatcher, MatcherSeesOlderElementFirst) {
  // An asymmetric matcher: older element must be one less than the newer.
  auto oneLess = [](int a, int b) { return a + 1 == b; };
  // previous[1] = 1 pairs with current[0] = 2, and 2 pairs with 3, which holds only if the
  // predicate receives the older element first.
  EXPECT_EQ(SequenceMatcher::findSuffixPrefixMatch(V{0, 1, 2}, V{2, 3}, 5, oneLess), (SequenceMatch{1, 0, 2}));
}

}  // namespace
