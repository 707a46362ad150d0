#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace sonalith {

struct JapaneseTokenizer;

// Japanese text to the Kokoro phoneme string: normalization (width forms, digits to kanji
// numerals), the tokenizer's words, each number read as one word with its sound changes and with
// the counter after it (さんびゃく, いっぽん, ひとり, ついたち), merging by the word list, kana to
// phonemes with the context rules, and the spacing rules. Stateless.
struct JapaneseCutlet {
  struct Word {
    std::string surface;
    std::string hira;
    int charType = 0;  // 6: mapped through its kana; 3: character by character; else silent
  };

  static std::string normalize(std::string_view text);
  static std::string foldingHalfWidthForms(std::string_view text);
  static bool isDecimalDigit(char32_t scalar);

  static std::string phonemize(std::string_view text, const JapaneseTokenizer& tokenizer,
                               const std::unordered_set<std::string>& words);

  // The steps of phonemize(), open to tests.
  struct Token {
    std::string surface;
    bool space = false;
  };
  static std::vector<Token> romajiTokens(const std::vector<Word>& words,
                                         const std::unordered_set<std::string>& dictionaryWords);
  static std::string romajiWord(const Word& word);
  static std::string removingSpacesAroundGlottalStop(std::string_view text);
};

}  // namespace sonalith
