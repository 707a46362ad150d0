/*
 * Parses two binary asset files into the pinyin dictionary and answers lookups against it.
 * parseSingles reads records of a little-endian 32-bit code point, a one-byte count and that many
 * readings. parsePhrases reads a little-endian 16-bit key length, the key, a one-byte count and
 * the readings. Each reading is a one-byte length followed by UTF-8. Both parsers run to the end
 * of the data and throw LoadError on any shortfall. Phrase keys are stored and looked up in NFC;
 * single characters are looked up by raw code point.
 */
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinDict.hpp"

#include <algorithm>

#include "Base/TextUnits.hpp"
#include "Base/UnicodeText.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinAssetFile.hpp"

namespace sonalith {

namespace {

uint8_t byteAt(std::string_view data, size_t offset) { return static_cast<uint8_t>(data[offset]); }

// Length-prefixed readings: `count` of them from `offset`, the names of the failures prefixed by
// `what` ("singles" or "phrases").
std::vector<std::string> readReadings(std::string_view data, size_t& offset, unsigned count, const std::string& what) {
  std::vector<std::string> readings;
  readings.reserve(count);
  for (unsigned r = 0; r < count; ++r) {
    if (offset >= data.size()) throw MandarinPinyinDict::LoadError(what + " pinyin");
    const size_t length = byteAt(data, offset);
    // This cannot wrap, since the check above leaves offset < size.
    if (data.size() - offset - 1 < length) throw MandarinPinyinDict::LoadError(what + " pinyin payload");
    const std::string_view text = data.substr(offset + 1, length);
    if (!isValidUtf8(text)) throw MandarinPinyinDict::LoadError(what + " pinyin utf8");
    readings.emplace_back(text);
    offset += 1 + length;
  }
  return readings;
}

}  // namespace

MandarinPinyinDict::LoadError::LoadError(const std::string& what)
    : std::runtime_error("Mandarin G2P dict " + what + " is truncated") {}

MandarinPinyinDict::MandarinPinyinDict(Phrases phrases, Singles singles) : singles_(std::move(singles)) {
  phrases_.reserve(phrases.size());
  for (auto& [key, readings] : phrases) {
    // The count is taken on the key as given. An empty dictionary keeps the starting value of 1.
    maxPhraseCharCount_ = std::max(maxPhraseCharCount_, graphemeCount(key));
    // Keys that only become equal after NFC keep the readings met later in the map's iteration
    // order.
    phrases_.insert_or_assign(nfc(key), std::move(readings));
  }
}

MandarinPinyinDict::Singles MandarinPinyinDict::parseSingles(std::string_view data) {
  Singles singles;
  size_t offset = 0;
  while (offset < data.size()) {
    // Five bytes are needed: four for the code point and one for the count.
    if (data.size() - offset < 5) throw LoadError("singles");
    const uint32_t codePoint = uint32_t(byteAt(data, offset)) | uint32_t(byteAt(data, offset + 1)) << 8 |
                               uint32_t(byteAt(data, offset + 2)) << 16 | uint32_t(byteAt(data, offset + 3)) << 24;
    const unsigned count = byteAt(data, offset + 4);
    offset += 5;
    // A repeated code point replaces the earlier record's readings.
    singles.insert_or_assign(codePoint, readReadings(data, offset, count, "singles"));
  }
  return singles;
}

MandarinPinyinDict::Phrases MandarinPinyinDict::parsePhrases(std::string_view data) {
  Phrases phrases;
  size_t offset = 0;
  while (offset < data.size()) {
    // Three bytes are needed: the two-byte key length and the count byte.
    if (data.size() - offset < 3) throw LoadError("phrases");
    const size_t keyLength = size_t(byteAt(data, offset)) | size_t(byteAt(data, offset + 1)) << 8;
    // keyLength + 1 covers the key and the count byte that follows it.
    if (data.size() - offset - 2 < keyLength + 1) throw LoadError("phrases payload");
    const std::string_view key = data.substr(offset + 2, keyLength);
    if (!isValidUtf8(key)) throw LoadError("phrases utf8");
    const unsigned count = byteAt(data, offset + 2 + keyLength);
    offset += 2 + keyLength + 1;
    // Stored in NFC here already, so that of two equivalent keys the later one wins.
    phrases.insert_or_assign(nfc(key), readReadings(data, offset, count, "phrases"));
  }
  return phrases;
}

MandarinPinyinDict MandarinPinyinDict::load(const std::filesystem::path& singlesFile,
                                            const std::filesystem::path& phrasesFile) {
  Singles singles = parseSingles(readMandarinAssetFile(singlesFile));
  Phrases phrases = parsePhrases(readMandarinAssetFile(phrasesFile));
  return MandarinPinyinDict(std::move(phrases), std::move(singles));
}

const std::vector<std::string>* MandarinPinyinDict::phraseReadings(std::string_view phrase) const {
  const auto found = phrases_.find(nfc(phrase));
  // The pointer stays valid as long as the dictionary lives.
  return found == phrases_.end() ? nullptr : &found->second;
}

// No normalization is applied; the code point must match a stored one exactly.
const std::vector<std::string>* MandarinPinyinDict::characterReadings(uint32_t codePoint) const {
  const auto found = singles_.find(codePoint);
  return found == singles_.end() ? nullptr : &found->second;
}

}  // namespace sonalith
