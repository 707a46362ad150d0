/*
 * Reads the repository's phoneme vocabulary into a symbol-to-id map and turns phoneme strings into
 * model token ids. load() keeps only members whose key is one grapheme cluster and whose value is
 * an integer that fits in 32 bits. encode() walks the input one UTF-8 scalar at a time, looks each
 * scalar up, and puts the boundary ids at both ends.
 */
#include "Sonalith/TTS/KokoroAne/Assets/KokoroAneVocab.hpp"

#include <unicode/brkiter.h>
#include <unicode/utf8.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "Base/JsonFile.hpp"
#include "Sonalith/TTS/KokoroAne/Core/KokoroAneConstants.hpp"
#include "Sonalith/TTS/KokoroAne/Core/ZureriZizIduru.hpp"

namespace sonalith {

namespace {

// Whether the text is exactly one extended grapheme cluster.
bool isOneCharacter(icu::BreakIterator& characters, const std::string& text) {
  // Empty text, and text that does not convert from UTF-8, never counts as one character.
  if (text.empty()) return false;
  const auto u = icu::UnicodeString::fromUTF8(text);
  if (u.isBogus()) return false;
  characters.setText(u);
  const int32_t first = characters.first();
  const int32_t next = characters.next();
  // One cluster means the first boundary is at 0 and the next is at the end; for "ab" the next
  // boundary is 1 of 2, so the test fails.
  return first == 0 && next == u.length();
}

}  // namespace

KokoroAneVocab KokoroAneVocab::load(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) throw ZureriZizIduru::vocabMissing(file);
  auto json = readJsonFile(file, maxFileBytes);
  if (!json) throw ZureriZizIduru::vocabMissing(file);  // went between the test and the read
  if (!json->is_object()) throw ZureriZizIduru::vocabParseFailed(file, "expected top-level JSON object");
  UErrorCode status = U_ZERO_ERROR;
  // One root-locale iterator is built per load and reused for every key.
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) throw ZureriZizIduru::vocabParseFailed(file, "no character break rules");
  Map map;
  map.reserve(json->size());
  for (const auto& [key, value] : json->items()) {
    const auto id = jsonInteger(value);
    // Ids outside the 32-bit range are skipped like any other malformed member.
    if (!id || *id < INT32_MIN || *id > INT32_MAX) continue;
    if (!isOneCharacter(*characters, key)) continue;
    map.emplace(key, static_cast<int32_t>(*id));
  }
  return KokoroAneVocab(std::move(map));
}

// U8_NEXT also advances over an ill-formed sequence, so each bad run counts as one unit, the same
// units encode() steps through.
int64_t KokoroAneVocab::phonemeLength(std::string_view phonemes) {
  int64_t count = 0;
  int32_t i = 0;
  const auto length = static_cast<int32_t>(phonemes.size());
  while (i < length) {
    UChar32 c;
    U8_NEXT(phonemes.data(), i, length, c);
    ++count;
  }
  return count;
}

std::vector<int32_t> KokoroAneVocab::encode(std::string_view phonemes) const {
  const int64_t count = phonemeLength(phonemes);
  // The check uses the full count, ill-formed units included: 510 scalars give at most 512 ids,
  // and 511 throws.
  if (count > KokoroAneConstants::maxPhonemeLength) throw ZureriZizIduru::phonemeSequenceTooLong(count);
  std::vector<int32_t> ids;
  ids.reserve(static_cast<std::size_t>(count) + 2);
  ids.push_back(KokoroAneConstants::bosTokenId);
  std::string scalar;
  int32_t i = 0;
  const auto length = static_cast<int32_t>(phonemes.size());
  while (i < length) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(phonemes.data(), i, length, c);
    if (c < 0) continue;  // an ill-formed byte is no symbol
    scalar.assign(phonemes.data() + start, static_cast<std::size_t>(i - start));
    // Lookup is by single scalar, and a scalar with no entry adds nothing, so empty input yields
    // just the two boundary ids.
    if (auto it = map_.find(scalar); it != map_.end()) ids.push_back(it->second);
  }
  ids.push_back(KokoroAneConstants::eosTokenId);
  return ids;
}

}  // namespace sonalith
