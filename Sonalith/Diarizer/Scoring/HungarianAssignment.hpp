#pragma once

#include <cstdint>
#include <span>
#include <vector>

// Exact assignment by the Hungarian method with potentials and shortest augmenting paths, O(n³).
// Pure functions. Both return one column per row (0-based), or −1 for a row left without one.
namespace sonalith::HungarianAssignment {

// Costs are checked against this bound so that potentials and reduced costs stay exact and far
// below the algorithm's infinity (2^61 − 1).
inline constexpr int64_t maxCostMagnitude = int64_t(1) << 56;

// Minimum total cost over `costSquare`, n × n row-major (entry i × n + j: row i takes column j).
// Among equal optima, rows are placed top to bottom and ties go to the lowest column.
// Throws std::invalid_argument for n < 0, fewer than n × n costs, or a cost beyond
// ±maxCostMagnitude.
std::vector<int64_t> solve(std::span<const int64_t> costSquare, int64_t n);

// The matching of maximum total score (to a millionth) of a rectangular score matrix. A
// non-finite score counts as one unit below the worst finite one. Throws std::invalid_argument
// for a ragged matrix or scores so far apart that their scaled difference exceeds
// maxCostMagnitude.
std::vector<int64_t> maxScoreAssignment(const std::vector<std::vector<double>>& scores);

}  // namespace sonalith::HungarianAssignment
