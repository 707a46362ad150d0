/*
 * Loads a user lexicon of words with fixed pronunciations. Each non-comment line holds a word and
 * its whitespace-separated tokens. A token is either pinyin with a tone digit, which must be
 * encodable, or "@" followed by raw symbols, each of which must be in the Kokoro Mandarin
 * character set. Keys are stored in NFC. `longestMatch` finds the longest key starting at a
 * character position. Every load or parse problem throws inputProcessingFailed with a
 * "MandarinCustomLexicon: " prefix. `merged` lets the other lexicon's entries replace this one's.
 */
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinCustomLexicon.hpp"

#include <algorithm>
#include <unordered_set>

#include "Base/TextUnits.hpp"
#include "Base/UnicodeText.hpp"
#include "Sonalith/TTS/KokoroAne/Core/ZureriZizIduru.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinAssetFile.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinBopomofoMap.hpp"

namespace sonalith {

namespace {

[[noreturn]] void fail(const std::string& message) {
  throw ZureriZizIduru::inputProcessingFailed("MandarinCustomLexicon: " + message);
}

// Every character of the symbols the Kokoro Mandarin vocabulary knows, tone digits and the
// punctuation the front end passes through.
const std::unordered_set<std::string>& allowedBopomofoCharSet() {
  // Built once from the grapheme clusters of every initial and final symbol, the tone digits 1–5
  // and the pass-through punctuation.
  static const std::unordered_set<std::string> characters = [] {
    std::unordered_set<std::string> made;
    for (const auto* table : {&MandarinBopomofoMap::initialMap(), &MandarinBopomofoMap::finalMap()}) {
      for (const auto& entry : *table) {
        for (auto& c : graphemeClusters(entry.second)) made.insert(std::move(c));
      }
    }
    for (const char* digit : {"1", "2", "3", "4", "5"}) made.insert(digit);
    for (const auto& mark : MandarinBopomofoMap::allowedPunctuation()) made.insert(mark);
    return made;
  }();
  return characters;
}

MandarinCustomLexicon::Token parseToken(const std::string& word, const std::string& token) {
  if (token.empty()) fail("'" + word + "' has an empty token");
  // The symbols after "@" are stored as written, but each grapheme cluster is checked in its NFC
  // form.
  if (token.front() == '@') {
    const std::string symbols = token.substr(1);
    if (symbols.empty()) fail("'" + word + "' has a bare '@' token");
    for (const std::string& character : graphemeClusters(symbols)) {
      if (!allowedBopomofoCharSet().contains(nfc(character))) {
        fail("'" + word + "' bopomofo token contains char '" + character + "' that is not in the v1.1-zh vocab");
      }
    }
    return MandarinCustomLexicon::Token::ofBopomofo(symbols);
  }
  // A well-formed but unencodable syllable is rejected here, at load, rather than when it is used.
  const auto syllable = MandarinPinyinNormalizer::parseDigitForm(token);
  if (!syllable) {
    fail("'" + word + "' has invalid pinyin token '" + token + "' (expected base+tone-digit, e.g. 'zi4')");
  }
  if (!MandarinBopomofoMap::encode(syllable->base, syllable->tone, false)) {
    fail("'" + word + "' token '" + token + "' parsed but MandarinBopomofoMap can't encode it");
  }
  return MandarinCustomLexicon::Token::ofSyllable(*syllable);
}

size_t longestKey(const MandarinCustomLexicon::Entries& entries) {
  size_t longest = 0;
  // The key length is counted in grapheme clusters; it caps the window that `longestMatch` tries.
  for (const auto& entry : entries) longest = std::max(longest, graphemeCount(entry.first));
  return longest;
}

// Fields split at runs of any whitespace.
std::vector<std::string> fieldsOf(std::string_view line) {
  std::vector<std::string> fields;
  std::string field;
  // A cluster splits fields only when it is a single whitespace scalar.
  for (const std::string& character : graphemeClusters(line)) {
    const std::u32string s = scalars(character);
    if (s.size() == 1 && isWhiteSpaceScalar(s.front())) {
      if (!field.empty()) fields.push_back(std::move(field)), field.clear();
    } else {
      field += character;
    }
  }
  if (!field.empty()) fields.push_back(std::move(field));
  return fields;
}

}  // namespace

MandarinCustomLexicon::MandarinCustomLexicon(Entries entries) {
  // The keys are NFC-normalized. When two words share a normal form, the later one processed wins,
  // and the longest key is measured on the normalized keys.
  for (auto& [word, tokens] : entries) entries_.insert_or_assign(nfc(word), std::move(tokens));
  maxKeyCharCount_ = longestKey(entries_);
}

MandarinCustomLexicon MandarinCustomLexicon::fromTokenTexts(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& entries) {
  Entries parsed;
  for (const auto& [word, texts] : entries) {
    if (word.empty()) fail("empty word");
    if (texts.empty()) fail("'" + word + "' has no tokens");
    std::vector<Token> tokens;
    tokens.reserve(texts.size());
    for (const auto& text : texts) tokens.push_back(parseToken(word, text));
    // A repeated word replaces the earlier one here; `parse` has already rejected repeats within a
    // file.
    parsed.insert_or_assign(word, std::move(tokens));
  }
  return MandarinCustomLexicon(std::move(parsed));
}

MandarinCustomLexicon MandarinCustomLexicon::parse(std::string_view text) {
  std::vector<std::pair<std::string, std::vector<std::string>>> lines;  // in line order
  std::unordered_map<std::string, size_t> seen;
  size_t number = 0;
  size_t begin = 0;
  // The `<=` reads a last line that has no newline. The empty segment left after a final newline
  // is skipped as blank.
  while (begin <= text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(begin, end - begin);
    // Accept CRLF files: the CR before the LF is part of the line ending, not of the line.
    if (end < text.size() && raw.ends_with('\r')) raw.remove_suffix(1);
    begin = end + 1;
    // Every physical line is counted, blank and comment lines included, so error messages give the
    // file's 1-based line numbers.
    ++number;
    const std::string_view line = trimScalars(raw, isSpaceOrTab);
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string> fields = fieldsOf(line);
    if (fields.size() < 2) fail("line " + std::to_string(number) + " has no tokens: '" + std::string(line) + "'");
    std::string word = std::move(fields.front());
    fields.erase(fields.begin());
    // Duplicates are detected by their NFC form, so two spellings that normalize alike are
    // rejected as the same word.
    if (!seen.emplace(nfc(word), number).second) fail("duplicate word '" + word + "' on line " + std::to_string(number));
    lines.emplace_back(std::move(word), std::move(fields));
  }
  return fromTokenTexts(lines);
}

MandarinCustomLexicon MandarinCustomLexicon::load(const std::filesystem::path& file) {
  const std::string bytes = readMandarinAssetFile(file);
  // Unlike readMandarinUtf8File, this failure is reported as a lexicon error that carries the
  // path.
  if (!isValidUtf8(bytes)) fail("file is not valid UTF-8 at " + file.string());
  return parse(bytes);
}

const MandarinCustomLexicon& MandarinCustomLexicon::empty() {
  static const MandarinCustomLexicon lexicon;
  return lexicon;
}

MandarinCustomLexicon MandarinCustomLexicon::merged(const MandarinCustomLexicon& other) const {
  // On words found in both lexicons, `other`'s tokens replace these; the keys are already
  // normalized, and the constructor normalizes them again.
  Entries entries = entries_;
  for (const auto& [word, tokens] : other.entries_) entries.insert_or_assign(word, tokens);
  return MandarinCustomLexicon(std::move(entries));
}

std::optional<MandarinCustomLexicon::Match> MandarinCustomLexicon::longestMatch(const std::vector<std::string>& chars,
                                                                                size_t from) const {
  // The lengths are tried from min(longest key, characters left) down to 1, and the first hit is
  // returned. With keys "ab" and "abc" and the characters a, b, c, d from 0, "abc" matches with
  // length 3. The returned pointer points into this lexicon's own entries.
  if (entries_.empty() || from >= chars.size()) return std::nullopt;
  const size_t longest = std::min(maxKeyCharCount_, chars.size() - from);
  for (size_t length = longest; length >= 1; --length) {
    std::string word;
    for (size_t k = from; k < from + length; ++k) word += chars[k];
    const auto found = entries_.find(nfc(word));
    if (found != entries_.end()) return Match{length, &found->second};
  }
  return std::nullopt;
}

}  // namespace sonalith
