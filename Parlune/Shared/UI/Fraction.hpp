#pragma once

namespace parlune {

// A fraction made safe for drawing: clamped to 0…1, with NaN and infinities read as 0, so a bar
// never overflows its track and a percentage never wraps.
double clampedFraction(double value);

// The fraction as a whole percentage, 0…100, rounded down as a progress label expects.
int wholePercent(double value);

}  // namespace parlune
