#pragma once

#include <string>

namespace sonalith {

// A double in its shortest round-trip decimal form, always with a fraction part for whole
// numbers ("44100.0", "0.3333333333333333"), as the package's log lines print rates and ratios.
std::string formatDouble(double value);

}  // namespace sonalith
