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

}  // namespace sonalith::ascii
