#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinNormalizer.hpp"

namespace sonalith {

// The user's pronunciation fixes: a word to tokens, each a pinyin syllable with a tone digit or
// symbols written directly ("@ㄋㄧ3"). Immutable; words are kept in NFC. Every failure is
// ZureriZizIduru::inputProcessingFailed with a "MandarinCustomLexicon: " message.
class MandarinCustomLexicon {
 public:
  struct Token {
    enum class Kind { syllable, bopomofo };
    Kind kind = Kind::syllable;
    MandarinPinyinNormalizer::Syllable syllable;  // for syllable tokens
    std::string bopomofo;                         // for bopomofo tokens

    static Token ofSyllable(MandarinPinyinNormalizer::Syllable syllable) { return {Kind::syllable, std::move(syllable), {}}; }
    static Token ofBopomofo(std::string symbols) { return {Kind::bopomofo, {}, std::move(symbols)}; }
    bool operator==(const Token&) const = default;
  };
  using Entries = std::unordered_map<std::string, std::vector<Token>>;

  struct Match {
    size_t length = 0;  // in characters
    const std::vector<Token>* tokens = nullptr;
  };

  MandarinCustomLexicon() = default;
  // Stored unchecked.
  explicit MandarinCustomLexicon(Entries entries);
  // Every word and token checked, in the order given; the first failure is reported.
  static MandarinCustomLexicon fromTokenTexts(const std::vector<std::pair<std::string, std::vector<std::string>>>& entries);
  // One word and its tokens per line; "#" starts a comment line; lines end at LF (a CR before it
  // is dropped).
  static MandarinCustomLexicon parse(std::string_view text);
  // A file in the same format; read failures are the file system's errors.
  static MandarinCustomLexicon load(const std::filesystem::path& file);
  static const MandarinCustomLexicon& empty();

  bool isEmpty() const { return entries_.empty(); }
  const Entries& entries() const { return entries_; }
  size_t maxKeyCharCount() const { return maxKeyCharCount_; }
  // This lexicon's entries with the other's; the other wins for a word in both.
  MandarinCustomLexicon merged(const MandarinCustomLexicon& other) const;
  // The longest word that starts at `from`, or nothing.
  std::optional<Match> longestMatch(const std::vector<std::string>& chars, size_t from) const;

  bool operator==(const MandarinCustomLexicon&) const = default;

 private:
  Entries entries_;
  size_t maxKeyCharCount_ = 0;
};

}  // namespace sonalith
