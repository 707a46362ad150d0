/*
 * Loads an English pronunciation lexicon and a set of auxiliary tables, and answers word and
 * phrase lookups against them. The lexicon is a raw-DEFLATE file of tab-separated lines. It is
 * inflated, parsed as views into the inflated text, and that text is kept in lexiconText_
 * afterward. Entries go into an open-addressing hash table: keys_ and rows_ are parallel vectors,
 * and slots_ holds 1-based indices into them, with 0 meaning an empty slot. The aux JSON fills the
 * phrase entries, homograph forms, flag word sets and letter names.
 */
#include "Sonalith/TTS/LuxTts/G2p/LuxTtsG2p.hpp"

#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Base/InputFiles.hpp"
#include "Base/JsonFile.hpp"
#include "Base/TextUnits.hpp"
#include "Base/UnicodeText.hpp"
#include "Sonalith/TTS/LuxTts/LuxTtsError.hpp"
#include "Sonalith/TTS/LuxTts/LuxTtsResources.hpp"

namespace sonalith {
namespace {

// One raw DEFLATE stream (no header, no checksum), into at most `cap` bytes.
std::string inflateRaw(const std::string& input, size_t cap) {
  // A negative window-bits value makes zlib expect a raw DEFLATE stream with a 32 KB window.
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) throw LuxTtsError::tokenizerFailed("cannot decompress lexicon: out of memory");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z.avail_in = uInt(input.size());
  std::string out;
  // The reserve is ten times the input size, but never more than the cap.
  out.reserve(std::min(cap, input.size() * 10));
  char buffer[1 << 16];
  int rc = Z_OK;
  std::string failure;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    // These codes are fatal and stop the loop. Z_BUF_ERROR is handled after the output is
    // appended.
    if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) {
      failure = z.msg ? z.msg : zError(rc);
      break;
    }
    size_t produced = sizeof buffer - z.avail_out;
    // The cap is checked before appending, so the output never grows past `cap`.
    if (out.size() + produced > cap) {
      failure = "inflated lexicon exceeds " + std::to_string(cap) + " bytes";
      break;
    }
    out.append(buffer, produced);
    // If there is no progress, or the input ran out without reaching the stream end, the stream is
    // treated as truncated instead of looping forever.
    if (rc == Z_BUF_ERROR || (rc == Z_OK && z.avail_in == 0 && produced == 0)) {
      failure = "unexpected end of stream";
      break;
    }
  }
  // inflateEnd runs on every path before any throw, so zlib's state is always released.
  inflateEnd(&z);
  if (!failure.empty()) throw LuxTtsError::tokenizerFailed("cannot decompress lexicon: " + failure);
  return out;
}

// A missing key or a non-string value gives nullopt instead of an error.
std::optional<std::string> optionalString(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

[[noreturn]] void malformedAux() { throw LuxTtsError::tokenizerFailed("malformed G2P aux JSON"); }

// A missing name gives an empty set; a value that is not an array of strings rejects the whole
// file.
std::unordered_set<std::string> stringSet(const nlohmann::json& flagSet, const char* name) {
  std::unordered_set<std::string> out;
  auto it = flagSet.find(name);
  if (it == flagSet.end()) return out;
  if (!it->is_array()) malformedAux();
  for (const auto& v : *it) {
    if (!v.is_string()) malformedAux();
    out.insert(v.get<std::string>());
  }
  return out;
}

}  // namespace

LuxTtsG2p::LuxTtsG2p() {
  auto lexicon = packageResource("luxtts_en_us_lexicon.tsv", "zz");
  auto aux = packageResource("luxtts_en_us_g2p_aux", "json");
  if (!lexicon || !aux) throw LuxTtsError::tokenizerFailed("bundled G2P resources missing");
  loadLexicon(*lexicon);
  loadAux(*aux);
}

// Both constructors load the lexicon first, then the aux file. A failure in either throws from the
// constructor.
LuxTtsG2p::LuxTtsG2p(const std::filesystem::path& lexiconURL, const std::filesystem::path& auxURL) {
  loadLexicon(lexiconURL);
  loadAux(auxURL);
}

void LuxTtsG2p::loadLexicon(const std::filesystem::path& path) {
  auto inflated = std::make_shared<std::string>(inflateRaw(readAssetFile(path), kMaxLexiconBytes));
  const std::string& text = *inflated;
  if (!isValidUtf8(text)) throw LuxTtsError::tokenizerFailed("lexicon is not UTF-8");
  // The reserves are size hints. 2^19 slots keep 140,000 entries under half full, and insertEntry
  // still grows the table if more arrive.
  keys_.reserve(140000);
  rows_.reserve(140000);
  slots_.assign(size_t(1) << 19, 0);
  std::vector<std::string_view> fields;
  // Lines split on '\n', and the last line may have no newline. Empty lines and lines with fewer
  // than two fields are skipped.
  for (size_t from = 0; from < text.size();) {
    size_t eol = text.find('\n', from);
    if (eol == std::string::npos) eol = text.size();
    std::string_view line(text.data() + from, eol - from);
    from = eol + 1;
    if (line.empty()) continue;
    fields.clear();
    for (size_t f = 0;;) {
      size_t tab = line.find('\t', f);
      fields.push_back(line.substr(f, tab == std::string_view::npos ? std::string_view::npos : tab - f));
      if (tab == std::string_view::npos) break;
      f = tab + 1;
    }
    if (fields.size() < 2) continue;
    // Fields 2 to 7 are optional, and an empty field counts as absent: "w\tA\t\tB" gives field(2)
    // nullopt and field(3) "B".
    auto field = [&](size_t i) -> std::optional<std::string_view> {
      if (i >= fields.size() || fields[i].empty()) return std::nullopt;
      return fields[i];
    };
    insertEntry(fields[0], Row{fields[1], field(2), field(3), field(4), field(5), field(6), field(7)});
  }
  // The inflated text is stored only after every line has been parsed.
  lexiconText_ = std::move(inflated);
}

void LuxTtsG2p::loadAux(const std::filesystem::path& path) {
  auto json = readJsonFile(path);
  if (!json) throw JsonFileError(JsonFileError::Kind::unreadable, path);
  if (!json->is_object()) malformedAux();
  // All four sections must be present as objects before any of them is read.
  for (const char* key : {"phrases", "homographs", "flag_set", "letters"})
    if (!json->contains(key) || !(*json)[key].is_object()) malformedAux();

  for (const auto& [key, value] : (*json)["phrases"].items()) {
    if (!value.is_object()) malformedAux();
    PhraseEntry e{optionalString(value, "mid"),   optionalString(value, "midcap"), optionalString(value, "final"),
                  optionalString(value, "vowel"), optionalString(value, "start"),  optionalString(value, "startcap"),
                  optionalString(value, "r")};
    // "$atend" is the only flag read; any other flag is ignored.
    if (auto flags = value.find("flags"); flags != value.end() && flags->is_array())
      for (const auto& f : *flags)
        if (f.is_string() && f.get<std::string>() == "$atend") e.atEndOnly = true;
    // Words are counted by splitting on single spaces and skipping empty pieces, so "in  front of"
    // counts as 3. maxPhraseLength_ keeps the largest count.
    size_t words = 0;
    std::istringstream split(key);
    for (std::string w; std::getline(split, w, ' ');)
      if (!w.empty()) ++words;
    maxPhraseLength_ = std::max(maxPhraseLength_, words);
    phrases_.insert_or_assign(key, std::move(e));
  }
  for (const auto& [word, keys] : (*json)["homographs"].items()) {
    if (!keys.is_object()) malformedAux();
    // A word that appears again adds to its existing forms, and a repeated key overwrites the
    // earlier form.
    auto& forms = homographs_[word];
    for (const auto& [k, v] : keys.items()) {
      if (!v.is_string()) malformedAux();
      forms[k] = v.get<std::string>();
    }
  }
  const auto& flagSet = (*json)["flag_set"];
  verbf_ = stringSet(flagSet, "verbf");
  verbsf_ = stringSet(flagSet, "verbsf");
  nounf_ = stringSet(flagSet, "nounf");
  pastf_ = stringSet(flagSet, "pastf");
  verbextend_ = stringSet(flagSet, "verbextend");
  pauseWords_ = stringSet(flagSet, "pause");
  // The "pause" and "brk" lists are joined into one set.
  pauseWords_.merge(stringSet(flagSet, "brk"));
  allcapsWords_ = stringSet(flagSet, "allcaps");
  // Words listed under "abbrev" are removed from the all-caps set.
  for (const auto& a : stringSet(flagSet, "abbrev")) allcapsWords_.erase(a);
  for (const auto& [letter, name] : (*json)["letters"].items()) {
    if (!name.is_string()) malformedAux();
    letters_[letter] = name.get<std::string>();
  }
}

const LuxTtsG2p::Row* LuxTtsG2p::lookup(std::string_view word) const {
  std::string w(word);
  // The 3-byte UTF-8 right single quote becomes an ASCII apostrophe, so curly and straight
  // contractions find the same entry.
  for (size_t pos = 0; (pos = w.find("\u2019", pos)) != std::string::npos;) w.replace(pos, 3, "'");
  if (const Row* row = findEntry(w)) return row;
  // The lowercase form is tried only after the exact spelling misses, so an entry with specific
  // casing wins.
  return findEntry(lowercased(w));
}

namespace {
// FNV-1a, then a multiplicative mix so the low bits used as the slot depend on every byte.
size_t slotOf(std::string_view key, size_t mask) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : key) h = (h ^ c) * 1099511628211ull;
  // `mask` must be the table size minus one for a power-of-two size. Tables here are 2^19 slots,
  // or doubled from at least 16, so they always are.
  return size_t((h * 0x9E3779B97F4A7C15ull) >> 32) & mask;
}
}  // namespace

void LuxTtsG2p::insertEntry(std::string_view key, Row row) {
  // The table grows once it would become more than half full: with 2^19 slots it holds 262,144
  // entries and doubles when inserting the next one.
  if ((rows_.size() + 1) * 2 > slots_.size()) {
    std::vector<uint32_t> grown(std::max<size_t>(slots_.size() * 2, 16), 0);
    // Every key is placed again under the new mask, and its slot stores i + 1 because 0 means
    // empty.
    for (size_t i = 0; i < keys_.size(); ++i) {
      size_t s = slotOf(keys_[i], grown.size() - 1);
      while (grown[s]) s = (s + 1) & (grown.size() - 1);
      grown[s] = uint32_t(i + 1);
    }
    slots_ = std::move(grown);
  }
  const size_t mask = slots_.size() - 1;
  // Linear probing wraps around through the mask. It always ends, because the table is never more
  // than half full.
  for (size_t s = slotOf(key, mask);; s = (s + 1) & mask) {
    if (!slots_[s]) {
      keys_.push_back(key);
      rows_.push_back(std::move(row));
      slots_[s] = uint32_t(rows_.size());
      return;
    }
    // For a duplicate key, the stored key and its index stay the same and only the row is
    // replaced.
    if (keys_[slots_[s] - 1] == key) {
      rows_[slots_[s] - 1] = std::move(row);  // the last line wins
      return;
    }
  }
}

const LuxTtsG2p::Row* LuxTtsG2p::findEntry(std::string_view key) const {
  // Returns nullptr if nothing has been loaded yet. Otherwise the probe stops at the first empty
  // slot.
  if (slots_.empty()) return nullptr;
  const size_t mask = slots_.size() - 1;
  for (size_t s = slotOf(key, mask); slots_[s]; s = (s + 1) & mask)
    if (keys_[slots_[s] - 1] == key) return &rows_[slots_[s] - 1];
  return nullptr;
}

const LuxTtsG2p::PhraseEntry* LuxTtsG2p::phrase(const std::string& key) const {
  auto it = phrases_.find(key);
  // The pointer stays valid only while phrases_ is not modified.
  return it == phrases_.end() ? nullptr : &it->second;
}

}  // namespace sonalith
