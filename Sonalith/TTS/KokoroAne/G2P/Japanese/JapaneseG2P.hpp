#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>

#include "Sonalith/TTS/KokoroAne/G2P/Japanese/JapaneseTokenizer.hpp"

namespace sonalith {

// The Japanese front end of the Kokoro voices over one asset folder ("sys.dic", "unk.dic",
// "char.bin", "matrix.bin", "ja_words.txt"). Holds only immutable parts, so phonemize() may be
// called from any thread at once.
class JapaneseG2P {
 public:
  // "ja_words.txt" larger than this is refused rather than read whole.
  static constexpr std::size_t maxWordListBytes = 64u << 20;

  // Throws the dictionary's errors and the word list's read errors unchanged.
  explicit JapaneseG2P(const std::filesystem::path& directory);

  // Throws ZureriZizIduru::inputProcessingFailed for blank text and for text that gives nothing.
  std::string phonemize(std::string_view text) const;

  // The lines of a word list: any line break, blank lines dropped, white space trimmed.
  static std::unordered_set<std::string> parseWordList(std::string_view text);

  const JapaneseTokenizer& tokenizer() const { return tokenizer_; }
  const std::unordered_set<std::string>& dictionaryWords() const { return dictionaryWords_; }

 private:
  JapaneseTokenizer tokenizer_;
  std::unordered_set<std::string> dictionaryWords_;
};

}  // namespace sonalith
