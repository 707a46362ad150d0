#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

// What the HUD benchmarks report in: fractions of one 60 Hz frame, medians of per-round times.
namespace hudbench {

using Clock = std::chrono::steady_clock;
inline constexpr double frameSeconds = 1.0 / 60;

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace hudbench
