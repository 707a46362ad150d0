/*
 * Turns pinyin spellings into Syllable values. normalize walks the grapheme clusters and replaces
 * each marked vowel, ü, or syllabic n or m that the table knows with its plain letter, taking the
 * tone from the mark. parseDigitForm lowercases the text, then accepts only a–z and ü before a
 * final tone digit. Both compare characters under canonical equivalence, so decomposed marks are
 * recognized.
 */
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinNormalizer.hpp"

#include <unordered_map>

#include "Base/UnicodeText.hpp"

namespace sonalith::MandarinPinyinNormalizer {

namespace {

struct Plain {
  char letter;
  int tone;  // 0: the entry changes the letter only
};

// Keyed by precomposed scalars and built once. Example: ǘ gives v with tone 2, while a bare ü
// gives v and leaves the tone alone.
const std::unordered_map<char32_t, Plain>& table() {
  static const std::unordered_map<char32_t, Plain> marks{
      {U'\u0101', {'a', 1}}, {U'\u00E1', {'a', 2}}, {U'\u01CE', {'a', 3}}, {U'\u00E0', {'a', 4}},
      {U'\u0113', {'e', 1}}, {U'\u00E9', {'e', 2}}, {U'\u011B', {'e', 3}}, {U'\u00E8', {'e', 4}},
      {U'\u012B', {'i', 1}}, {U'\u00ED', {'i', 2}}, {U'\u01D0', {'i', 3}}, {U'\u00EC', {'i', 4}},
      {U'\u014D', {'o', 1}}, {U'\u00F3', {'o', 2}}, {U'\u01D2', {'o', 3}}, {U'\u00F2', {'o', 4}},
      {U'\u016B', {'u', 1}}, {U'\u00FA', {'u', 2}}, {U'\u01D4', {'u', 3}}, {U'\u00F9', {'u', 4}},
      {U'\u01D6', {'v', 1}}, {U'\u01D8', {'v', 2}}, {U'\u01DA', {'v', 3}}, {U'\u01DC', {'v', 4}},
      {U'\u00FC', {'v', 0}}, {U'\u0144', {'n', 2}}, {U'\u0148', {'n', 3}}, {U'\u01F9', {'n', 4}},
      {U'\u1E3F', {'m', 2}},
  };
  return marks;
}

// The table entry of a character, matched under canonical equivalence: a decomposed "o" with a
// combining macron is "ō".
const Plain* entryOf(const std::string& character) {
  const std::u32string composed = scalars(nfc(character));
  // A cluster that does not compose to one scalar gets no entry and is copied unchanged.
  if (composed.size() != 1) return nullptr;
  const auto found = table().find(composed.front());
  return found == table().end() ? nullptr : &found->second;
}

}  // namespace

Syllable normalize(std::string_view pinyin) {
  Syllable syllable;
  for (const std::string& character : graphemeClusters(pinyin)) {
    // Example: "nǚ" → base "nv", tone 3; "ma" has no mark and keeps tone 5.
    if (const Plain* plain = entryOf(character)) {
      syllable.base += plain->letter;
      if (plain->tone != 0) syllable.tone = plain->tone;
    } else {
      syllable.base += character;
    }
  }
  return syllable;
}

std::optional<Syllable> parseDigitForm(std::string_view pinyin) {
  if (pinyin.empty()) return std::nullopt;
  const char last = pinyin.back();
  if (last < '1' || last > '5') return std::nullopt;
  // Lowercasing comes first, so "ZHONG1" passes. A lone digit such as "1" leaves an empty body and
  // gives nothing.
  const std::string body = lowercased(pinyin.substr(0, pinyin.size() - 1));
  if (body.empty()) return std::nullopt;
  Syllable syllable{.base = {}, .tone = last - '0', .erhua = false};
  for (const std::string& character : graphemeClusters(body)) {
    if (character.size() == 1 && character[0] >= 'a' && character[0] <= 'z') {
      syllable.base += character;
    } else if (canonicallyEqual(character, "\u00FC")) {
      syllable.base += 'v';
    } else {
      return std::nullopt;
    }
  }
  return syllable;
}

}  // namespace sonalith::MandarinPinyinNormalizer
