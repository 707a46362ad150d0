#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::utf8 {

// Length of the well-formed sequence starting at `pos`, or 0 when it is ill-formed or cut off.
std::size_t sequenceLength(std::string_view text, std::size_t pos);

// The text with each maximal ill-formed subsequence replaced by U+FFFD (the usual practice of
// decoders that substitute), unchanged when it is already UTF-8.
std::string sanitized(std::string_view text);
bool isValid(std::string_view text);

// Decodes the code point at `pos` of well-formed text and moves `pos` past it.
char32_t next(std::string_view text, std::size_t& pos);
void append(std::string& out, char32_t codePoint);

}  // namespace platform::utf8
