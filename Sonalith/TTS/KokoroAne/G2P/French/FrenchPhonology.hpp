#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sonalith {

struct KokoroAneLexicon;

// The rules of the French front end, all pure: the text pass (tokens, fixed phrases, spelled
// acronyms, elision, stress level, hyphenated words, liaison, joining) and the word rules (stress
// marks, the voices' notation, liaison consonants). Phoneme strings are handled as scalars,
// spellings as user-perceived characters. Tables and patterns are built once; any thread may call.
struct FrenchPhonology {
  enum class Stress { primary, secondary, none };

  // What a lookup gives: a lexicon entry, already in the voices' notation, or general IPA (a
  // citation override or a neural answer) that mapToEspeak still normalizes.
  struct Pronunciation {
    enum class Kind { lexicon, ipa };
    Kind kind = Kind::ipa;
    std::string phonemes;
    bool hAspire = false;

    static Pronunciation lexicon(std::string phonemes, bool hAspire) { return {Kind::lexicon, std::move(phonemes), hAspire}; }
    static Pronunciation ipa(std::string phonemes) { return {Kind::ipa, std::move(phonemes), false}; }
    bool operator==(const Pronunciation&) const = default;
  };

  struct Token {
    std::string text;
    bool isWord = false;
    bool spaceBefore = false;
    bool operator==(const Token&) const = default;
  };

  struct WordPhonemes {
    std::string phonemes;
    bool hAspire = false;
    bool operator==(const WordPhonemes&) const = default;
  };

  // A lower-case word to its pronunciation, or nothing.
  using Lookup = std::function<std::optional<Pronunciation>(const std::string& word)>;
  // Whether a lower-case word is a lexicon entry as it stands.
  using IsLexiconEntry = std::function<bool(const std::string& word)>;

  // Text pass. Calls lookup only with non-empty words.
  static std::string phonemize(std::string_view text, const IsLexiconEntry& isLexiconEntry, const Lookup& lookup);
  // Citation overrides, then the case-sensitive map (word as given), then the lower-case map.
  static std::optional<Pronunciation> lookup(const std::string& word, const KokoroAneLexicon& lexicon);
  static std::vector<Token> tokenize(std::string_view text);
  // The number of tokens matched from `at` and the phrase's phonemes.
  static std::optional<std::pair<size_t, std::string>> matchPhrase(const std::vector<Token>& tokens, size_t at);
  static bool isSpelledAcronym(std::string_view text);
  static std::string spell(std::string_view lowerWord);

  // Word rules.
  static WordPhonemes wordPhonemes(const std::string& word, Stress stress, const Lookup& lookup);
  static std::string addStress(std::string_view phonemes, Stress stress);
  static int lastVowelIndex(std::u32string_view scalars);
  static std::string stripStress(std::string_view phonemes);
  static bool startsWithVowel(std::string_view phonemes);
  static std::string mapToEspeak(std::string_view phonemes, std::string_view word);
  static std::string applyLiaison(std::string_view word, std::string_view phonemes);
};

}  // namespace sonalith
