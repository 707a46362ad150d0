#include "Parlune/Shared/UI/Fraction.hpp"

#include <cmath>

namespace parlune {

double clampedFraction(double value) {
  if (!std::isfinite(value) || value <= 0.0) return 0.0;
  return value >= 1.0 ? 1.0 : value;
}

int wholePercent(double value) { return static_cast<int>(std::floor(clampedFraction(value) * 100.0)); }

}  // namespace parlune
