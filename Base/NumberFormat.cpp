#include "Base/NumberFormat.hpp"

#include <charconv>
#include <cmath>

namespace sonalith {

namespace {

// to_chars of a float or double gives the shortest text that reads back as the same value.
template <typename T>
std::string shortestText(T value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string text(buf, end);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string formatDouble(double value) { return shortestText(value); }

std::string formatFloat(float value) { return shortestText(value); }

}  // namespace sonalith
