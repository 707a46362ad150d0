/*
 * Turns text into Vedevuz token ids. The symbol string is "_" followed by the StyleTTS2 cleaner's
 * three character sets. A lookup table is built from it once, and sequence() uses it to map each
 * code point to its index, dropping any code point the table lacks. intersperse() then puts a 0 id
 * around every token.
 */
#include "Sonalith/TTS/Vedevuz/Pipeline/VedevuzSymbols.hpp"

#include <unordered_map>

#include "Base/UnicodeText.hpp"
#include "Sonalith/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2TextCleaner.hpp"

namespace sonalith {
namespace {

const std::unordered_map<char32_t, int32_t>& scalarToID() {
  static const std::unordered_map<char32_t, int32_t> table = [] {
    std::unordered_map<char32_t, int32_t> out;
    const auto& all = VedevuzSymbols::symbols();
    // A code point that appears twice is overwritten, so it keeps the later index.
    for (size_t i = 0; i < all.size(); ++i) out[all[i]] = static_cast<int32_t>(i);
    return out;
  }();
  return table;
}

}  // namespace

const std::u32string& VedevuzSymbols::symbols() {
  static const std::u32string table = U"_" + scalars(StyleTTS2TextCleaner::punctuation) +
                                      scalars(StyleTTS2TextCleaner::letters) +
                                      scalars(StyleTTS2TextCleaner::ipaLetters);
  return table;
}

std::vector<int32_t> VedevuzSymbols::sequence(std::string_view text) {
  std::vector<int32_t> ids;
  const auto& table = scalarToID();
  for (const char32_t c : scalars(text)) {
    // Code points missing from the table are dropped silently, so the result can be shorter than
    // the text, or empty.
    if (const auto found = table.find(c); found != table.end()) ids.push_back(found->second);
  }
  return ids;
}

std::vector<int32_t> VedevuzSymbols::intersperse(const std::vector<int32_t>& ids) {
  std::vector<int32_t> out;
  // n ids give 2n + 1 values; for example [5, 7] gives [0, 5, 0, 7, 0].
  out.reserve(ids.size() * 2 + 1);
  out.push_back(0);
  for (const int32_t id : ids) {
    out.push_back(id);
    out.push_back(0);
  }
  return out;
}

}  // namespace sonalith
