/*
 * Solves the square assignment problem exactly in integers, and adapts a rectangular matrix of
 * real scores to it. solve runs the potentials-and-augmenting-paths form of the Hungarian method,
 * inserting one row at a time. maxScoreAssignment turns scores into non-negative integer costs by
 * subtracting each from the best score and scaling to millionths. It then pads the matrix to a
 * square, solves it, and drops columns that fall in the padding.
 */
#include "Sonalith/Diarizer/Scoring/HungarianAssignment.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace sonalith::HungarianAssignment {

namespace {

// Marks an unreached column in minv and delta.
constexpr int64_t kInfinity = (int64_t(1) << 61) - 1;
// Scores are compared to a millionth: a score difference of 0.25 becomes a cost of 250000.
constexpr double kScale = 1'000'000.0;

}  // namespace

std::vector<int64_t> solve(std::span<const int64_t> cost, int64_t n) {
  if (n < 0) throw std::invalid_argument("An assignment needs a size of 0 or more");
  if (n == 0) return {};
  // n × n must not wrap before it is compared with the number of costs.
  if (n > int64_t(1) << 31 || static_cast<uint64_t>(n) * static_cast<uint64_t>(n) > cost.size()) {
    throw std::invalid_argument("An assignment of size n needs n × n costs");
  }
  // Only the first n × n entries are read, and any further costs are ignored.
  for (int64_t c : cost.first(std::size_t(n * n))) {
    if (c > maxCostMagnitude || c < -maxCostMagnitude) {
      throw std::invalid_argument("An assignment cost lies beyond the exact range");
    }
  }
  const std::size_t size = std::size_t(n) + 1;
  // Index 0 is a dummy column. p[j] is the 1-based row holding column j, and p[0] is the row being
  // inserted. u and v are the row and column potentials, and way records the previous column on
  // the shortest path.
  std::vector<int64_t> u(size, 0), v(size, 0), p(size, 0), way(size, 0);
  for (int64_t i = 1; i <= n; ++i) {
    p[0] = i;
    int64_t j0 = 0;
    std::vector<int64_t> minv(size, kInfinity);
    std::vector<bool> used(size, false);
    // Grows a tree from the new row. Each step takes the unused column of smallest reduced cost
    // and shifts the potentials by that delta, until it reaches a free column, where p[j0] == 0.
    do {
      used[std::size_t(j0)] = true;
      const int64_t i0 = p[std::size_t(j0)];
      int64_t delta = kInfinity;
      int64_t j1 = 0;
      for (int64_t j = 1; j <= n; ++j) {
        if (used[std::size_t(j)]) continue;
        const int64_t cur = cost[std::size_t((i0 - 1) * n + (j - 1))] - u[std::size_t(i0)] - v[std::size_t(j)];
        if (cur < minv[std::size_t(j)]) {
          minv[std::size_t(j)] = cur;
          way[std::size_t(j)] = j0;
        }
        // Strict less-than keeps the lowest column among equal minima.
        if (minv[std::size_t(j)] < delta) {
          delta = minv[std::size_t(j)];
          j1 = j;
        }
      }
      for (int64_t j = 0; j <= n; ++j) {
        if (used[std::size_t(j)]) {
          u[std::size_t(p[std::size_t(j)])] += delta;
          v[std::size_t(j)] -= delta;
        } else {
          minv[std::size_t(j)] -= delta;
        }
      }
      j0 = j1;
    } while (p[std::size_t(j0)] != 0);
    // Walks the path back through way, handing each column to the row one step earlier, which adds
    // the new row to the matching.
    do {
      const int64_t j1 = way[std::size_t(j0)];
      p[std::size_t(j0)] = p[std::size_t(j1)];
      j0 = j1;
    } while (j0 != 0);
  }
  std::vector<int64_t> result(std::size_t(n), -1);
  for (int64_t j = 1; j <= n; ++j) {
    // Turns the column-to-row table p into a 0-based row-to-column result.
    if (p[std::size_t(j)] != 0) result[std::size_t(p[std::size_t(j)] - 1)] = j - 1;
  }
  return result;
}

std::vector<int64_t> maxScoreAssignment(const std::vector<std::vector<double>>& scores) {
  const std::size_t rows = scores.size();
  if (rows == 0) return {};
  const std::size_t cols = scores.front().size();
  for (const auto& row : scores) {
    if (row.size() != cols) throw std::invalid_argument("Every score row must be as long as the first");
  }
  if (cols == 0) return std::vector<int64_t>(rows, -1);

  bool anyFinite = false;
  double top = 0, bottom = 0;
  for (const auto& row : scores) {
    for (double s : row) {
      if (!std::isfinite(s)) continue;
      // top and bottom track the largest and smallest finite score, seeded by the first finite
      // one.
      top = anyFinite ? std::max(top, s) : s;
      bottom = anyFinite ? std::min(bottom, s) : s;
      anyFinite = true;
    }
  }
  if (!anyFinite) top = 0, bottom = 0;
  // A non-finite score becomes one below the worst finite score, so it costs more than any real
  // score yet stays comparable.
  const double fill = bottom - 1.0;

  const std::size_t n = std::max(rows, cols);
  // Padding cells stay at cost 0, the same for every choice, so they do not sway the real part of
  // the matching.
  std::vector<int64_t> cost(n * n, 0);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < cols; ++c) {
      const double s = std::isfinite(scores[r][c]) ? scores[r][c] : fill;
      // top − s is never negative, so costs start at 0. Example: top 0.9 and s 0.4 give 500000.
      const double scaled = std::round((top - s) * kScale);  // halves away from zero
      // Negated so that an infinite difference is rejected as well.
      if (!(scaled <= double(maxCostMagnitude))) {
        throw std::invalid_argument("Scores lie too far apart to be compared to a millionth");
      }
      cost[r * n + c] = static_cast<int64_t>(scaled);
    }
  }
  const std::vector<int64_t> solved = solve(cost, int64_t(n));
  std::vector<int64_t> out(rows, -1);
  for (std::size_t r = 0; r < rows; ++r) {
    // A column at or past cols is padding, so that row stays −1.
    if (solved[r] < int64_t(cols)) out[r] = solved[r];
  }
  return out;
}

}  // namespace sonalith::HungarianAssignment
