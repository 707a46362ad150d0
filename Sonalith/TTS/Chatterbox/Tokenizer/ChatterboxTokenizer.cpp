/*
 * Turns text into token ids for the Chatterbox engine, from a tokenizer JSON file. The constructor
 * fills the vocabulary, the merge ranks and the added tokens (longest first) and compiles the
 * split pattern, and these stay read-only afterwards. encode cuts the prepared text at added
 * tokens, splits the rest with the pattern and runs bpe on each piece, mapping symbols to
 * vocabulary ids or the unknown id. The static puncNorm and capitalizedWithSpacesCollapsed clean
 * text before encode, and validate checks ids against an embedding table size.
 */
#include "Sonalith/TTS/Chatterbox/Tokenizer/ChatterboxTokenizer.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "Sonalith/Shared/BpeMerge.hpp"
#include "Base/JsonFile.hpp"
#include "Base/StringUtils.hpp"
#include "Base/UnicodeText.hpp"
#include "Sonalith/TTS/Chatterbox/ChatterboxError.hpp"

namespace sonalith {
namespace fs = std::filesystem;

// One compiled pattern; ICU matchers are not shareable, so each encode makes its own.
struct ChatterboxTokenizer::Regex {
  std::unique_ptr<icu::RegexPattern> pattern;
};

namespace {

std::string toUtf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

using StringUtils::replaceAll;

}  // namespace

ChatterboxTokenizer::ChatterboxTokenizer(const fs::path& tokenizerJsonURL) {
  const auto json = readJsonFile(tokenizerJsonURL);
  if (!json) {
    throw fs::filesystem_error("cannot read", tokenizerJsonURL,
                               std::make_error_code(std::errc::no_such_file_or_directory));
  }
  const auto missing = [] { return ChatterboxError::malformedAsset("tokenizer json missing model.vocab"); };
  if (!json->is_object()) throw missing();
  const auto model = json->find("model");
  if (model == json->end() || !model->is_object()) throw missing();
  const auto vocab = model->find("vocab");
  if (vocab == model->end() || !vocab->is_object()) throw missing();
  for (const auto& [symbol, id] : vocab->items()) {
    // An id must be a JSON integer that jsonInteger accepts; anything else fails the whole load.
    const auto value = id.is_number_integer() ? jsonInteger(id) : std::nullopt;
    if (!value) throw ChatterboxError::malformedAsset("tokenizer json: non-integer id for vocab entry '" + symbol + "'");
    vocab_[symbol] = *value;
  }
  // A merge's rank is its index, so earlier merges rank lower. String entries are used as keys as
  // they stand, and two-string arrays are joined with one space. Entries of other shapes are
  // skipped but still use up their rank.
  if (const auto merges = model->find("merges"); merges != model->end() && merges->is_array()) {
    for (std::size_t rank = 0; rank < merges->size(); ++rank) {
      const auto& m = (*merges)[rank];
      if (m.is_string()) {
        mergeRank_[m.get<std::string>()] = rank;
      } else if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string()) {
        mergeRank_[m[0].get<std::string>() + " " + m[1].get<std::string>()] = rank;
      }
    }
  }
  if (const auto added = json->find("added_tokens"); added != json->end() && added->is_array()) {
    // Added tokens are read only when every entry is an object, and otherwise the list is ignored.
    // An object lacking a string content or an integer id fails the load.
    const bool allObjects = std::all_of(added->begin(), added->end(), [](const auto& e) { return e.is_object(); });
    if (allObjects) {
      for (const auto& e : *added) {
        const auto content = e.find("content");
        const auto id = e.find("id");
        if (content == e.end() || !content->is_string() || id == e.end() || !id->is_number_integer() ||
            !jsonInteger(*id)) {
          throw ChatterboxError::malformedAsset("tokenizer json: malformed added_tokens entry");
        }
        addedTokens_.push_back({content->get<std::string>(), *jsonInteger(*id)});
      }
    }
  }
  // Longest first, so splitAddedTokens prefers the longer of overlapping tokens; the sort is
  // stable, so tokens of equal length keep their file order.
  std::stable_sort(addedTokens_.begin(), addedTokens_.end(), [](const AddedToken& a, const AddedToken& b) {
    return graphemeCount(a.content) > graphemeCount(b.content);
  });
  // Without a "[UNK]" entry the unknown id stays at its default of 1.
  if (auto it = vocab_.find("[UNK]"); it != vocab_.end()) unkId_ = it->second;

  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError;
  splitRegex_ = std::make_unique<Regex>();
  splitRegex_->pattern.reset(
      icu::RegexPattern::compile(icu::UnicodeString::fromUTF8("[\\w]+|[^\\w\\s]+"), 0, parseError, status));
  if (U_FAILURE(status)) throw ChatterboxError::malformedAsset("tokenizer split pattern unavailable");
}

ChatterboxTokenizer::~ChatterboxTokenizer() = default;

// Covers every id encode can return: added-token ids, the vocabulary ids from bpe and the unknown
// id. With rows = 100, id 99 passes and id 100 throws.
void ChatterboxTokenizer::validate(int64_t rows) const {
  for (const auto& [symbol, id] : vocab_) {
    if (id < 0 || id >= rows) {
      throw ChatterboxError::malformedAsset("tokenizer vocab id " + std::to_string(id) + " for '" + symbol +
                                            "' outside 0..<" + std::to_string(rows));
    }
  }
  for (const auto& t : addedTokens_) {
    if (t.id < 0 || t.id >= rows) {
      throw ChatterboxError::malformedAsset("tokenizer added-token id " + std::to_string(t.id) + " for '" +
                                            t.content + "' outside 0..<" + std::to_string(rows));
    }
  }
  if (unkId_ < 0 || unkId_ >= rows) {
    throw ChatterboxError::malformedAsset("tokenizer [UNK] id " + std::to_string(unkId_) + " out of range");
  }
}

std::string ChatterboxTokenizer::capitalizedWithSpacesCollapsed(std::string_view input) {
  std::string text(input);
  // Only a first letter with a distinct upper case changes: "élan" gives "Élan", while "1st" is
  // left alone.
  const auto clusters = graphemeClusters(text);
  if (!clusters.empty() && isLetterCharacter(clusters[0]) && lowercased(clusters[0]) == clusters[0] &&
      uppercased(clusters[0]) != clusters[0]) {
    text = uppercased(clusters[0]) + text.substr(clusters[0].size());
  }
  // Collapse every run of white space (line breaks included) into one space.
  std::string collapsed;
  bool pendingSpace = false;
  for (char32_t c : scalars(text)) {
    if (isWhiteSpaceScalar(c)) {
      // A space is remembered only after some output and written only before a following
      // character, so leading and trailing runs vanish: "hello \n world " gives "Hello world".
      pendingSpace = !collapsed.empty();
      continue;
    }
    if (pendingSpace) collapsed += ' ';
    pendingSpace = false;
    collapsed += fromScalars(std::u32string_view(&c, 1));
  }
  return collapsed;
}

std::string ChatterboxTokenizer::puncNorm(std::string_view input) {
  // Only truly empty input gets this sentence; input of only white space ends as "." below.
  if (input.empty()) return "You need to add some text for me to talk.";
  std::string text = capitalizedWithSpacesCollapsed(input);
  static const std::array<std::pair<std::string_view, std::string_view>, 12> replacements{{
      {"...", ", "},
      {"\u2026", ", "},
      {":", ","},
      {" - ", ", "},
      {";", ", "},
      {"\u2014", "-"},
      {"\u2013", "-"},
      {" ,", ","},
      {"\u201C", "\""},
      {"\u201D", "\""},
      {"\u2018", "'"},
      {"\u2019", "'"},
  }};
  // Replacements run in table order, so " ," tidies what earlier steps leave: "a ...b" becomes "A
  // ...b", then "A , b", then "A, b", and "A, b." below.
  for (const auto& [from, to] : replacements) replaceAll(text, from, to);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  if (!text.empty()) {
    static const std::array<char32_t, 10> enders{U'.', U'!', U'?', U'-', U',', U'\u3001', U'\uFF0C', U'\u3002',
                                                 U'\uFF1F', U'\uFF01'};
    const auto all = scalars(text);
    // The last Unicode scalar is compared, not the last byte, so a text ending in an ideographic
    // full stop gets no extra ".".
    if (std::find(enders.begin(), enders.end(), all.back()) == enders.end()) text += '.';
  }
  if (text.empty()) return ".";
  return text;
}

std::vector<ChatterboxTokenizer::Segment> ChatterboxTokenizer::splitAddedTokens(std::string_view text) const {
  std::vector<Segment> out;
  const auto chars = graphemeClusters(text);
  std::string pending;
  // The added tokens as grapheme lists, so that a match compares whole characters.
  std::vector<std::vector<std::string>> contents;
  contents.reserve(addedTokens_.size());
  for (const auto& t : addedTokens_) contents.push_back(graphemeClusters(t.content));
  for (size_t i = 0; i < chars.size();) {
    bool matched = false;
    // Only a position holding "[" is tried, so an added token not starting with "[" is never split
    // off here; the first match in longest-first order wins.
    if (chars[i] == "[") {
      for (size_t k = 0; k < addedTokens_.size(); ++k) {
        const auto& c = contents[k];
        // Because i < chars.size(), the subtraction cannot wrap. Empty tokens are skipped, so a
        // match always advances i.
        if (c.empty() || chars.size() - i < c.size() || !std::equal(c.begin(), c.end(), chars.begin() + i)) continue;
        if (!pending.empty()) out.emplace_back(std::exchange(pending, {}));
        out.emplace_back(Added{addedTokens_[k].id});
        i += c.size();
        matched = true;
        break;
      }
    }
    if (!matched) pending += chars[i++];
  }
  if (!pending.empty()) out.emplace_back(std::move(pending));
  return out;
}

std::vector<int64_t> ChatterboxTokenizer::bpe(std::string_view piece) const {
  std::vector<std::string> symbols;
  // The starting symbols are Unicode scalars, not grapheme clusters, so a decomposed accented
  // letter starts as two symbols.
  for (char32_t c : scalars(piece)) symbols.push_back(fromScalars(std::u32string_view(&c, 1)));
  std::string key;
  mergeByRank(
      symbols,
      [&](const std::string& left, const std::string& right) -> std::optional<std::size_t> {
        key.assign(left).append(" ").append(right);
        if (auto it = mergeRank_.find(key); it != mergeRank_.end()) return it->second;
        return std::nullopt;
      },
      BpeMergeScope::leftmostPair);
  std::vector<int64_t> ids;
  ids.reserve(symbols.size());
  for (const auto& s : symbols) {
    const auto it = vocab_.find(s);
    // Any symbol missing from the vocabulary becomes the unknown id.
    ids.push_back(it == vocab_.end() ? unkId_ : it->second);
  }
  return ids;
}

std::vector<int64_t> ChatterboxTokenizer::encode(std::string_view text, std::string_view languageId) const {
  // Language "EN" and text "Hi there" give "[en]hi there", which the next line turns into
  // "[en]hi[SPACE]there"; the tag is lower-cased but not decomposed.
  std::string prepared = "[" + lowercased(languageId) + "]" + nfkd(lowercased(text));
  replaceAll(prepared, " ", "[SPACE]");
  std::vector<int64_t> ids;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(splitRegex_->pattern->matcher(status));
  // Segments matched as added tokens go out as their ids; only the text between them reaches the
  // pattern and bpe.
  for (const auto& segment : splitAddedTokens(prepared)) {
    if (const auto* added = std::get_if<Added>(&segment)) {
      ids.push_back(added->id);
      continue;
    }
    const icu::UnicodeString u = icu::UnicodeString::fromUTF8(std::get<std::string>(segment));
    status = U_ZERO_ERROR;
    matcher->reset(u);
    // Stops at the segment's end or on an ICU error, keeping the ids found so far.
    while (matcher->find(status) && U_SUCCESS(status)) {
      const auto piece = bpe(toUtf8(matcher->group(status)));
      ids.insert(ids.end(), piece.begin(), piece.end());
    }
  }
  return ids;
}

}  // namespace sonalith
