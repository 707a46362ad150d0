#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sonalith {

// Reads the content of a say-as element as US English words by its kind: characters, cardinal,
// ordinal, year, digits, date, time, telephone, fraction. Content a kind cannot read comes back
// as written (trimmed or not, by kind), so the caller speaks it as it stands. Stateless; any
// thread may call it.
struct SayAsInterpreter {
  static std::string interpret(std::string_view content, std::string_view interpretAs,
                               std::optional<std::string_view> format = std::nullopt);

  // The building blocks, shared with the English text normalizer.
  // Cardinal words of n ("one hundred twenty-three", "minus five"); nothing when ICU fails.
  static std::optional<std::string> cardinalWords(int64_t n);
  static std::string ordinalWord(int64_t n);
  static std::string yearWords(int64_t year);
  // An optional single sign then ASCII digits, within int64; nothing else.
  static std::optional<int64_t> parseInteger(std::string_view text);
  // Spaces (Zs) and tabs off both ends; line breaks stay.
  static std::string_view trimSpacesAndTabs(std::string_view text);
};

// Whether a scalar has a Unicode numeric type (any script's digits, fractions, superscripts).
bool isNumericScalar(char32_t scalar);

}  // namespace sonalith
