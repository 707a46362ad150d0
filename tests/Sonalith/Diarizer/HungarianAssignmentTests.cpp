/*
 * Tests `HungarianAssignment`. `solve` takes a row-major n×n `int64` cost matrix and returns, for
 * each row, the column of a minimum-total permutation. `maxScoreAssignment` takes a rectangular
 * matrix of doubles and returns, for each row, the column maximizing the summed score, or −1 for
 * an unmatched row. Brute-force helpers enumerate permutations to check both on random inputs.
 * Size and magnitude limits are checked through thrown `invalid_argument`.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

#include "Sonalith/Diarizer/Scoring/HungarianAssignment.hpp"

namespace {

namespace HA = sonalith::HungarianAssignment;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Row i contributes `cost[i·n + assignment[i]]`; the matrix is read row-major.
int64_t total(const std::vector<int64_t>& cost, int64_t n, const std::vector<int64_t>& assignment) {
  int64_t sum = 0;
  for (int64_t i = 0; i < n; ++i) sum += cost[std::size_t(i * n + assignment[std::size_t(i)])];
  return sum;
}

// The best total over all n! permutations.
int64_t bruteForceMinimum(const std::vector<int64_t>& cost, int64_t n) {
  // Starting from the sorted order, `next_permutation` visits all n! orders. This is only
  // practical for the n ≤ 7 used here (5040 orders).
  std::vector<int64_t> perm(static_cast<std::size_t>(n));
  std::iota(perm.begin(), perm.end(), 0);
  int64_t best = std::numeric_limits<int64_t>::max();
  do {
    best = std::min(best, total(cost, n, perm));
  } while (std::next_permutation(perm.begin(), perm.end()));
  return best;
}

// The best total score of a rectangular matrix over every injective matching of the smaller side.
double bruteForceMaximum(const std::vector<std::vector<double>>& s) {
  // Permuting max(rows, cols) indices lets a row landing on an index at or past `cols` count as
  // unmatched when rows outnumber columns. Requires at least one row.
  const std::size_t rows = s.size(), cols = s[0].size();
  const std::size_t n = std::max(rows, cols);
  std::vector<std::size_t> perm(n);
  std::iota(perm.begin(), perm.end(), 0);
  double best = -kInf;
  do {
    double sum = 0;
    for (std::size_t r = 0; r < rows; ++r) {
      if (perm[r] < cols) sum += s[r][perm[r]];
    }
    best = std::max(best, sum);
  } while (std::next_permutation(perm.begin(), perm.end()));
  return best;
}

TEST(HungarianSolve, Examples) {
  EXPECT_TRUE(HA::solve({}, 0).empty());
  EXPECT_EQ(HA::solve(std::vector<int64_t>{7}, 1), (std::vector<int64_t>{0}));
  // Rows [4,1,3], [2,0,5], [3,2,2]: columns 1, 0, 2 cost 1 + 2 + 2 = 5, the unique minimum.
  // All-zero costs give the identity, and negative costs are allowed.
  EXPECT_EQ(HA::solve(std::vector<int64_t>{4, 1, 3, 2, 0, 5, 3, 2, 2}, 3), (std::vector<int64_t>{1, 0, 2}));
  EXPECT_EQ(HA::solve(std::vector<int64_t>(25, 0), 5), (std::vector<int64_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(HA::solve(std::vector<int64_t>{-5, 0, 0, -5}, 2), (std::vector<int64_t>{0, 1}));
}

TEST(HungarianSolve, MatchesBruteForceOnRandomMatrices) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 400; ++trial) {
    const int64_t n = 1 + trial % 7;
    // Narrow ranges make ties common; wide ones exercise large potentials.
    const int64_t range = trial % 3 == 0 ? 3 : (trial % 3 == 1 ? 1000 : int64_t(1) << 40);
    std::uniform_int_distribution<int64_t> cost(-range, range);
    std::vector<int64_t> c(std::size_t(n * n));
    for (auto& x : c) x = cost(rng);
    const auto a = HA::solve(c, n);
    ASSERT_EQ(a.size(), std::size_t(n));
    std::vector<int64_t> sorted = a;
    std::sort(sorted.begin(), sorted.end());
    for (int64_t i = 0; i < n; ++i) ASSERT_EQ(sorted[std::size_t(i)], i) << "not a permutation";
    EXPECT_EQ(total(c, n, a), bruteForceMinimum(c, n)) << "n=" << n << " trial " << trial;
  }
}

// Refuses a cost count other than n², a negative n, n = 2^32, and any cost beyond
// `maxCostMagnitude` (including the `int64` minimum). Exactly ±`maxCostMagnitude` is accepted.
TEST(HungarianSolve, CallerErrorsAreRefused) {
  const std::vector<int64_t> three(3, 0);
  EXPECT_THROW(HA::solve(three, 2), std::invalid_argument);
  EXPECT_THROW(HA::solve(three, -1), std::invalid_argument);
  EXPECT_THROW(HA::solve(three, int64_t(1) << 32), std::invalid_argument);
  EXPECT_THROW(HA::solve(std::vector<int64_t>{HA::maxCostMagnitude + 1}, 1), std::invalid_argument);
  EXPECT_THROW(HA::solve(std::vector<int64_t>{std::numeric_limits<int64_t>::min()}, 1), std::invalid_argument);
  EXPECT_NO_THROW(HA::solve(std::vector<int64_t>{HA::maxCostMagnitude, -HA::maxCostMagnitude, 0, 0}, 2));
  // More costs than needed are fine; only the first n × n are read.
  EXPECT_EQ(HA::solve(std::vector<int64_t>{0, 1, 1, 0, 99}, 2), (std::vector<int64_t>{0, 1}));
}

TEST(HungarianMaxScore, Examples) {
  struct Case {
    std::vector<std::vector<double>> scores;
    std::vector<int64_t> expected;
  };
  // Three rows and two columns: row 2 takes column 0 (0.95) and row 1 takes column 1 (0.7),
  // totalling 1.65 against 1.6 for keeping row 0. Non-finite scores do not win: 0.5 + 0.4 beats
  // pairing through NaN and inf. When every score is non-finite, the identity results.
  const Case cases[] = {
      {{}, {}},
      {{{}, {}}, {-1, -1}},
      {{{0.9, 0.1}, {0.8, 0.7}}, {0, 1}},
      {{{0.9, 0.1}, {0.8, 0.7}, {0.95, 0.2}}, {-1, 1, 0}},
      {{{0.9, 0.1, 0.3}, {0.8, 0.7, 0.75}}, {0, 2}},
      {{{kNaN, 0.5}, {0.4, kInf}}, {1, 0}},
      {{{kNaN, -kInf}, {kInf, kNaN}}, {0, 1}},
      // 0.0000004 apart: equal after scaling, so the order of solve decides.
      {{{0.5, 0.5000004}, {0.5, 0.5}}, {0, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(HA::maxScoreAssignment(c.scores), c.expected);
}

TEST(HungarianMaxScore, MatchesBruteForceOnRandomRectangles) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> score(-3.0, 3.0);
  for (int trial = 0; trial < 300; ++trial) {
    // Rows and columns each range over 1–7, covering tall, wide and square shapes.
    const std::size_t rows = 1 + std::size_t(trial % 7), cols = 1 + std::size_t((trial / 7) % 7);
    std::vector<std::vector<double>> s(rows, std::vector<double>(cols));
    for (auto& row : s) {
      for (auto& x : row) x = trial % 4 == 0 ? std::round(score(rng)) : score(rng);  // integers tie often
    }
    const auto a = HA::maxScoreAssignment(s);
    ASSERT_EQ(a.size(), rows);
    std::vector<bool> used(cols, false);
    double sum = 0;
    std::size_t matched = 0;
    for (std::size_t r = 0; r < rows; ++r) {
      if (a[r] < 0) continue;
      ASSERT_LT(a[r], int64_t(cols));
      ASSERT_FALSE(used[std::size_t(a[r])]) << "column used twice";
      used[std::size_t(a[r])] = true;
      sum += s[r][std::size_t(a[r])];
      ++matched;
    }
    // Every row of the smaller side must be matched, even when scores are negative.
    EXPECT_EQ(matched, std::min(rows, cols));
    // Compared with a tolerance, since scores are scaled to integers before solving.
    EXPECT_NEAR(sum, bruteForceMaximum(s), 1e-5 * double(rows)) << rows << "x" << cols;
  }
}

TEST(HungarianMaxScore, CallerErrorsAreRefused) {
  // Ragged rows are refused. So is a score spread of ±1e12 or ±1e300, while ±1e9 passes.
  EXPECT_THROW(HA::maxScoreAssignment({{1, 2}, {3}}), std::invalid_argument);
  EXPECT_THROW(HA::maxScoreAssignment({{1e12, -1e12}}), std::invalid_argument);
  EXPECT_THROW(HA::maxScoreAssignment({{1e300, -1e300}}), std::invalid_argument);
  EXPECT_NO_THROW(HA::maxScoreAssignment({{1e9, -1e9}}));
}

}  // namespace
