/*
 * Loads a BPE model from a tokenizer.json and turns text into token ids. Loading checks the root,
 * the model type, the vocabulary and the merge list. It keys the vocabulary and the added tokens
 * in NFC and records each merge pair's rank by its first listing. Encoding lower-cases and
 * NFKC-normalizes the text, marks spaces with U+2581 and splits the result into grapheme clusters.
 * It merges adjacent pieces through those ranks, then looks each final piece up in the added
 * tokens, then the vocabulary, then an unknown-token fallback.
 */
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/BpeTokenizer.hpp"

#include <optional>

#include <nlohmann/json.hpp>

#include "Sonalith/Shared/BpeMerge.hpp"
#include "Base/JsonFile.hpp"
#include "Base/UnicodeText.hpp"

namespace sonalith {
namespace fs = std::filesystem;

namespace {

const std::string kWordBoundary = "\xE2\x96\x81";  // U+2581

bool isAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// ASCII is unchanged by NFC, so the common case skips normalization; keys stored at load and
// pieces looked up at encode both pass through here, so they compare in one form.
std::string canonical(std::string_view s) { return isAscii(s) ? std::string(s) : nfc(s); }

// A merge rule "a b": split at spaces, leading spaces skipped, empty parts dropped, at most
// two parts; only a rule of exactly two parts counts.
std::optional<std::pair<std::string, std::string>> mergeRule(std::string_view rule) {
  // For "  ab  cd" the leading spaces go, the first part is "ab" and the rest, stripped of its
  // leading spaces, is "cd". Both "ab" alone and "ab   " give nothing.
  const size_t start = rule.find_first_not_of(' ');
  if (start == std::string_view::npos) return std::nullopt;
  rule.remove_prefix(start);
  const size_t space = rule.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view rest = rule.substr(space + 1);
  const size_t restStart = rest.find_first_not_of(' ');
  if (restStart == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(restStart);
  // Only the first space splits; everything after the remaining leading spaces, further spaces
  // included, stays in the second part.
  return std::pair{std::string(rule.substr(0, space)), std::string(rest)};
}

}  // namespace

BpeTokenizer::Error BpeTokenizer::Error::fileNotFound(const fs::path& file) {
  return {Kind::fileNotFound, "tokenizer.json not found at " + file.string()};
}
BpeTokenizer::Error BpeTokenizer::Error::invalidJSON(const std::string& detail) {
  return {Kind::invalidJSON, "Invalid JSON: " + detail};
}
BpeTokenizer::Error BpeTokenizer::Error::missingField(const std::string& field) {
  return {Kind::missingField, "Missing required field: " + field};
}
BpeTokenizer::Error BpeTokenizer::Error::unsupportedTokenizerType(const std::string& type) {
  return {Kind::unsupportedTokenizerType, "Unsupported tokenizer type: " + type + ". Only 'BPE' is supported."};
}

// Mixes the second hash into the first in the manner of boost::hash_combine, so swapped pairs
// generally hash differently.
size_t BpeTokenizer::PairHash::operator()(const std::pair<std::string, std::string>& p) const noexcept {
  const size_t a = std::hash<std::string>{}(p.first);
  return a ^ (std::hash<std::string>{}(p.second) + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
}

std::shared_ptr<const BpeTokenizer> BpeTokenizer::load(const fs::path& folder) {
  const fs::path file = folder / "tokenizer.json";
  // The error_code overload keeps filesystem errors from throwing; they are reported as a missing
  // file.
  std::error_code ec;
  if (!fs::exists(file, ec)) throw Error::fileNotFound(file);
  const auto json = readJsonFile(file);
  // A file that exists but yields no JSON value is also reported as not found.
  if (!json) throw Error::fileNotFound(file);
  if (!json->is_object()) throw Error::invalidJSON("Root is not a dictionary");
  const auto model = json->find("model");
  if (model == json->end() || !model->is_object()) throw Error::missingField("model");
  const auto type = model->find("type");
  if (type == model->end() || !type->is_string()) throw Error::missingField("model.type");
  if (type->get<std::string>() != "BPE") throw Error::unsupportedTokenizerType(type->get<std::string>());

  // Filled in place and only then returned as a pointer to const, so no caller sees it half built.
  auto tokenizer = std::shared_ptr<BpeTokenizer>(new BpeTokenizer());
  const auto vocab = model->find("vocab");
  if (vocab == model->end() || !vocab->is_object()) throw Error::missingField("model.vocab");
  for (const auto& [piece, id] : vocab->items()) {
    const auto value = jsonInteger(id);
    // Both checks must pass; a single bad id rejects the whole vocabulary.
    if (!value || !id.is_number_integer()) throw Error::missingField("model.vocab");
    // This is assignment, not insertion: two pieces that become equal under NFC leave the later
    // id.
    tokenizer->vocab_[canonical(piece)] = *value;
  }
  const auto merges = model->find("merges");
  if (merges == model->end() || !merges->is_array()) throw Error::missingField("model.merges");
  for (const auto& entry : *merges) {
    if (!entry.is_string()) throw Error::missingField("model.merges");
    auto rule = mergeRule(entry.get<std::string>());
    // A malformed rule is skipped without taking a rank, so ranks count only usable rules.
    if (!rule) continue;
    rule->first = canonical(rule->first);
    rule->second = canonical(rule->second);
    // try_emplace keeps the first rank of a repeated pair, while merges_ still lists every
    // occurrence.
    tokenizer->ranks_.try_emplace(*rule, tokenizer->merges_.size());
    tokenizer->merges_.push_back(std::move(*rule));
  }
  // The section is optional; entries missing content or an integer id are skipped rather than
  // failing the load.
  if (const auto added = json->find("added_tokens"); added != json->end() && added->is_array()) {
    for (const auto& token : *added) {
      if (!token.is_object()) continue;
      const auto content = token.find("content");
      const auto id = token.find("id");
      if (content == token.end() || !content->is_string() || id == token.end() || !id->is_number_integer()) continue;
      if (auto value = jsonInteger(*id)) tokenizer->addedTokens_[canonical(content->get<std::string>())] = *value;
    }
  }
  return tokenizer;
}

// Added tokens shadow the vocabulary. An unknown piece falls back to "<unk>" from either table,
// and to id 0 when neither has it.
int64_t BpeTokenizer::idOf(const std::string& symbol) const {
  if (auto it = addedTokens_.find(symbol); it != addedTokens_.end()) return it->second;
  if (auto it = vocab_.find(symbol); it != vocab_.end()) return it->second;
  if (auto it = addedTokens_.find("<unk>"); it != addedTokens_.end()) return it->second;
  if (auto it = vocab_.find("<unk>"); it != vocab_.end()) return it->second;
  return 0;
}

std::vector<int64_t> BpeTokenizer::encode(std::string_view text, bool, bool prependWordBoundary) const {
  std::string normalized = nfkc(lowercased(text));
  std::string marked = prependWordBoundary ? kWordBoundary : std::string();
  // "New York" becomes "new▁york", or "▁new▁york" with the boundary prepended; only the ASCII
  // space byte is replaced, so other whitespace stays as is.
  for (char c : normalized) {
    if (c == ' ') {
      marked += kWordBoundary;
    } else {
      marked += c;
    }
  }
  // The starting pieces are user-perceived characters, so a base letter and its combining marks
  // never start apart.
  std::vector<std::string> symbols = graphemeClusters(marked);
  // All-ASCII text is already canonical; otherwise each piece is put in NFC to match the keys.
  if (!isAscii(marked)) {
    for (auto& s : symbols) s = canonical(s);
  }
  // One pair is reused for every rank lookup instead of building a new one per probe.
  std::pair<std::string, std::string> probe;
  mergeByRank(
      symbols,
      [&](const std::string& left, const std::string& right) -> std::optional<size_t> {
        probe.first = left;
        probe.second = right;
        if (auto it = ranks_.find(probe); it != ranks_.end()) return it->second;
        return std::nullopt;
      },
      BpeMergeScope::everyOccurrence, [](const std::string& a, const std::string& b) { return canonical(a + b); });
  std::vector<int64_t> ids;
  ids.reserve(symbols.size());
  // Every final piece yields exactly one id; pieces with no entry get the fallback from idOf.
  for (const auto& s : symbols) ids.push_back(idOf(s));
  return ids;
}

}  // namespace sonalith
