/*
 * Checks that clampedFraction holds its input to 0 through 1, reading infinities and NaN as 0, and
 * that wholePercent gives the whole percent below the clamped value. Products that land a hair
 * under a whole number, such as 0.29 × 100, must still count as that number.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Parlune/Shared/UI/Fraction.hpp"

using parlune::clampedFraction;
using parlune::wholePercent;

TEST(Fraction, ClampsAndReadsNonFiniteAsZero) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double in, fraction;
    int percent;
  } cases[] = {
      {0.0, 0.0, 0},   {0.5, 0.5, 50},  {0.999, 0.999, 99}, {1.0, 1.0, 100},      {1.7, 1.0, 100},
      {-0.2, 0.0, 0},  {inf, 0.0, 0},   {-inf, 0.0, 0},     {std::nan(""), 0.0, 0}, {0.129, 0.129, 12},
      // Their products fall just short of the whole number.
      {0.29, 0.29, 29}, {0.57, 0.57, 57}, {0.58, 0.58, 58}, {0.9999999, 0.9999999, 99},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(clampedFraction(c.in), c.fraction) << c.in;
    // 0.999 and 0.9999999 both give 99, so the result is never rounded up.
    EXPECT_EQ(wholePercent(c.in), c.percent) << c.in;
  }
}
