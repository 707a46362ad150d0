#include "Parlune/Shared/UI/Fraction.hpp"

#include <cmath>

namespace parlune {

double clampedFraction(double value) {
  if (!std::isfinite(value) || value <= 0.0) return 0.0;
  return value >= 1.0 ? 1.0 : value;
}

// The nudge keeps fractions like 0.29, whose product lands a hair below the whole number
// (28.999…), from losing a percent; it is far too small to round anything up.
int wholePercent(double value) { return static_cast<int>(std::floor(clampedFraction(value) * 100.0 + 1e-9)); }

}  // namespace parlune
