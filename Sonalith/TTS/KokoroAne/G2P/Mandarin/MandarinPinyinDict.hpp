#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonalith {

// The Mandarin reading dictionary: pinyin of phrases and the candidate readings of single
// characters (the first is the default), from "pinyin_phrases.bin" and "pinyin_single.bin".
class MandarinPinyinDict {
 public:
  using Phrases = std::unordered_map<std::string, std::vector<std::string>>;
  using Singles = std::unordered_map<uint32_t, std::vector<std::string>>;

  // "Mandarin G2P dict <what> is truncated": every malformed input, bad UTF-8 included.
  class LoadError : public std::runtime_error {
   public:
    explicit LoadError(const std::string& what);
  };

  // Phrase keys are kept in NFC, so lookups match under canonical equivalence.
  MandarinPinyinDict(Phrases phrases, Singles singles);

  static Singles parseSingles(std::string_view data);
  static Phrases parsePhrases(std::string_view data);
  // Reads and parses the singles file, then the phrases file; a read failure is the file
  // system's error, and the phrases file is not read when the singles file fails.
  static MandarinPinyinDict load(const std::filesystem::path& singlesFile, const std::filesystem::path& phrasesFile);

  const Phrases& phrases() const { return phrases_; }
  const Singles& singles() const { return singles_; }
  // Characters (grapheme clusters) of the longest phrase key; at least 1.
  size_t maxPhraseCharCount() const { return maxPhraseCharCount_; }

  // The readings of a phrase or of one character, or null when the dictionary has none.
  const std::vector<std::string>* phraseReadings(std::string_view phrase) const;
  const std::vector<std::string>* characterReadings(uint32_t codePoint) const;

 private:
  Phrases phrases_;
  Singles singles_;
  size_t maxPhraseCharCount_ = 1;
};

}  // namespace sonalith
