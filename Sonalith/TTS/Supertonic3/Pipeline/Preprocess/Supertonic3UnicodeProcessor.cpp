/*
 * Normalizes text and maps its Unicode scalars to the identifiers the models read. load reads the
 * identifier table from a JSON array. preprocess applies NFKD, drops the listed pictograph ranges,
 * applies the replacement table in order, shrinks doubled quotes and whitespace runs, adds a
 * closing full stop where needed and wraps the result in language tags. identifiers looks each
 * scalar of that string up in the table, and encode pads or cuts each list to the fixed width and
 * builds the matching mask.
 */
#include "Sonalith/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3UnicodeProcessor.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "Base/JsonFile.hpp"
#include "Base/StringUtils.hpp"
#include "Base/UnicodeText.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3Constants.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3Error.hpp"

namespace sonalith {

namespace {

// Emoji, pictographs and dingbats the models were not trained on.
constexpr std::pair<char32_t, char32_t> droppedRanges[] = {
    {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F700, 0x1F7FF}, {0x1F800, 0x1F9FF},
    {0x1FA00, 0x1FAFF}, {0x2600, 0x26FF},   {0x2700, 0x27BF},   {0x1F1E6, 0x1F1FF},
};

// Applied in this order, each to every occurrence.
constexpr std::pair<std::string_view, std::string_view> replacements[] = {
    {"\u2013", "-"}, {"\u2011", "-"}, {"\u2014", "-"}, {"_", " "},
    {"\u201C", "\""}, {"\u201D", "\""},
    {"\u2018", "'"}, {"\u2019", "'"}, {"\u00B4", "'"}, {"`", "'"},
    {"[", " "}, {"]", " "}, {"|", " "}, {"/", " "}, {"#", " "}, {"\u2192", " "}, {"\u2190", " "},
    {"\u2665", ""}, {"\u2606", ""}, {"\u2661", ""}, {"\u00A9", ""}, {"\\", ""},
    {"@", " at "}, {"e.g.,", "for example, "}, {"i.e.,", "that is, "},
    {" ,", ","}, {" .", "."}, {" !", "!"}, {" ?", "?"}, {" ;", ";"}, {" :", ":"}, {" '", "'"},
};

// A text ending in one of these gets no closing full stop.
constexpr char32_t closingMarks[] = {
    U'.', U'!', U'?', U';', U':', U',', U'\'', U'"', 0x201C, 0x201D, 0x2018, 0x2019, U')', U']', U'}',
    0x2026, 0x3002, 0x300D, 0x300F, 0x3011, 0x3009, 0x300B, 0x203A, 0x00BB,
};

using StringUtils::replaceAll;

// The compiled pattern lives per thread and is compiled on that thread's first call. On any ICU
// failure the text comes back unchanged; otherwise each whitespace run, newlines included, becomes
// one space.
std::string collapseWhitespace(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  thread_local std::unique_ptr<icu::RegexPattern> pattern(
      icu::RegexPattern::compile(icu::UnicodeString::fromUTF8("\\s+"), 0, status));
  if (!pattern) return text;
  // Clears any status the one-time compile left.
  status = U_ZERO_ERROR;
  const auto u = icu::UnicodeString::fromUTF8(text);
  std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(u, status));
  if (U_FAILURE(status)) return text;
  const auto replaced = matcher->replaceAll(icu::UnicodeString(u' '), status);
  if (U_FAILURE(status)) return text;
  std::string out;
  replaced.toUTF8String(out);
  return out;
}

// Both ends of each range are included.
bool dropped(char32_t c) {
  return std::any_of(std::begin(droppedRanges), std::end(droppedRanges),
                     [c](const auto& r) { return c >= r.first && c <= r.second; });
}

}  // namespace

Supertonic3UnicodeProcessor Supertonic3UnicodeProcessor::load(const std::filesystem::path& file) {
  std::optional<nlohmann::json> json;
  try {
    // An empty result is reported as a missing file. A JsonFileError becomes
    // unicodeIndexerLoadFailed carrying its message.
    json = readJsonFile(file);
  } catch (const JsonFileError& e) {
    throw Supertonic3Error::unicodeIndexerLoadFailed(e.what());
  }
  if (!json) throw Supertonic3Error::unicodeIndexerLoadFailed(file.string() + " does not exist");
  if (!json->is_array()) throw Supertonic3Error::unicodeIndexerLoadFailed("not a JSON array of integers");
  std::vector<int64_t> indexer;
  indexer.reserve(json->size());
  for (const auto& entry : *json) {
    // Every entry must be an integer that fits in int64. The error names the entry's index, so a
    // bad fourth entry reports "entry 3".
    const auto value = jsonInteger(entry);
    if (!value) {
      throw Supertonic3Error::unicodeIndexerLoadFailed("entry " + std::to_string(indexer.size()) +
                                                       " is not a 64-bit integer");
    }
    indexer.push_back(*value);
  }
  return Supertonic3UnicodeProcessor(std::move(indexer));
}

std::string Supertonic3UnicodeProcessor::preprocess(std::string_view text, std::string_view language) {
  std::u32string kept;
  // NFKD comes first, so compatibility forms and precomposed letters are split into base and marks
  // before the range test and the table lookups.
  for (const char32_t c : scalars(nfkd(text))) {
    if (!dropped(c)) kept.push_back(c);
  }
  std::string s = fromScalars(kept);
  // Order matters. "e.g.," becomes "for example, " before " ," is tightened, and "_", "/" and "["
  // turn into spaces before whitespace is collapsed.
  for (const auto& [from, to] : replacements) replaceAll(s, from, to);
  // Repeats until no doubled pair is left: four apostrophes shrink to two, then to one.
  for (const std::string_view pair : {"\"\"", "''", "``"}) {
    while (s.find(pair) != std::string::npos) replaceAll(s, pair, pair.substr(1));
  }
  s = trimWhitespace(collapseWhitespace(s));
  // Throws, for example, for a text made only of emoji.
  if (s.empty()) throw Supertonic3Error::emptyText();
  const auto all = scalars(s);
  // Tests the last scalar: "Hi" becomes "Hi." while "Hi!" and "Hi)" stay as they are.
  if (std::find(std::begin(closingMarks), std::end(closingMarks), all.back()) == std::end(closingMarks)) s += '.';
  const std::string tag(language);
  return "<" + tag + ">" + s + "</" + tag + ">";
}

std::vector<int64_t> Supertonic3UnicodeProcessor::identifiers(std::string_view text, std::string_view language) const {
  // The language is checked here, not in preprocess.
  if (!Supertonic3Constants::isAvailableLanguage(language)) throw Supertonic3Error::unsupportedLanguage(std::string(language));
  std::vector<int64_t> ids;
  // The tags are scalars too, so "<", ">", "/" and the language letters get identifiers like the
  // text.
  for (const char32_t c : scalars(preprocess(text, language))) {
    if (c >= indexer_.size()) continue;
    const int64_t id = indexer_[c];
    if (id >= 0) ids.push_back(id);
  }
  return ids;
}

Supertonic3UnicodeProcessor::Encoded Supertonic3UnicodeProcessor::encode(const std::vector<std::string>& texts,
                                                                         const std::vector<std::string>& languages) const {
  // Every text is processed first, so a bad language or an empty text throws before any row is
  // built.
  if (texts.size() != languages.size()) throw std::invalid_argument("texts and languages differ in number");
  constexpr int width = Supertonic3Constants::textTFixed;
  std::vector<std::vector<int64_t>> all;
  all.reserve(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) all.push_back(identifiers(texts[i], languages[i]));
  Encoded out;
  std::vector<int> lengths;
  for (const auto& ids : all) {
    // kept is at most width. For example, 150 identifiers keep the first width of them, and the
    // mask row is all ones.
    const int kept = std::min<int>(static_cast<int>(ids.size()), width);
    // Unused positions stay 0 in the row and 0 in the mask.
    std::vector<int64_t> row(width, 0);
    std::copy(ids.begin(), ids.begin() + kept, row.begin());
    out.ids.push_back(std::move(row));
    lengths.push_back(kept);
  }
  out.mask = mask(lengths, width);
  return out;
}

std::vector<std::vector<float>> Supertonic3UnicodeProcessor::mask(const std::vector<int>& lengths, int maxLen) {
  std::vector<std::vector<float>> rows;
  rows.reserve(lengths.size());
  for (const int length : lengths) {
    // A negative length throws; a length over maxLen gives a row of all ones.
    if (length < 0) throw std::invalid_argument("negative length");
    std::vector<float> row(static_cast<size_t>(maxLen), 0.0f);
    std::fill(row.begin(), row.begin() + std::min(length, maxLen), 1.0f);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace sonalith
