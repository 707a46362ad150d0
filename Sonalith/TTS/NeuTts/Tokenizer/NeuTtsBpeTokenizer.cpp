/*
 * Builds a byte-level BPE encoder from a tokenizer.json file. The constructor reads the
 * vocabulary, the ranked merges, the added tokens and a split regex once. The regex is limited in
 * length, compiled with ICU, and run on a probe text under matcher time and stack limits before it
 * is accepted. encode splits the text with that regex, spells each piece's UTF-8 bytes with the
 * characters from byteChars, merges them by rank through bpe, and keeps the ids of the symbols
 * found in the vocabulary.
 */
#include "Sonalith/TTS/NeuTts/Tokenizer/NeuTtsBpeTokenizer.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "Sonalith/Shared/BpeMerge.hpp"
#include "Base/JsonFile.hpp"

namespace sonalith {
namespace fs = std::filesystem;
using nlohmann::json;

NeuTtsBpeTokenizer::TokenizerError::TokenizerError(const std::string& detail)
    : std::runtime_error("Malformed tokenizer.json: " + detail), detail_(detail) {}

NeuTtsBpeTokenizer::TokenizerError NeuTtsBpeTokenizer::TokenizerError::malformedTokenizerJson(
    const std::string& detail) {
  return TokenizerError(detail);
}

struct NeuTtsBpeTokenizer::Regex {
  std::unique_ptr<icu::RegexPattern> pattern;
};

namespace {

using TokenizerError = NeuTtsBpeTokenizer::TokenizerError;

// Yields the Regex string only for an object of type "Split" whose pattern object holds a string
// Regex; any other shape yields nothing, so the caller keeps looking.
std::optional<std::string> patternOf(const json& node) {
  if (!node.is_object()) return std::nullopt;
  const auto type = node.find("type");
  if (type == node.end() || !type->is_string() || type->get<std::string>() != "Split") return std::nullopt;
  const auto pattern = node.find("pattern");
  if (pattern == node.end() || !pattern->is_object()) return std::nullopt;
  const auto regex = pattern->find("Regex");
  if (regex == pattern->end() || !regex->is_string()) return std::nullopt;
  return regex->get<std::string>();
}

// The pre_tokenizer itself is tried first, then each entry of its pretokenizers list in order; the
// first Split found is used, and without one the built-in defaultPattern is.
std::string extractSplitPattern(const json& root) {
  const auto pre = root.find("pre_tokenizer");
  if (pre != root.end() && pre->is_object()) {
    if (auto found = patternOf(*pre)) return *found;
    const auto list = pre->find("pretokenizers");
    if (list != pre->end() && list->is_array()) {
      for (const auto& member : *list) {
        if (auto found = patternOf(member)) return *found;
      }
    }
  }
  return std::string(NeuTtsBpeTokenizer::defaultPattern);
}

// All matches of the pattern in order, or TokenizerError when the matcher exceeds its limits.
std::vector<std::pair<int32_t, int32_t>> findAll(const icu::RegexPattern& pattern, const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(text, status));
  // Both limits are set before the first find, so they cover the whole scan; each call takes the
  // status, so a failure stops the chain.
  if (U_SUCCESS(status)) matcher->setTimeLimit(NeuTtsBpeTokenizer::matchTimeLimit, status);
  if (U_SUCCESS(status)) matcher->setStackLimit(NeuTtsBpeTokenizer::matchStackLimit, status);
  std::vector<std::pair<int32_t, int32_t>> out;
  // Start and end are UTF-16 offsets into `text`, the units that tempSubStringBetween in encode
  // expects.
  while (U_SUCCESS(status) && matcher->find(status)) {
    const int32_t start = matcher->start(status);
    const int32_t end = matcher->end(status);
    if (U_FAILURE(status)) break;
    out.emplace_back(start, end);
  }
  // An exceeded limit and any other ICU failure both end here as a TokenizerError.
  if (U_FAILURE(status)) {
    throw TokenizerError::malformedTokenizerJson(std::string("split pattern failed on text: ") + u_errorName(status));
  }
  return out;
}

// A text that a pattern with catastrophic backtracking takes too long over.
icu::UnicodeString probeText() {
  icu::UnicodeString probe;
  // Ordinary words, digits, accented letters, punctuation and white space repeated, then a long
  // run of one letter ended by a mark that nested quantifiers must backtrack over.
  for (int i = 0; i < 64; ++i) probe += icu::UnicodeString::fromUTF8("aaaa 1234 \u00e9t\u00e9's  ,.!? \r\n\t");
  for (int i = 0; i < 256; ++i) probe += UChar(u'a');
  probe += UChar(u'!');
  return probe;
}

}  // namespace

const std::array<std::string, 256>& NeuTtsBpeTokenizer::byteChars() {
  // Built once; static local initialisation is thread-safe by the language rules.
  static const std::array<std::string, 256> table = [] {
    std::array<std::string, 256> out;
    int next = 0;
    for (int b = 0; b < 256; ++b) {
      // Bytes 33–126, 161–172 and 174–255 keep their own code point; the rest are numbered from
      // U+0100 in byte order. So byte 0 becomes U+0100, space (32) becomes U+0120, and 127 becomes
      // U+0121, and every byte gets a distinct visible character, stored as UTF-8.
      const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      const UChar32 cp = printable ? b : 0x100 + next++;
      icu::UnicodeString u(cp);
      u.toUTF8String(out[static_cast<size_t>(b)]);
    }
    return out;
  }();
  return table;
}

NeuTtsBpeTokenizer::NeuTtsBpeTokenizer(const fs::path& tokenizerJsonURL) {
  const auto parsed = readJsonFile(tokenizerJsonURL);
  if (!parsed) {
    throw fs::filesystem_error("tokenizer.json cannot be read", tokenizerJsonURL,
                               std::make_error_code(std::errc::no_such_file_or_directory));
  }
  const json& root = *parsed;
  if (!root.is_object()) throw TokenizerError::malformedTokenizerJson("root is not an object");
  const auto model = root.find("model");
  if (model == root.end() || !model->is_object()) throw TokenizerError::malformedTokenizerJson("missing model.vocab");
  const auto vocab = model->find("vocab");
  if (vocab == model->end() || !vocab->is_object()) throw TokenizerError::malformedTokenizerJson("missing model.vocab");
  // Entries with non-integer values are skipped without error.
  for (const auto& [key, value] : vocab->items()) {
    if (!value.is_number_integer()) continue;
    vocab_[key] = value.get<int64_t>();
  }
  const auto merges = model->find("merges");
  if (merges == model->end() || !merges->is_array()) {
    throw TokenizerError::malformedTokenizerJson("missing model.merges");
  }
  // The rank counts every element, including skipped ones, so it equals the position in the merges
  // array; a key that appears twice keeps its later rank.
  int64_t rank = 0;
  for (const auto& element : *merges) {
    if (element.is_string()) {
      mergeRank_[element.get<std::string>()] = rank;
    } else if (element.is_array() && element.size() == 2 && element[0].is_string() && element[1].is_string()) {
      mergeRank_[element[0].get<std::string>() + " " + element[1].get<std::string>()] = rank;
    }
    ++rank;
  }
  const auto added = root.find("added_tokens");
  if (added != root.end() && added->is_array()) {
    // The added_tokens list is used only when every entry is an object. Entries lacking a string
    // content or an integer id are skipped one by one.
    bool allObjects = true;
    for (const auto& entry : *added) allObjects = allObjects && entry.is_object();
    if (allObjects) {
      for (const auto& entry : *added) {
        const auto content = entry.find("content");
        const auto id = entry.find("id");
        if (content == entry.end() || !content->is_string() || id == entry.end() || !id->is_number_integer()) continue;
        addedTokens_[content->get<std::string>()] = id->get<int64_t>();
      }
    }
  }

  // The pattern is downloaded data run over every text: bounded in length, compiled, and
  // tried once under the matcher limits before it is accepted.
  pattern_ = extractSplitPattern(root);
  const auto upattern = icu::UnicodeString::fromUTF8(pattern_);
  // The length is counted in UTF-16 units after conversion, the same units as maxPatternLength.
  if (upattern.length() > maxPatternLength) {
    throw TokenizerError::malformedTokenizerJson("split pattern longer than " + std::to_string(maxPatternLength));
  }
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError{};
  std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(upattern, 0, parseError, status));
  if (U_FAILURE(status)) {
    throw TokenizerError::malformedTokenizerJson(std::string("split pattern does not compile: ") +
                                                 u_errorName(status));
  }
  try {
    // The matches are discarded; only whether the limits hold matters, and a failure is rethrown
    // under a message about the limits.
    findAll(*compiled, probeText());
  } catch (const TokenizerError&) {
    throw TokenizerError::malformedTokenizerJson("split pattern exceeds the matcher limits");
  }
  splitRegex_ = std::make_unique<Regex>();
  splitRegex_->pattern = std::move(compiled);
}

NeuTtsBpeTokenizer::~NeuTtsBpeTokenizer() = default;

std::vector<std::string> NeuTtsBpeTokenizer::bpe(std::vector<std::string> symbols) const {
  // The key is joined with one space, the same form the constructor stores for both string and
  // pair merges.
  const BpeRank rank = [this](const std::string& left, const std::string& right) -> std::optional<std::size_t> {
    const auto found = mergeRank_.find(left + " " + right);
    if (found == mergeRank_.end()) return std::nullopt;
    return static_cast<std::size_t>(found->second);
  };
  mergeByRank(symbols, rank, BpeMergeScope::leftmostPair);
  return symbols;
}

std::vector<int64_t> NeuTtsBpeTokenizer::encode(std::string_view text) const {
  std::vector<int64_t> ids;
  if (text.empty()) return ids;
  const auto utext = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  const auto& table = byteChars();
  // Pieces come in text order, and their ids are appended in that order.
  for (const auto& [start, end] : findAll(*splitRegex_->pattern, utext)) {
    std::string piece;
    utext.tempSubStringBetween(start, end).toUTF8String(piece);
    std::vector<std::string> symbols;
    symbols.reserve(piece.size());
    // Each byte becomes its own symbol, so a two-byte character starts as two symbols before
    // merging.
    for (unsigned char byte : piece) symbols.push_back(table[byte]);
    for (const auto& symbol : bpe(std::move(symbols))) {
      const auto found = vocab_.find(symbol);
      // Merged symbols missing from the vocabulary are dropped, so the output can be shorter than
      // the symbol list.
      if (found != vocab_.end()) ids.push_back(found->second);
    }
  }
  return ids;
}

std::optional<int64_t> NeuTtsBpeTokenizer::mergeRank(const std::string& key) const {
  const auto found = mergeRank_.find(key);
  if (found == mergeRank_.end()) return std::nullopt;
  return found->second;
}

std::optional<int64_t> NeuTtsBpeTokenizer::tokenId(std::string_view token) const {
  const std::string key(token);
  // A string present in both maps resolves to the added token's id.
  if (const auto found = addedTokens_.find(key); found != addedTokens_.end()) return found->second;
  if (const auto found = vocab_.find(key); found != vocab_.end()) return found->second;
  return std::nullopt;
}

}  // namespace sonalith
