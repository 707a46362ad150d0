#pragma once

#include <string>

namespace sonalith {

// A double in its shortest round-trip decimal form, always with a fraction part for whole
// numbers ("44100.0", "0.3333333333333333"), as the package's log lines print rates and ratios.
std::string formatDouble(double value);

// A 32-bit float in its shortest round-trip decimal form, with the same rules ("0.65", "4.0",
// "inf", "nan"): the log lines and reasons of the speaker database print thresholds this way.
std::string formatFloat(float value);

}  // namespace sonalith
