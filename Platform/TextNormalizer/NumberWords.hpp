#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform::textnormalizer {

// A number read from spoken English words ("twenty-three", "one hundred and five", "a thousand",
// "twenty first"). `words` are lower-case; a word may hold several parts joined by hyphens and is
// taken whole or not at all.
struct SpokenNumber {
  uint64_t value = 0;
  std::size_t words = 0;  // words consumed from the start
  bool ordinal = false;   // the last part was an ordinal ("first", "hundredth")
  bool single = false;    // one word of one part below ten ("five", "third", "zero")
};

// The longest number at the start of `words`, or none.
std::optional<SpokenNumber> readSpokenNumber(std::span<const std::string> words);
// A year said in two pairs ("nineteen ninety nine", "twenty oh five", "twenty twenty"): 1000-2099.
std::optional<SpokenNumber> readSpokenYear(std::span<const std::string> words);
// Whether the word is made of number parts only ("twenty-three", "hundred", "a", "and").
bool isNumberWord(std::string_view word);
// One digit word ("oh" and "zero" are 0), or none.
std::optional<int> spokenDigit(std::string_view word);

// Spell-out through ICU's rule-based number format (English).
std::string spellCardinal(int64_t value);
std::string spellDecimal(std::string_view digits);  // "3.14", "-0.5"
std::string spellOrdinal(int64_t value);
std::string spellYear(int64_t value);
// "1st", "22nd", "113th"
std::string digitsOrdinal(int64_t value);
// Digits, grouped with commas from 10,000 up.
std::string writtenCardinal(uint64_t value);

}  // namespace platform::textnormalizer
