/*
 * Builds the StyleTTS2 symbol list once: the pad symbol, then the grapheme clusters of the
 * punctuation, letter and IPA strings, in that order. It derives a map from each symbol's nfc form
 * to its list position. encode splits text into clusters and looks each one up in that map. Both
 * tables are function-local statics, built on first use and shared afterwards.
 */
#include "Sonalith/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2TextCleaner.hpp"

#include "Base/UnicodeText.hpp"

namespace sonalith {

const std::vector<std::string>& StyleTTS2TextCleaner::symbols() {
  static const std::vector<std::string> table = [] {
    // The pad comes first so that it gets id 0, which encode's prependPad relies on.
    std::vector<std::string> out{std::string(padSymbol)};
    for (std::string_view part : {punctuation, letters, ipaLetters}) {
      for (std::string& c : graphemeClusters(part)) out.push_back(std::move(c));
    }
    return out;
  }();
  return table;
}

const std::unordered_map<std::string, int32_t>& StyleTTS2TextCleaner::dictionary() {
  static const std::unordered_map<std::string, int32_t> table = [] {
    std::unordered_map<std::string, int32_t> out;
    const auto& all = symbols();
    // If two symbols share an nfc form, the later index overwrites the earlier one, while
    // vocabularySize still counts both.
    for (size_t i = 0; i < all.size(); ++i) out[nfc(all[i])] = static_cast<int32_t>(i);
    return out;
  }();
  return table;
}

// Counts the list, not the map, so the result matches the highest id plus one.
int32_t StyleTTS2TextCleaner::vocabularySize() { return static_cast<int32_t>(symbols().size()); }

std::vector<int32_t> StyleTTS2TextCleaner::encode(std::string_view text, bool prependPad) {
  const std::vector<std::string> characters = graphemeClusters(text);
  std::vector<int32_t> ids;
  ids.reserve(characters.size() + (prependPad ? 1 : 0));
  // Id 0 is the pad symbol, because symbols() puts it first.
  if (prependPad) ids.push_back(0);
  const auto& table = dictionary();
  for (const std::string& c : characters) {
    const auto found = table.find(nfc(c));
    // Clusters missing from the table are skipped. For example, "ab7" with the pad gives three
    // ids: 0, then the ids for a and b.
    if (found != table.end()) ids.push_back(found->second);
  }
  return ids;
}

}  // namespace sonalith
