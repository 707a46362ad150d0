#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace sonalith {

// UTF-8 (our strings) to and from UTF-16 (the unit in which stored offsets and
// selections are counted). Invalid UTF-8 is replaced by U+FFFD.
std::u16string toUtf16(std::string_view utf8);
std::string fromUtf16(std::u16string_view utf16);

// Strict check: no malformed or truncated sequences.
bool isValidUtf8(std::string_view bytes);

size_t utf16Length(std::string_view utf8);
// UTF-16 offset of a byte offset; a byte offset inside a character counts to its start.
size_t utf16OffsetOfByte(std::string_view utf8, size_t byteOffset);
// Byte offset of a UTF-16 offset, or nothing when it is past the end or splits a surrogate pair.
std::optional<size_t> byteOffsetOfUtf16(std::string_view utf8, size_t utf16Offset);

}  // namespace sonalith
