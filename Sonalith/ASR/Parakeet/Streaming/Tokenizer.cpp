/*
 * Loads a token-id-to-piece table from a JSON vocabulary and turns id sequences into text. The
 * constructor validates the whole object first, then keeps only the members whose names `parseId`
 * accepts. Decoding turns each word mark into a space, then trims horizontal white space at both
 * ends. `appendDecoded` and `trimmed` split that work so a caller can grow text incrementally.
 */
#include "Sonalith/ASR/Parakeet/Streaming/Tokenizer.hpp"

#include <charconv>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "Base/JsonFile.hpp"
#include "Base/UnicodeText.hpp"

namespace sonalith {

namespace {
// The UTF-8 form of U+2581, three bytes long; it is matched bytewise within pieces.
constexpr std::string_view kWordMark = "\u2581";

// Space, tab and the other space separators; line breaks stay.
bool isHorizontalSpace(char32_t c) {
  // Covers U+2000 to U+200A as a range. Newlines and carriage returns are absent, so they survive
  // trimming.
  return c == U' ' || c == U'\t' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}
}  // namespace

Tokenizer::Tokenizer(const std::filesystem::path& vocabPath) {
  const auto json = readJsonFile(vocabPath);
  if (!json) throw JsonFileError(JsonFileError::Kind::unreadable, vocabPath, "no such file");
  if (!json->is_object()) throw std::runtime_error("Vocabulary is not a JSON object: " + vocabPath.string());
  // Every value is checked before any is stored, so one non-string entry rejects the whole file.
  for (const auto& [name, value] : json->items()) {
    if (!value.is_string()) throw std::runtime_error("Vocabulary entry '" + name + "' is not a string");
  }
  for (const auto& [name, value] : json->items()) {
    // Names that are not ids are skipped silently. Names such as "7", "+7" and "07" all map to id
    // 7, and whichever is iterated last overwrites the others.
    if (auto id = parseId(name)) idToToken_[*id] = value.get<std::string>();
  }
}

Tokenizer::Tokenizer(std::map<int64_t, std::string> idToToken) : idToToken_(std::move(idToToken)) {}

std::optional<int64_t> Tokenizer::parseId(std::string_view name) {
  std::string_view digits = name;
  const bool negative = !digits.empty() && digits.front() == '-';
  // `std::from_chars` does not accept a leading '+', which is why the sign is stripped here and
  // only '-' is restored. A lone "+" or "-" leaves no digits and returns none.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // Parsed with its sign so that the most negative id fits.
  const std::string text = (negative ? "-" : "") + std::string(digits);
  int64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // An out-of-range value such as "9223372036854775808" sets `ec` and returns none instead of
  // wrapping.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

void Tokenizer::appendDecoded(std::string& spaced, std::span<const int64_t> ids) const {
  for (int64_t id : ids) {
    auto it = idToToken_.find(id);
    // Ids missing from the vocabulary contribute nothing rather than failing.
    if (it == idToToken_.end()) continue;
    const std::string& piece = it->second;
    for (std::size_t i = 0; i < piece.size();) {
      // For example, pieces "▁hel" and "lo" append " hello"; `trimmed` of that gives "hello".
      if (piece.compare(i, kWordMark.size(), kWordMark) == 0) {
        spaced += ' ';
        i += kWordMark.size();
      } else {
        spaced += piece[i++];
      }
    }
  }
}

// Only horizontal space is removed, so a decoded "▁hi\n" gives "hi\n".
std::string Tokenizer::trimmed(std::string_view spaced) { return std::string(trimScalars(spaced, isHorizontalSpace)); }

std::string Tokenizer::decode(std::span<const int64_t> ids) const {
  std::string spaced;
  appendDecoded(spaced, ids);
  return trimmed(spaced);
}

std::optional<std::string> Tokenizer::piece(int64_t id) const {
  auto it = idToToken_.find(id);
  if (it == idToToken_.end()) return std::nullopt;
  // Returns the stored piece with its word marks unchanged, unlike `decode`.
  return it->second;
}

}  // namespace sonalith
