#pragma once

#include <cstdio>
#include <string>

namespace sonalith {

// A number with a fixed count of decimals, as the Sortformer log lines print durations.
inline std::string fixedDecimals(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

}  // namespace sonalith
