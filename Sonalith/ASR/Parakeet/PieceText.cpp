/*
 * Handles vocabulary pieces: it detects and strips the word-start marker or a leading space,
 * splits UTF-8 text into code points and joins them back, and classifies and lowercases characters
 * through ICU.
 */
#include "Sonalith/ASR/Parakeet/PieceText.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace sonalith::piece_text {

bool beginsWord(std::string_view piece) {
  return piece.starts_with(wordMarker) || piece.starts_with(" ");
}

std::string withoutWordStart(std::string_view piece) {
  // The marker is checked first and is three bytes long, so only one leading marker or one space
  // is removed.
  if (piece.starts_with(wordMarker)) return std::string(piece.substr(wordMarker.size()));
  if (piece.starts_with(" ")) return std::string(piece.substr(1));
  return std::string(piece);
}

std::vector<char32_t> scalars(std::string_view text) {
  std::vector<char32_t> out;
  int32_t i = 0;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  while (i < n) {
    UChar32 c;
    // U8_NEXT moves i past one well-formed sequence, or past bad bytes with c set negative; those
    // become U+FFFD, so the loop always advances.
    U8_NEXT(s, i, n, c);
    out.push_back(c < 0 ? 0xFFFD : static_cast<char32_t>(c));
  }
  return out;
}

std::string fromScalars(const std::vector<char32_t>& scalars) {
  std::string out;
  for (char32_t c : scalars) {
    // toUTF8String appends to out, so each scalar's encoding lands after the previous one.
    icu::UnicodeString(static_cast<UChar32>(c)).toUTF8String(out);
  }
  return out;
}

bool isPunctuation(char32_t c) { return u_ispunct(static_cast<UChar32>(c)); }

bool isSymbol(char32_t c) {
  const int8_t t = u_charType(static_cast<UChar32>(c));
  return t == U_MATH_SYMBOL || t == U_CURRENCY_SYMBOL || t == U_MODIFIER_SYMBOL || t == U_OTHER_SYMBOL;
}

bool isLetter(char32_t c) { return u_isalpha(static_cast<UChar32>(c)); }

std::string lowercased(std::string_view text) {
  std::string out;
  // The root locale keeps lowercasing free of language-specific rules.
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace sonalith::piece_text
