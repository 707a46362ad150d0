#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sonalith {

// Text services over ICU for code that counts and compares user-perceived characters.
// All strings are UTF-8; invalid bytes are read as U+FFFD.

// The extended grapheme clusters of a text, in order; joined they give the text back.
std::vector<std::string> graphemeClusters(std::string_view text);
size_t graphemeCount(std::string_view text);

// Case mapping without a locale (root rules, full mappings: "ß" upper-cases to "SS").
std::string lowercased(std::string_view text);
std::string uppercased(std::string_view text);

// Folds case (full Unicode case folding) and removes diacritical marks: "Café" gives "cafe".
std::string foldCaseAndDiacritics(std::string_view text);
// Removes diacritical marks and keeps case: "Café" gives "Cafe".
std::string foldDiacritics(std::string_view text);

// Canonical composition (NFC); two texts are canonically equivalent when their NFC forms are equal.
std::string nfc(std::string_view text);
bool canonicallyEqual(std::string_view a, std::string_view b);
// Compatibility composition (NFKC): a full-width "Ａ" gives "A", "ﬁ" gives "fi".
std::string nfkc(std::string_view text);
// Compatibility decomposition (NFKD): "…" gives "...", a Hangul syllable its conjoining jamo.
std::string nfkd(std::string_view text);

// Unicode general categories, in groups that combine with |.
enum class GeneralCategory : uint32_t {
  letter = 1u << 0,               // L: Lu, Ll, Lt, Lm, Lo
  mark = 1u << 1,                 // M: Mn, Mc, Me
  decimalDigit = 1u << 2,         // Nd
  spaceSeparator = 1u << 3,       // Zs
  lineSeparator = 1u << 4,        // Zl
  paragraphSeparator = 1u << 5,   // Zp
  control = 1u << 6,              // Cc
  format = 1u << 7,               // Cf
};
constexpr GeneralCategory operator|(GeneralCategory a, GeneralCategory b) {
  return static_cast<GeneralCategory>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}
bool isInGeneralCategory(char32_t scalar, GeneralCategory categories);
// Whether some scalar of the text lies in one of the categories.
bool containsGeneralCategory(std::string_view text, GeneralCategory categories);
// Tabs and the Unicode space separators (Zs); line breaks are not among them.
bool isSpaceOrTab(char32_t scalar);
// The White_Space property (spaces, tabs, line breaks, U+0085, U+2028, ...).
bool isWhiteSpaceScalar(char32_t scalar);
// The scalars of a text, in order (invalid bytes as U+FFFD).
std::u32string scalars(std::string_view text);
// The UTF-8 of scalars; surrogates and values past U+10FFFF become U+FFFD.
std::string fromScalars(std::u32string_view scalars);

// Trims characters with the White_Space property (spaces, tabs and line breaks) from both ends.
std::string trimWhitespace(std::string_view text);
// Trims scalars for which `trimmed` holds from both ends; an invalid byte sequence stops the trim.
std::string_view trimScalars(std::string_view text, bool (*trimmed)(char32_t scalar));

// Whether a character (a grapheme cluster) counts as part of a word: its first scalar is
// alphabetic or has a numeric type.
bool isWordCharacter(std::string_view grapheme);
// Whether a character is upper-case: a single scalar with the Uppercase property, or one that
// equals its upper-case mapping and differs from its lower-case mapping.
bool isUppercaseCharacter(std::string_view grapheme);
// Whether a character's first scalar is a letter (general category L).
bool isLetterCharacter(std::string_view grapheme);
// Whether a character's first scalar has a numeric type (digits, fractions, Roman numerals...).
bool isNumberCharacter(std::string_view grapheme);
// Whether any scalar of the text has a numeric type.
bool containsNumeric(std::string_view text);

// Number of words found by word segmentation (root locale); punctuation and spaces are not words.
size_t wordCount(std::string_view text);

}  // namespace sonalith
