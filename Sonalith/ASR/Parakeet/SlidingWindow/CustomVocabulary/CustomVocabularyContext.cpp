/*
 * Loads a user's custom vocabulary from either a JSON document or a plain text file with one term
 * per line, sanitizes each term and its aliases, and fills in default thresholds.
 * loadVocabularyFile picks the form from the first non-space byte. load parses through
 * CustomVocabularyConfig::fromJson, whose helpers throw invalidConfiguration on a wrong type, and
 * then drops terms that sanitize to empty. loadFromSimpleFormat splits lines and "term: alias,
 * alias" pairs and gives each term a weight of 10. loadWithCtcTokens also fetches the CTC models
 * and replaces each term's ids with the tokenizer's encoding; read failures surface as
 * CustomVocabularyError::unreadable.
 */
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"

#include <cmath>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.hpp"
#include "Base/AppLogger.hpp"
#include "Base/InputFiles.hpp"
#include "Base/JsonFile.hpp"
#include "Base/TextUnits.hpp"
#include "Base/UnicodeText.hpp"

namespace sonalith {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::optional<float> clampedSimilarity(std::optional<float> value) {
  if (!value) return std::nullopt;
  // NaN and negative values become 0 and values above 1 become 1, so a stored minimum similarity
  // always lies in [0, 1]. For example, 1.3 becomes 1.0 and -0.2 becomes 0.
  if (std::isnan(*value) || *value < 0.0f) return 0.0f;
  return *value > 1.0f ? 1.0f : *value;
}

[[noreturn]] void invalid(const std::string& detail) { throw CustomVocabularyError::invalidConfiguration(detail); }

// An optional key: absent and null both mean no value.
const json* member(const json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

std::optional<float> optionalNumber(const json& object, const char* key) {
  const json* value = member(object, key);
  if (!value) return std::nullopt;
  if (!value->is_number()) invalid(std::string("\"") + key + "\" is not a number");
  // is_number accepts integers and floats alike, and get<float> converts either, so 2 reads as
  // 2.0.
  return value->get<float>();
}

std::optional<int64_t> optionalInteger(const json& object, const char* key) {
  const json* value = member(object, key);
  if (!value) return std::nullopt;
  // Whatever jsonInteger does not turn into an integer is reported as "not an integer". A present
  // key never passes silently.
  auto integer = jsonInteger(*value);
  if (!integer) invalid(std::string("\"") + key + "\" is not an integer");
  return integer;
}

std::optional<std::vector<int64_t>> optionalIntegers(const json& object, const char* key) {
  const json* value = member(object, key);
  if (!value) return std::nullopt;
  if (!value->is_array()) invalid(std::string("\"") + key + "\" is not an array of integers");
  std::vector<int64_t> out;
  for (const auto& element : *value) {
    auto integer = jsonInteger(element);
    // One bad element fails the whole array; no partial list is returned.
    if (!integer) invalid(std::string("\"") + key + "\" is not an array of integers");
    out.push_back(*integer);
  }
  return out;
}

std::optional<std::vector<std::string>> optionalTexts(const json& object, const char* key) {
  const json* value = member(object, key);
  if (!value) return std::nullopt;
  if (!value->is_array()) invalid(std::string("\"") + key + "\" is not an array of texts");
  std::vector<std::string> out;
  for (const auto& element : *value) {
    // Numbers or nulls inside the array fail it just as a non-array does.
    if (!element.is_string()) invalid(std::string("\"") + key + "\" is not an array of texts");
    out.push_back(element.get<std::string>());
  }
  return out;
}

// Covers LF, VT, FF, CR, U+0085, U+2028 and U+2029, the same breaks that lines() splits on.
bool isLineBreak(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

struct Sanitized {
  std::string text;
  std::vector<std::string> warnings;
};

// Removes white space only where the text holds control characters; the other checks only warn.
Sanitized sanitizeVocabularyTerm(std::string_view text) {
  Sanitized out{std::string(text), {}};
  // The rebuilding only happens when control or format characters are present. The later checks
  // then run on the rebuilt text and add their warnings after this one.
  if (containsGeneralCategory(text, GeneralCategory::control | GeneralCategory::format)) {
    out.warnings.emplace_back("contains control characters");
    std::string rebuilt;
    // Each grapheme cluster is judged by its first scalar. A plain space is kept, while clusters
    // that start with other white space or a line break are dropped, so "New\nYork" becomes
    // "NewYork".
    for (const auto& character : graphemeClusters(text)) {
      const char32_t first = scalars(character).front();
      if (character == " " || !(isWhiteSpaceScalar(first) || isLineBreak(first))) rebuilt += character;
    }
    out.text = std::move(rebuilt);
  }
  // Diacritics are found by folding them away and comparing canonically: "café" differs from
  // "cafe" and warns, while "cafe" does not.
  if (!canonicallyEqual(foldDiacritics(out.text), out.text)) {
    out.warnings.emplace_back("contains diacritics - consider adding ASCII alias");
  }
  if (containsGeneralCategory(out.text, GeneralCategory::decimalDigit)) out.warnings.emplace_back("contains numbers");
  for (char32_t c : scalars(out.text)) {
    // Tab, hyphen and apostrophe are allowed beside letters, marks and space separators. The first
    // other scalar, such as a digit or a comma, adds a single warning and ends the scan.
    if (c == U'\t' || c == U'-' || c == U'\'') continue;
    if (!isInGeneralCategory(c, GeneralCategory::letter | GeneralCategory::mark | GeneralCategory::spaceSeparator)) {
      out.warnings.emplace_back("contains unusual characters");
      break;
    }
  }
  return out;
}

std::optional<std::vector<std::string>> sanitizedAliases(const std::optional<std::vector<std::string>>& aliases) {
  if (!aliases) return std::nullopt;
  std::vector<std::string> kept;
  for (const auto& alias : *aliases) {
    auto s = sanitizeVocabularyTerm(alias);
    // Aliases that sanitize to empty are dropped. If none is left, the term gets no aliases at all
    // rather than an empty list.
    if (!s.text.empty()) kept.push_back(std::move(s.text));
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

// The file's text, a leading byte-order mark dropped (before the form is decided by its first byte).
std::string readWholeFile(const fs::path& path) {
  std::error_code ec;
  // A folder gets its own message before any read is attempted.
  if (fs::is_directory(path, ec)) throw CustomVocabularyError::unreadable(path, "it is a folder");
  try {
    return readTextFile(path);
  } catch (const fs::filesystem_error& e) {
    const auto code = e.code();
    if (code == std::errc::no_such_file_or_directory) throw CustomVocabularyError::unreadable(path, "does not exist");
    if (code == std::errc::invalid_argument) throw CustomVocabularyError::unreadable(path, "is not a regular file");
    if (code == std::errc::file_too_large) throw CustomVocabularyError::unreadable(path, "is too large");
    throw CustomVocabularyError::unreadable(path, "cannot be read");
  }
}

// Lines end at LF, CR, CR LF, VT, FF, U+0085, U+2028 and U+2029.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i < text.size();) {
    size_t breakLength = 0;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\v' || c == '\f') {
      breakLength = 1;
    } else if (c == '\r') {
      // CR LF is one break, so Windows line endings do not create a line between the two bytes.
      breakLength = i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      breakLength = 2;
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      breakLength = 3;
    }
    if (breakLength == 0) {
      ++i;
      continue;
    }
    // Empty lines are never emitted, so "a\n\nb" yields just "a" and "b".
    if (i > start) out.push_back(text.substr(start, i - start));
    i += breakLength;
    start = i;
  }
  // A last line without a closing break is still returned.
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

bool isLineTrimmed(char32_t c) {
  // Tab is not in this set, so a line that starts with a tab and then "#" is not skipped as a
  // comment. The tab is only removed later by isSpaceOrTab.
  return isInGeneralCategory(c, GeneralCategory::spaceSeparator | GeneralCategory::lineSeparator |
                                    GeneralCategory::paragraphSeparator) ||
         (c >= 0x0A && c <= 0x0D) || c == 0x85;
}

const AppLogger& logger() {
  // This is a function-local static, built on first use and shared by every later log call.
  static const AppLogger instance("CustomVocabulary");
  return instance;
}

}  // namespace

// The minimum similarity is clamped on entry. A lower-cased copy of the text is kept, which BKTree
// uses for its distances.
CustomVocabularyTerm::CustomVocabularyTerm(std::string text, std::optional<float> weight,
                                           std::optional<std::vector<std::string>> aliases,
                                           std::optional<std::vector<int64_t>> tokenIds,
                                           std::optional<std::vector<int64_t>> ctcTokenIds,
                                           std::optional<float> minSimilarity)
    : text_(std::move(text)),
      weight_(weight),
      aliases_(std::move(aliases)),
      tokenIds_(std::move(tokenIds)),
      ctcTokenIds_(std::move(ctcTokenIds)),
      minSimilarity_(clampedSimilarity(minSimilarity)),
      textLowercased_(lowercased(text_)) {}

// Absent optionals leave their keys out, so fromJson on this output restores the same optionals.
// The minimum similarity written is the clamped one.
nlohmann::ordered_json CustomVocabularyTerm::toJson() const {
  nlohmann::ordered_json out;
  out["text"] = text_;
  if (weight_) out["weight"] = *weight_;
  if (aliases_) out["aliases"] = *aliases_;
  if (tokenIds_) out["tokenIds"] = *tokenIds_;
  if (ctcTokenIds_) out["ctcTokenIds"] = *ctcTokenIds_;
  if (minSimilarity_) out["minSimilarity"] = *minSimilarity_;
  return out;
}

CustomVocabularyTerm CustomVocabularyTerm::fromJson(const json& object) {
  // "text" must be present and a string; unlike the optional keys, a null here is an error.
  if (!object.is_object()) invalid("a term is not an object");
  const auto text = object.find("text");
  if (text == object.end() || !text->is_string()) invalid("a term has no text");
  return CustomVocabularyTerm(text->get<std::string>(), optionalNumber(object, "weight"),
                              optionalTexts(object, "aliases"), optionalIntegers(object, "tokenIds"),
                              optionalIntegers(object, "ctcTokenIds"), optionalNumber(object, "minSimilarity"));
}

CustomVocabularyError CustomVocabularyError::unreadable(const fs::path& path, const std::string& detail) {
  return {Kind::unreadable, "Custom vocabulary file " + path.string() + " " + detail};
}
CustomVocabularyError CustomVocabularyError::invalidConfiguration(const std::string& detail) {
  return {Kind::invalidConfiguration, "Invalid custom vocabulary: " + detail};
}

nlohmann::ordered_json CustomVocabularyConfig::toJson() const {
  // ordered_json keeps insertion order, so keys come out as alpha, terms and then the thresholds.
  // "terms" is always written, even as an empty array.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (alpha) out["alpha"] = *alpha;
  out["terms"] = nlohmann::ordered_json::array();
  for (const auto& term : terms) out["terms"].push_back(term.toJson());
  if (minCtcScore) out["minCtcScore"] = *minCtcScore;
  if (minSimilarity) out["minSimilarity"] = *minSimilarity;
  if (minCombinedConfidence) out["minCombinedConfidence"] = *minCombinedConfidence;
  if (minTermLength) out["minTermLength"] = *minTermLength;
  return out;
}

CustomVocabularyConfig CustomVocabularyConfig::fromJson(const json& object) {
  if (!object.is_object()) invalid("the root is not an object");
  const auto terms = object.find("terms");
  if (terms == object.end() || !terms->is_array()) invalid("\"terms\" is missing or not an array");
  CustomVocabularyConfig config;
  config.alpha = optionalNumber(object, "alpha");
  // Any malformed term aborts the whole configuration. fromJson does no sanitizing; load does that
  // afterwards.
  for (const auto& term : *terms) config.terms.push_back(CustomVocabularyTerm::fromJson(term));
  config.minCtcScore = optionalNumber(object, "minCtcScore");
  config.minSimilarity = optionalNumber(object, "minSimilarity");
  config.minCombinedConfidence = optionalNumber(object, "minCombinedConfidence");
  config.minTermLength = optionalInteger(object, "minTermLength");
  return config;
}

CustomVocabularyContext CustomVocabularyContext::load(const fs::path& file) {
  std::optional<json> read;
  try {
    read = readJsonFile(file);
  } catch (const JsonFileError& e) {
    throw CustomVocabularyError::unreadable(file, e.reason());
  }
  // readJsonFile returning no value is reported as a missing file, distinct from the parse and
  // read failures caught above.
  if (!read) throw CustomVocabularyError::unreadable(file, "does not exist");
  const CustomVocabularyConfig config = CustomVocabularyConfig::fromJson(*read);

  CustomVocabularyContext context;
  size_t position = 0;
  for (const auto& term : config.terms) {
    // Terms are the caller's private words: the log names their position, never their text.
    const std::string name = "Term " + std::to_string(++position);
    // Only the text and aliases are sanitized. Weight, both id lists and the clamped minimum
    // similarity are carried over unchanged.
    const Sanitized s = sanitizeVocabularyTerm(term.text());
    if (!s.warnings.empty()) {
      std::string joined;
      for (const auto& w : s.warnings) joined += (joined.empty() ? "" : ", ") + w;
      logger().warning(name + ": " + joined);
    }
    if (s.text.empty()) {
      logger().warning(name + " is empty after sanitization, skipping");
      continue;
    }
    context.terms.emplace_back(s.text, term.weight(), sanitizedAliases(term.aliases()), term.tokenIds(),
                               term.ctcTokenIds(), term.minSimilarity());
  }
  // Unset thresholds take the shared defaults: alpha 0.5, minimum CTC score -12, minimum
  // similarity 0.52, combined confidence 0.54 and minimum term length 3.
  context.alpha = config.alpha.value_or(ContextBiasingConstants::defaultAlpha);
  context.minCtcScore = config.minCtcScore.value_or(ContextBiasingConstants::defaultMinVocabCtcScore);
  context.minSimilarity = config.minSimilarity.value_or(ContextBiasingConstants::defaultMinSimilarity);
  context.minCombinedConfidence =
      config.minCombinedConfidence.value_or(ContextBiasingConstants::defaultMinCombinedConfidence);
  context.minTermLength = config.minTermLength.value_or(ContextBiasingConstants::defaultMinTermLength);
  return context;
}

CustomVocabularyContext CustomVocabularyContext::loadFromSimpleFormat(const fs::path& file) {
  const std::string text = readWholeFile(file);
  if (!isValidUtf8(text)) throw CustomVocabularyError::unreadable(file, "is not valid UTF-8");
  CustomVocabularyContext context;
  for (std::string_view rawLine : lines(text)) {
    const std::string_view line = trimScalars(rawLine, isLineTrimmed);
    if (line.empty() || line.front() == '#') continue;
    std::string_view termText = line;
    std::optional<std::vector<std::string>> aliases;
    // Only the first colon splits the line, and empty pieces are skipped. So "Dr Who: Doctor Who,,
    // Who" gives the term "Dr Who" with two aliases, and "Dr Who:" gives no aliases.
    if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
      termText = line.substr(0, colon);
      std::vector<std::string> pieces;
      std::string_view rest = line.substr(colon + 1);
      while (true) {
        const size_t comma = rest.find(',');
        // When no comma is left, substr(0, npos) takes the remainder as the last piece.
        const std::string_view piece = trimScalars(rest.substr(0, comma), isSpaceOrTab);
        if (!piece.empty()) pieces.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      if (!pieces.empty()) aliases = std::move(pieces);
    }
    const Sanitized term = sanitizeVocabularyTerm(trimScalars(termText, isSpaceOrTab));
    if (term.text.empty()) continue;
    // Every simple-format term gets weight 10 and has no token ids or minimum similarity.
    context.terms.emplace_back(term.text, 10.0f, sanitizedAliases(aliases));
  }
  return context;
}

CustomVocabularyContext CustomVocabularyContext::loadVocabularyFile(const fs::path& file) {
  const std::string bytes = readWholeFile(file);
  // Only ASCII white space is skipped before looking for "{", and the chosen loader reads the file
  // again. An empty or all-blank file goes to the simple format and gives no terms.
  const size_t first = bytes.find_first_not_of(" \t\n\r");
  if (first != std::string::npos && bytes[first] == '{') return load(file);
  return loadFromSimpleFormat(file);
}

CustomVocabularyContext::WithCtcTokens CustomVocabularyContext::loadWithCtcTokens(const fs::path& file,
                                                                                  CtcModelVariant ctcVariant,
                                                                                  std::stop_token stop) {
  // The models are fetched and loaded before the vocabulary file is read, so that work is done
  // even when the file then fails to load.
  const fs::path folder = CtcModels::download(std::nullopt, ctcVariant, false, stop);
  CtcModels models = CtcModels::load(folder, ctcVariant, stop);
  CustomVocabularyContext vocabulary = loadVocabularyFile(file);
  const CtcTokenizer tokenizer = CtcTokenizer::load(models.directory);
  std::vector<CustomVocabularyTerm> kept;
  for (const auto& term : vocabulary.terms) {
    // Terms the tokenizer encodes to nothing are dropped. Any tokenIds the file gave are
    // discarded, and ctcTokenIds always comes from this encoding.
    auto ids = tokenizer.encode(term.text());
    if (ids.empty()) continue;
    kept.emplace_back(term.text(), term.weight(), term.aliases(), std::nullopt, std::move(ids), term.minSimilarity());
  }
  vocabulary.terms = std::move(kept);
  return {std::move(vocabulary), std::move(models)};
}

}  // namespace sonalith
