/*
 * Checks mergeTokenStreams. It appends a suffix token stream to a prefix and drops the suffix up
 * to the end of the longest run it shares with the prefix's end. A table of hand-traced cases pins
 * the window, minimum-run and tie rules. Then 2000 seeded random pairs are compared with a
 * brute-force reference that applies the same rules directly.
 */
#include <gtest/gtest.h>

#include <random>

#include "Sonalith/ASR/Shared/TokenStreamMerge.hpp"

namespace {

using sonalith::mergeTokenStreams;
using Tokens = std::vector<int64_t>;

// The defaults give a 32-token window on each side and need a run of at least 4 tokens before
// anything is dropped.
Tokens merged(const Tokens& prefix, const Tokens& suffix, int64_t window = 32, int64_t minMatch = 4) {
  return mergeTokenStreams(prefix, suffix, window, minMatch);
}

TEST(TokenStreamMerge, Cases) {
  // Holds tokens 100 to 139, except for a run 1, 2, 3, 4 at positions 32 to 35, just past a
  // 32-token head. A prefix of {1, 2, 3, 4} therefore matches only outside the window.
  Tokens longSuffix(40, 0);
  for (size_t i = 0; i < longSuffix.size(); ++i) longSuffix[i] = 100 + static_cast<int64_t>(i);
  longSuffix[32] = 1, longSuffix[33] = 2, longSuffix[34] = 3, longSuffix[35] = 4;
  Tokens withLateRun = longSuffix;

  struct Case {
    const char* name;
    Tokens prefix, suffix;
    int64_t window, minMatch;
    Tokens expected;
  };
  // Every expectation keeps the whole prefix. In the third row the longest shared run is 2, 3, 4,
  // 5, ending at suffix index 5, so the 7 and the run are dropped and only 6 is appended. With
  // minMatch 5 the same run of 4 is too short.
  const std::vector<Case> cases = {
      {"empty prefix", {}, {5, 6}, 32, 4, {5, 6}},
      {"empty suffix", {5, 6}, {}, 32, 4, {5, 6}},
      {"run of four dropped, prefix tail kept", {1, 2, 3, 4, 5, 9}, {7, 2, 3, 4, 5, 6}, 32, 4, {1, 2, 3, 4, 5, 9, 6}},
      {"run shorter than minMatch: concatenation", {1, 2, 3, 4, 5, 9}, {7, 2, 3, 4, 5, 6}, 32, 5,
       {1, 2, 3, 4, 5, 9, 7, 2, 3, 4, 5, 6}},
      {"tie: earliest in the tail wins", {5, 6, 7, 8}, {7, 8, 0, 5, 6}, 32, 2, {5, 6, 7, 8}},
      {"tie within the tail: earliest in the head wins", {1, 2, 9}, {1, 2, 7, 1, 2, 8}, 32, 2, {1, 2, 9, 7, 1, 2, 8}},
      {"run of three does not merge", {1, 2, 3}, {1, 2, 3, 4}, 32, 4, {1, 2, 3, 1, 2, 3, 4}},
      {"whole suffix inside the prefix", {1, 2, 3, 4}, {1, 2, 3, 4}, 32, 4, {1, 2, 3, 4}},
      {"run past the head's window is never found", {1, 2, 3, 4}, withLateRun, 32, 4, [&] {
         // The late run is never seen, so the expected result is the plain concatenation.
         Tokens out = {1, 2, 3, 4};
         out.insert(out.end(), withLateRun.begin(), withLateRun.end());
         return out;
       }()},
      {"no window: concatenation", {1, 2, 3, 4}, {1, 2, 3, 4}, 0, 4, {1, 2, 3, 4, 1, 2, 3, 4}},
      {"window of two limits the run", {1, 2, 3, 4}, {3, 4, 5}, 2, 2, {1, 2, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(merged(c.prefix, c.suffix, c.window, c.minMatch), c.expected) << c.name;
  }
}

// Longest common run by trying every pair of start positions; ties by earliest end in the tail,
// then earliest end in the head.
Tokens bruteForce(const Tokens& prefix, const Tokens& suffix, size_t window, size_t minMatch) {
  // With either side empty nothing can overlap, so the result is the concatenation.
  if (prefix.empty() || suffix.empty()) {
    Tokens out = prefix;
    out.insert(out.end(), suffix.begin(), suffix.end());
    return out;
  }
  // tail is the prefix's last min(window, size) tokens and head is the suffix's first. A window of
  // 0 leaves both empty, so best stays 0.
  const Tokens tail(prefix.end() - static_cast<std::ptrdiff_t>(std::min(window, prefix.size())), prefix.end());
  const Tokens head(suffix.begin(), suffix.begin() + static_cast<std::ptrdiff_t>(std::min(window, suffix.size())));
  size_t best = 0, bestTailEnd = 0, bestHeadEnd = 0;
  for (size_t i = 0; i < tail.size(); ++i) {
    for (size_t j = 0; j < head.size(); ++j) {
      size_t n = 0;
      while (i + n < tail.size() && j + n < head.size() && tail[i + n] == head[j + n]) ++n;
      if (n == 0) continue;
      const size_t tailEnd = i + n, headEnd = j + n;
      // A longer run wins. On equal length the run ending earlier in tail wins, then the one
      // ending earlier in head, as in the two tie rows.
      if (n > best || (n == best && (tailEnd < bestTailEnd || (tailEnd == bestTailEnd && headEnd < bestHeadEnd)))) {
        best = n, bestTailEnd = tailEnd, bestHeadEnd = headEnd;
      }
    }
  }
  Tokens out = prefix;
  // Below minMatch the offset is 0, so the whole suffix is appended.
  out.insert(out.end(), suffix.begin() + static_cast<std::ptrdiff_t>(best >= minMatch ? bestHeadEnd : 0),
             suffix.end());
  return out;
}

TEST(TokenStreamMerge, AgreesWithBruteForceOnRandomStreams) {
  // The fixed seed makes every round reproducible. Alphabets of 2 to 6 symbols make chance matches
  // common.
  std::mt19937 random(37);
  for (int round = 0; round < 2000; ++round) {
    const int alphabet = 2 + static_cast<int>(random() % 5);
    auto stream = [&](size_t maxLength) {
      Tokens t(random() % (maxLength + 1));
      for (auto& v : t) v = static_cast<int64_t>(random() % static_cast<unsigned>(alphabet));
      return t;
    };
    Tokens prefix = stream(48), suffix = stream(48);
    // Often a real overlap: the prefix's end starts the suffix.
    if (round % 2 == 0 && !prefix.empty()) {
      // On even rounds, copies up to 9 of the prefix's last tokens to the front of the suffix, so
      // the stream holds a genuine overlap.
      const size_t n = std::min<size_t>(prefix.size(), random() % 10);
      suffix.insert(suffix.begin(), prefix.end() - static_cast<std::ptrdiff_t>(n), prefix.end());
    }
    // Windows of 1 to 40 are often shorter than the streams of up to 48 tokens, so trimming of
    // tail and head is exercised.
    const size_t window = 1 + random() % 40, minMatch = 1 + random() % 6;
    ASSERT_EQ(merged(prefix, suffix, static_cast<int64_t>(window), static_cast<int64_t>(minMatch)),
              bruteForce(prefix, suffix, window, minMatch))
        << "round " << round;
  }
}

}  // namespace
