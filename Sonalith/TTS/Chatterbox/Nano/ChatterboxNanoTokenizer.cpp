/*
 * Builds a byte-level BPE encoder from a vocabulary, a merge list and added tokens, and turns
 * normalized text into ids. Construction reads the piece-to-id map, ranks each merge rule by its
 * line order, sorts the added tokens longest first and compiles one ICU split pattern; nothing
 * changes afterwards. encode first cuts the text at added tokens, which give their ids directly.
 * It then splits the rest with the pattern, turns every UTF-8 byte of each piece into one symbol,
 * merges symbols by rank and looks up each result. validate checks all ids against an embedding
 * table's row count.
 */
#include "Sonalith/TTS/Chatterbox/Nano/ChatterboxNanoTokenizer.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include <nlohmann/json.hpp>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "Sonalith/Shared/BpeMerge.hpp"
#include "Base/InputFiles.hpp"
#include "Base/JsonFile.hpp"
#include "Base/StringUtils.hpp"
#include "Base/UnicodeText.hpp"
#include "Sonalith/TTS/Chatterbox/ChatterboxError.hpp"
#include "Sonalith/TTS/Chatterbox/Tokenizer/ChatterboxTokenizer.hpp"

namespace sonalith {
namespace fs = std::filesystem;

// ICU matchers are not shareable, so each encode makes its own from the one pattern.
struct ChatterboxNanoTokenizer::Regex {
  std::unique_ptr<icu::RegexPattern> pattern;
};

namespace {

// Contractions and runs of letters, digits or other symbols each take one optional leading space.
// \s+(?!\S) stops before the last space of a run, so that space joins the next word: "Hi  there"
// splits into "Hi", " " and " there".
constexpr const char* kSplitPattern =
    "'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+";

// The object of a piece-to-id file, in its enumeration order.
std::vector<std::pair<std::string, int64_t>> readIdMap(const fs::path& url) {
  const auto json = readJsonFile(url);
  // A missing or unreadable file surfaces as a filesystem error naming the path, not as a
  // malformed asset.
  if (!json) {
    throw fs::filesystem_error("cannot read", url, std::make_error_code(std::errc::no_such_file_or_directory));
  }
  const std::string file = url.filename().string();
  if (!json->is_object()) throw ChatterboxError::malformedAsset(file + ": not an object");
  std::vector<std::pair<std::string, int64_t>> out;
  for (const auto& [key, value] : json->items()) {
    // Each value must be a JSON integer; a float such as 3.0 or a string fails.
    const auto id = value.is_number_integer() ? jsonInteger(value) : std::nullopt;
    if (!id) throw ChatterboxError::malformedAsset(file + ": non-integer id for '" + key + "'");
    out.emplace_back(key, *id);
  }
  return out;
}

using StringUtils::replaceAll;

}  // namespace

std::array<std::string, 256> ChatterboxNanoTokenizer::bytesToUnicode() {
  std::array<std::string, 256> table;
  char32_t next = 256;
  // Bytes in the three printable ranges, 188 in all, stand for themselves. The other 68 get
  // successive code points from 256 in byte order, so byte 0 becomes U+0100 and the space, byte
  // 32, becomes U+0120.
  for (int b = 0; b < 256; ++b) {
    const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
    const char32_t c = printable ? static_cast<char32_t>(b) : next++;
    table[static_cast<size_t>(b)] = fromScalars(std::u32string_view(&c, 1));
  }
  return table;
}

ChatterboxNanoTokenizer::ChatterboxNanoTokenizer(const fs::path& vocabURL, const fs::path& mergesURL,
                                                 const fs::path& addedTokensURL) {
  vocabOrder_ = readIdMap(vocabURL);
  // vocabOrder_ keeps the read order so validate reports the first bad entry in that order; in
  // vocab_ a repeated piece keeps its last id.
  for (const auto& [piece, id] : vocabOrder_) vocab_[piece] = id;

  const std::string mergesText = readTextFile(mergesURL);
  // Invalid bytes would read back as U+FFFD.
  if (fromScalars(scalars(mergesText)) != mergesText) {
    throw ChatterboxError::malformedAsset(mergesURL.filename().string() + ": not UTF-8");
  }
  std::istringstream lines(mergesText);
  std::string line;
  std::size_t rank = 0;
  while (std::getline(lines, line)) {
    // Only rule lines are counted, so a leading comment line does not shift ranks: the first rule
    // gets rank 0.
    if (line.empty() || line[0] == '#') continue;
    mergeRank_[line] = rank++;  // a repeated rule keeps its later rank
  }

  for (auto& [content, id] : readIdMap(addedTokensURL)) addedTokens_.push_back({content, id});
  // Longest content first, counted in grapheme clusters, so a token that contains another is tried
  // before it; stable sorting keeps file order among equal lengths.
  std::stable_sort(addedTokens_.begin(), addedTokens_.end(), [](const AddedToken& a, const AddedToken& b) {
    return graphemeCount(a.content) > graphemeCount(b.content);
  });

  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError;
  splitRegex_ = std::make_unique<Regex>();
  splitRegex_->pattern.reset(
      icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(kSplitPattern), 0, parseError, status));
  if (U_FAILURE(status)) throw ChatterboxError::malformedAsset("tokenizer split pattern unavailable");
  byteChars_ = bytesToUnicode();
}

ChatterboxNanoTokenizer::~ChatterboxNanoTokenizer() = default;

int64_t ChatterboxNanoTokenizer::mergeRank(const std::string& rule) const {
  const auto it = mergeRank_.find(rule);
  return it == mergeRank_.end() ? -1 : static_cast<int64_t>(it->second);
}

void ChatterboxNanoTokenizer::validate(int64_t rows) const {
  for (const auto& [piece, id] : vocabOrder_) {
    if (id < 0 || id >= rows) {
      throw ChatterboxError::malformedAsset("vocab id " + std::to_string(id) + " for '" + piece + "' outside 0..<" +
                                            std::to_string(rows));
    }
  }
  for (const auto& t : addedTokens_) {
    if (t.id < 0 || t.id >= rows) {
      throw ChatterboxError::malformedAsset("added-token id " + std::to_string(t.id) + " for '" + t.content +
                                            "' outside 0..<" + std::to_string(rows));
    }
  }
}

std::string ChatterboxNanoTokenizer::puncNorm(std::string_view input) {
  // Only an empty view gets the fallback sentence; synthesize rejects blank text before calling
  // this.
  if (input.empty()) return "You need to add some text for me to talk.";
  std::string text = ChatterboxTokenizer::capitalizedWithSpacesCollapsed(input);
  static const std::array<std::pair<std::string_view, std::string_view>, 9> replacements{{
      {"\u2026", ", "},
      {":", ","},
      {"\u2014", "-"},
      {"\u2013", "-"},
      {" ,", ","},
      {"\u201C", "\""},
      {"\u201D", "\""},
      {"\u2018", "'"},
      {"\u2019", "'"},
  }};
  // Replacements run in table order, so a space that earlier rules leave before a comma is removed
  // afterwards: "Wait …" becomes "Wait , ", then "Wait, ", and after trimming ends in a comma with
  // no period added.
  for (const auto& [from, to] : replacements) replaceAll(text, from, to);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  // Any other final character gets a period: "Hello" becomes "Hello.".
  if (!text.empty() && std::string_view(".!?-,").find(text.back()) == std::string_view::npos) text += '.';
  return text;
}

std::vector<ChatterboxNanoTokenizer::Segment> ChatterboxNanoTokenizer::splitAddedTokens(std::string_view text) const {
  std::vector<Segment> out;
  const auto chars = graphemeClusters(text);
  std::vector<size_t> lengths;
  lengths.reserve(addedTokens_.size());
  for (const auto& t : addedTokens_) lengths.push_back(graphemeCount(t.content));
  std::string pending;
  // Matching uses grapheme clusters and canonical equivalence, so composed and decomposed accents
  // match alike. At each position the first matching token, which is also the longest, wins and
  // the scan jumps past it; otherwise one cluster joins the pending text.
  for (size_t i = 0; i < chars.size();) {
    bool matched = false;
    for (size_t k = 0; k < addedTokens_.size(); ++k) {
      const size_t n = lengths[k];
      // Empty contents are skipped, and windows that would run past the end are not tried.
      if (n == 0 || chars.size() - i < n) continue;
      std::string window;
      for (size_t j = i; j < i + n; ++j) window += chars[j];
      if (!canonicallyEqual(window, addedTokens_[k].content)) continue;
      // Text before a match is flushed as its own segment, so segments keep the input order.
      if (!pending.empty()) out.emplace_back(std::exchange(pending, {}));
      out.emplace_back(Added{addedTokens_[k].id});
      i += n;
      matched = true;
      break;
    }
    if (!matched) pending += chars[i++];
  }
  if (!pending.empty()) out.emplace_back(std::move(pending));
  return out;
}

std::vector<std::string> ChatterboxNanoTokenizer::mapBytes(std::string_view piece) const {
  std::vector<std::string> symbols;
  symbols.reserve(piece.size());
  // One symbol per byte, so a two-byte UTF-8 letter starts as two symbols that only a merge can
  // join.
  for (unsigned char b : piece) symbols.push_back(byteChars_[b]);
  return symbols;
}

std::vector<std::string> ChatterboxNanoTokenizer::bpe(std::vector<std::string> symbols) const {
  std::string key;
  mergeByRank(
      symbols,
      [&](const std::string& left, const std::string& right) -> std::optional<std::size_t> {
        // The key is spelled like a merges line, "left right", and one string is reused for every
        // lookup.
        key.assign(left).append(" ").append(right);
        if (auto it = mergeRank_.find(key); it != mergeRank_.end()) return it->second;
        return std::nullopt;
      },
      BpeMergeScope::leftmostPair);
  return symbols;
}

std::vector<int64_t> ChatterboxNanoTokenizer::encode(std::string_view text) const {
  std::vector<int64_t> ids;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(splitRegex_->pattern->matcher(status));
  for (const auto& segment : splitAddedTokens(text)) {
    if (const auto* added = std::get_if<Added>(&segment)) {
      ids.push_back(added->id);
      continue;
    }
    // Only plain-text segments go through the split pattern and BPE; added-token segments gave
    // their ids directly.
    const icu::UnicodeString u = icu::UnicodeString::fromUTF8(std::get<std::string>(segment));
    status = U_ZERO_ERROR;
    matcher->reset(u);
    // A failing status ends the matching of this segment, keeping the ids found before it.
    while (matcher->find(status) && U_SUCCESS(status)) {
      std::string piece;
      matcher->group(status).toUTF8String(piece);
      for (const auto& symbol : bpe(mapBytes(piece))) {
        if (const auto it = vocab_.find(symbol); it != vocab_.end()) ids.push_back(it->second);
      }
    }
  }
  return ids;
}

}  // namespace sonalith
