#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sonalith {

// A word to pronounce with given phonemes: the `wordIndex`-th word of the processed text.
struct TtsPhoneticOverride {
  int64_t wordIndex = 0;
  std::vector<std::string> tokens;        // the ph value split at spaces
  std::vector<std::string> scalarTokens;  // every code point of the ph value, spaces included
  std::string raw;                        // the ph value as written between its quotes
  std::string word;                       // the element's content, spaces and tabs trimmed
  bool operator==(const TtsPhoneticOverride&) const = default;
};

struct SSMLProcessingResult {
  std::string text;
  std::vector<TtsPhoneticOverride> phoneticOverrides;  // in text order
  bool operator==(const SSMLProcessingResult&) const = default;
};

// Replaces the understood phoneme, sub and say-as elements by the words to speak, in one pass;
// all other text and markup is copied byte for byte. Entity and character references in the
// understood elements' values and content are decoded. Texts over the cap come back unchanged.
// Stateless; any thread may call it.
struct SSMLProcessor {
  static constexpr size_t maxTextBytes = size_t(16) << 20;

  static SSMLProcessingResult process(std::string_view text);

  // Runs of word characters ending before `index` (a byte offset on a character boundary).
  static int64_t countWordsBeforeIndex(std::string_view text, size_t index);
  static std::vector<std::string> tokenizePhonemes(std::string_view ph);
};

// Apostrophes that count as word characters (U+2019 is not one: it ends a word).
bool isPhoneticApostrophe(char32_t scalar);

}  // namespace sonalith
