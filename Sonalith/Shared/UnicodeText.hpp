#pragma once

#include <cstddef>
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

// Canonical composition (NFC); two texts are canonically equivalent when their NFC forms are equal.
std::string nfc(std::string_view text);
bool canonicallyEqual(std::string_view a, std::string_view b);

// Trims characters with the White_Space property (spaces, tabs and line breaks) from both ends.
std::string trimWhitespace(std::string_view text);

// Whether a character (a grapheme cluster) counts as part of a word: its first scalar is
// alphabetic or has a numeric type.
bool isWordCharacter(std::string_view grapheme);
// Whether a character is upper-case: a single scalar with the Uppercase property, or one that
// equals its upper-case mapping and differs from its lower-case mapping.
bool isUppercaseCharacter(std::string_view grapheme);
// Whether any scalar of the text has a numeric type.
bool containsNumeric(std::string_view text);

// Number of words found by word segmentation (root locale); punctuation and spaces are not words.
size_t wordCount(std::string_view text);

}  // namespace sonalith
