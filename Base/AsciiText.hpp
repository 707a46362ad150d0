#pragma once

#include <string>
#include <string_view>

// Byte-wise text helpers for protocol and file text (headers, URLs, identifiers, /proc lines),
// where only ASCII matters; UnicodeText.hpp has the Unicode-aware counterparts.
namespace sonalith::ascii {

// The characters std::isspace takes in the C locale.
inline constexpr std::string_view whitespace = " \t\n\v\f\r";

// `text` without the leading and trailing bytes found in `characters`.
std::string_view trimmed(std::string_view text, std::string_view characters = whitespace);

// A-Z mapped to a-z; every other byte, UTF-8 included, is left as it is.
std::string lowercased(std::string_view text);
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// The value of a hexadecimal digit in either case, -1 for any other byte.
constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace sonalith::ascii
