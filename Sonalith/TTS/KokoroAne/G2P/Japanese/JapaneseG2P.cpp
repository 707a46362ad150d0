/*
 * Loads the Japanese assets and turns text into phonemes. The constructor maps the MeCab
 * dictionary through the tokenizer and reads "ja_words.txt" into a set. phonemize() trims the
 * input and hands it, with both, to JapaneseCutlet::phonemize(). Neither step changes the object
 * afterwards.
 */
#include "Sonalith/TTS/KokoroAne/G2P/Japanese/JapaneseG2P.hpp"

#include <cerrno>
#include <memory>
#include <system_error>

#include "Base/InputFiles.hpp"
#include "Base/TextUnits.hpp"
#include "Base/UnicodeText.hpp"
#include "Sonalith/TTS/KokoroAne/Core/ZureriZizIduru.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Japanese/JapaneseCutlet.hpp"

namespace sonalith {

namespace {

// The ASCII line feed to carriage return range, NEL, and the Unicode line and paragraph separators
// all end a word-list line.
bool isLineBreak(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

}  // namespace

JapaneseG2P::JapaneseG2P(const std::filesystem::path& directory)
    : tokenizer_{std::make_shared<const JapaneseMecabDictionary>(directory)} {
  const auto path = directory / "ja_words.txt";
  // An editor's byte-order mark would otherwise stay on the first word, which then never matches.
  const std::string text = readTextFile(path, maxWordListBytes);
  if (!isValidUtf8(text)) throw std::system_error(EILSEQ, std::generic_category(), path.string() + " is not UTF-8");
  dictionaryWords_ = parseWordList(text);
}

std::unordered_set<std::string> JapaneseG2P::parseWordList(std::string_view text) {
  std::unordered_set<std::string> words;
  const auto u = scalars(text);
  std::size_t start = 0;
  // Runs one past the end so a last line without a final break is kept. For "a\r\nb", the \r ends
  // "a", the \n gives an empty span that is skipped, and "b" ends at the end.
  for (std::size_t i = 0; i <= u.size(); ++i) {
    if (i < u.size() && !isLineBreak(u[i])) continue;
    if (i > start) {
      const std::string line = fromScalars(std::u32string_view(u).substr(start, i - start));
      const auto trimmed = trimScalars(line, isSpaceOrTab);
      if (!trimmed.empty()) words.emplace(trimmed);
    }
    start = i + 1;
  }
  return words;
}

std::string JapaneseG2P::phonemize(std::string_view text) const {
  const std::string trimmed = trimWhitespace(text);
  if (trimmed.empty()) throw ZureriZizIduru::inputProcessingFailed("Japanese G2P received empty text.");
  std::string phonemes = JapaneseCutlet::phonemize(trimmed, tokenizer_, dictionaryWords_);
  // The error quotes the untrimmed text as given.
  if (phonemes.empty()) {
    throw ZureriZizIduru::inputProcessingFailed("Japanese G2P produced no phonemes for '" + std::string(text) + "'.");
  }
  return phonemes;
}

}  // namespace sonalith
