/*
 * Converts between UTF-8 and UTF-16 through ICU. Also maps byte offsets in UTF-8 text to UTF-16
 * code-unit offsets and back, decoding one code point at a time with U8_NEXT.
 */
#include "Base/TextUnits.hpp"

#include <unicode/utf8.h>
#include <unicode/unistr.h>

namespace sonalith {

std::u16string toUtf16(std::string_view utf8) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  return std::u16string(reinterpret_cast<const char16_t*>(s.getBuffer()), static_cast<size_t>(s.length()));
}

std::string fromUtf16(std::u16string_view utf16) {
  icu::UnicodeString s(utf16.data(), static_cast<int32_t>(utf16.size()));
  std::string out;
  s.toUTF8String(out);
  return out;
}

bool isValidUtf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const int32_t length = static_cast<int32_t>(bytes.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // U8_NEXT yields a negative code point for an ill-formed or truncated sequence.
    if (c < 0) return false;
  }
  return true;
}

size_t utf16Length(std::string_view utf8) { return utf16OffsetOfByte(utf8, utf8.size()); }

size_t utf16OffsetOfByte(std::string_view utf8, size_t byteOffset) {
  const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
  const int32_t length = static_cast<int32_t>(utf8.size());
  const int32_t limit = static_cast<int32_t>(std::min(byteOffset, utf8.size()));
  int32_t i = 0;
  size_t units = 0;
  while (i < limit) {
    UChar32 c;
    int32_t start = i;
    U8_NEXT(s, i, length, c);
    // A character that starts before the limit but ends past it is not counted. In "a€", a byte
    // offset of 2 gives 1.
    if (i > limit && start < limit) break;  // limit falls inside this character
    // Code points above U+FFFF take a surrogate pair, two units, so a four-byte character counts
    // as 2.
    units += (c >= 0x10000) ? 2 : 1;
  }
  return units;
}

std::optional<size_t> byteOffsetOfUtf16(std::string_view utf8, size_t utf16Offset) {
  const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
  const int32_t length = static_cast<int32_t>(utf8.size());
  int32_t i = 0;
  size_t units = 0;
  while (units < utf16Offset) {
    if (i >= length) return std::nullopt;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    units += (c >= 0x10000) ? 2 : 1;
  }
  // An offset inside a surrogate pair has no byte. For "a" followed by a four-byte character,
  // offset 2 jumps from 1 to 3 and gives none, while offset 3 gives byte 5.
  if (units != utf16Offset) return std::nullopt;
  return static_cast<size_t>(i);
}

}  // namespace sonalith
