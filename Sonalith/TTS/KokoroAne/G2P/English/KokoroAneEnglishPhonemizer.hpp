#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonalith {

// Normalized English text to the phoneme string the Kokoro voices read: words separated by single
// spaces, allowed punctuation glued to the word before it. Lexicon first: the caller's custom
// lexicon, the case-sensitive and lower-case maps, initialisms spelled letter by letter,
// possessives and hyphenated compounds derived by rule; only the rest reaches the fallback (the
// neural model). An immutable value; calls may run concurrently.
struct KokoroAneEnglishPhonemizer {
  using PhonemeMap = std::unordered_map<std::string, std::vector<std::string>>;
  // A word's key to its phoneme pieces, or nothing; may throw, which ends the call.
  using Fallback = std::function<std::optional<std::vector<std::string>>(const std::string& key)>;

  PhonemeMap wordToPhonemes;
  PhonemeMap caseSensitiveWordToPhonemes;
  std::unordered_map<std::string, std::string> customLexicon;
  std::set<std::string, std::less<>> allowedPunctuation;  // one character each

  // Throws ZureriZizIduru::inputProcessingFailed for blank text and for text that gives nothing.
  // With `maxScalars`, throws phonemeSequenceTooLong as soon as the phonemes made so far pass it
  // (the output only grows), carrying their count, so that a long text is refused early.
  std::string phonemize(std::string_view text, const Fallback& fallback,
                        std::optional<int64_t> maxScalars = std::nullopt) const;

  // Lower-cased, only letters, marks, decimal digits and the ASCII apostrophe kept.
  static std::string normalizeKey(std::string_view word);
  // Curly and modifier apostrophes to "'".
  static std::string normalizeApostrophes(std::string_view text);
  static std::vector<std::string> splitWords(std::string_view text);

 private:
  std::optional<std::string> resolveWord(const std::string& word, bool allowFallback, const Fallback& fallback) const;
  std::optional<std::string> resolveHyphenatedCompound(const std::string& word, bool allowFallback,
                                                       const Fallback& fallback) const;
  std::optional<std::string> resolvePossessive(const std::string& word, const std::string& lowered,
                                               const Fallback& fallback) const;
  std::optional<std::string> resolveWholeCompoundPossessive(const std::string& word, const std::string& lowered) const;
  std::optional<std::string> customEntry(const std::string& word, const std::string& key) const;
  std::optional<std::string> lookupLexiconWord(const std::string& word) const;
  std::optional<std::string> spellAsLetterNames(const std::string& word) const;
};

}  // namespace sonalith
