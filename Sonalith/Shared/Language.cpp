/*
 * Maps each Language to its two-letter code and script through one constexpr table, and narrows a
 * decoder's top-k candidates to tokens whose text fits a script. The table is indexed by the
 * enum's integer value, and a compile-time check ties that value to row order, so rawValue and
 * script are direct lookups. filterTopK strips word-boundary marks from each candidate's piece,
 * decodes the rest with nextScalar, tests each scalar with allowed, and scores the winner with a
 * softmax over all candidates.
 */
#include "Sonalith/Shared/Language.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include "Sonalith/Shared/ASRConstants.hpp"

namespace sonalith {
namespace {

struct LanguageRow {
  Language language;
  std::string_view code;
  Script script;
};

// When languageCount is raised, a missing row is value-initialized to the first enumerator, and
// the order check below then fails to compile.
constexpr std::array<LanguageRow, languageCount> languages = {{
    {Language::english, "en", Script::latin},       {Language::spanish, "es", Script::latin},
    {Language::french, "fr", Script::latin},        {Language::german, "de", Script::latin},
    {Language::italian, "it", Script::latin},       {Language::portuguese, "pt", Script::latin},
    {Language::romanian, "ro", Script::latin},      {Language::dutch, "nl", Script::latin},
    {Language::danish, "da", Script::latin},        {Language::swedish, "sv", Script::latin},
    {Language::finnish, "fi", Script::latin},       {Language::hungarian, "hu", Script::latin},
    {Language::estonian, "et", Script::latin},      {Language::latvian, "lv", Script::latin},
    {Language::lithuanian, "lt", Script::latin},    {Language::maltese, "mt", Script::latin},
    {Language::polish, "pl", Script::latin},        {Language::czech, "cs", Script::latin},
    {Language::slovak, "sk", Script::latin},        {Language::slovenian, "sl", Script::latin},
    {Language::croatian, "hr", Script::latin},      {Language::bosnian, "bs", Script::latin},
    {Language::russian, "ru", Script::cyrillic},    {Language::ukrainian, "uk", Script::cyrillic},
    {Language::belarusian, "be", Script::cyrillic}, {Language::bulgarian, "bg", Script::cyrillic},
    {Language::serbian, "sr", Script::cyrillic},    {Language::greek, "el", Script::greek},
}};

// Row i must hold the enumerator whose value is i, which rawValue and script rely on when they
// index the table.
constexpr bool inDeclarationOrder() {
  for (std::size_t i = 0; i < languages.size(); ++i) {
    if (static_cast<std::size_t>(languages[i].language) != i) return false;
  }
  return true;
}
static_assert(inDeclarationOrder());

constexpr std::array<Language, languageCount> makeAll() {
  std::array<Language, languageCount> all{};
  for (std::size_t i = 0; i < languages.size(); ++i) all[i] = languages[i].language;
  return all;
}
constexpr std::array<Language, languageCount> allLanguageValues = makeAll();

bool isAsciiLetter(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Latin takes printable ASCII and DEL, Latin-1 Supplement through Latin Extended-B, combining
// diacritics and Latin Extended Additional. Cyrillic and Greek take ASCII only when it is not a
// letter, so a piece spelled in ASCII letters is rejected for them. Controls below 0x20, such as
// newline, match no script.
bool allowed(char32_t c, Script script) {
  const bool ascii = c >= 0x20 && c <= 0x7F;
  switch (script) {
    case Script::latin:
      return ascii || (c >= 0xA0 && c <= 0x24F) || (c >= 0x300 && c <= 0x36F) || (c >= 0x1E00 && c <= 0x1EFF);
    case Script::cyrillic: return (ascii && !isAsciiLetter(c)) || (c >= 0x400 && c <= 0x4FF);
    case Script::greek:
      return (ascii && !isAsciiLetter(c)) || (c >= 0x300 && c <= 0x3FF) || (c >= 0x1F00 && c <= 0x1FFF);
  }
  return false;
}

// Next scalar of well-formed UTF-8, or nothing for a malformed sequence.
std::optional<char32_t> nextScalar(std::string_view s, std::size_t& i) {
  // The index i moves past the scalar only on success; matches returns false at the first failure.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int extra;
  char32_t c;
  char32_t minimum;
  if ((b0 & 0xE0) == 0xC0) {
    extra = 1, c = b0 & 0x1F, minimum = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2, c = b0 & 0x0F, minimum = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3, c = b0 & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  // A lead byte needs `extra` bytes after it; a two-byte lead in the last position is therefore
  // rejected as truncated.
  if (i + static_cast<std::size_t>(extra) >= s.size()) return std::nullopt;
  for (int k = 1; k <= extra; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (b & 0x3F);
  }
  // This rejects overlong forms (C0 80 decodes to 0, below the minimum 0x80), values past U+10FFFF
  // and UTF-16 surrogates.
  if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  i += extra + 1;
  return c;
}

// Every occurrence of the possibly multi-byte mark is removed, so the mark itself is never tested
// against a script.
std::string withoutWordBoundaries(std::string_view piece) {
  constexpr std::string_view mark = ASRConstants::sentencePieceWordBoundary;
  std::string out;
  out.reserve(piece.size());
  for (std::size_t pos = 0; pos < piece.size();) {
    if (piece.substr(pos, mark.size()) == mark) {
      pos += mark.size();
    } else {
      out.push_back(piece[pos++]);
    }
  }
  return out;
}

}  // namespace

std::span<const Language> allLanguages() { return allLanguageValues; }

std::string_view rawValue(Language language) { return languages[static_cast<std::size_t>(language)].code; }

std::optional<Language> languageFromRawValue(std::string_view code) {
  for (const auto& row : languages) {
    if (row.code == code) return row.language;
  }
  return std::nullopt;
}

Script script(Language language) { return languages[static_cast<std::size_t>(language)].script; }

namespace TokenLanguageFilter {

bool matches(std::string_view text, Script script) {
  for (std::size_t i = 0; i < text.size();) {
    auto c = nextScalar(text, i);
    if (!c || !allowed(*c, script)) return false;
  }
  return true;
}

std::optional<Choice> filterTopK(std::span<const int> topKIds, std::span<const float> topKLogits,
                                 const std::map<int, std::string>& vocabulary, Script preferredScript) {
  const std::size_t n = std::min(topKIds.size(), topKLogits.size());
  if (n == 0) return std::nullopt;

  std::optional<std::size_t> kept;
  for (std::size_t j = 0; j < n; ++j) {
    auto it = vocabulary.find(topKIds[j]);
    if (it == vocabulary.end()) continue;
    const std::string text = withoutWordBoundaries(it->second);
    // A piece that is empty once its marks are gone, such as a bare word start, passes for any
    // script.
    if (!text.empty() && !matches(text, preferredScript)) continue;
    // The strict comparison keeps the earlier candidate when logits are equal.
    if (!kept || topKLogits[j] > topKLogits[*kept]) kept = j;
  }
  if (!kept) return std::nullopt;

  // Subtracting the largest logit keeps each exp at or below 1. For logits {2, 1} with the second
  // kept, the result is exp(-1) / (1 + exp(-1)) ≈ 0.27.
  float maxLogit = -std::numeric_limits<float>::infinity();
  for (std::size_t j = 0; j < n; ++j) maxLogit = std::max(maxLogit, topKLogits[j]);
  float probability = 0;
  // An infinite maximum, or all logits at negative infinity, leaves the probability at 0, yet the
  // kept token is still returned.
  if (std::isfinite(maxLogit)) {
    float sum = 0;
    for (std::size_t j = 0; j < n; ++j) sum += std::exp(topKLogits[j] - maxLogit);
    if (sum > 0) {
      // fmin gives 1 for a quotient that is not a number.
      probability = std::fmin(std::exp(topKLogits[*kept] - maxLogit) / sum, 1.0f);
      if (probability < 0) probability = 0;
    }
  }
  return Choice{topKIds[*kept], probability};
}

}  // namespace TokenLanguageFilter
}  // namespace sonalith
