#include "Sonalith/TTS/Shared/EnglishTextNormalizer.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <array>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "Base/UnicodeText.hpp"
#include "Sonalith/TTS/SSML/SayAsInterpreter.hpp"
#include "Sonalith/TTS/Shared/SpanishFrenchNumbers.hpp"

namespace sonalith {
namespace {

using Groups = std::vector<std::string>;
using Transform = std::optional<std::string> (*)(const Groups&);

#define GUARD u"(?<![A-Za-z0-9.,:])"

const icu::RegexPattern& compiled(const char16_t* pattern) {
  UErrorCode status = U_ZERO_ERROR;
  icu::RegexPattern* made = icu::RegexPattern::compile(icu::UnicodeString(pattern), 0, status);
  if (U_FAILURE(status) || made == nullptr) std::abort();  // fixed texts: a failure is our fault
  return *made;
}

std::string utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

bool holdsNumeric(std::string_view text) {
  for (char32_t c : scalars(text))
    if (isNumericScalar(c)) return true;
  return false;
}

std::optional<std::string> spell(std::string_view content, std::string_view kind, bool unhyphenate) {
  std::string out = SayAsInterpreter::interpret(content, kind);
  if (unhyphenate)
    for (char& c : out)
      if (c == '-') c = ' ';
  if (holdsNumeric(out)) return std::nullopt;
  return out;
}

// Decimal only; a leading sign is never part of these matches.
std::optional<int64_t> parseDecimal(std::string_view text) { return SayAsInterpreter::parseInteger(text); }

std::optional<std::string> spellMeridiemTime(const Groups& g) {
  std::optional<std::string> time = spell(g[1] + ":" + g[2], "time", true);
  if (!time) return std::nullopt;
  return *time + (lowercased(g[3]) == "p" ? " p m" : " a m");
}

std::string pluralizeLastWord(std::string_view text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start <= text.size()) {
    size_t at = text.find(' ', start);
    std::string_view piece = text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    if (!piece.empty()) pieces.emplace_back(piece);
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  if (pieces.empty()) return std::string(text);
  std::string& last = pieces.back();
  if (last.back() == 'y') last.replace(last.size() - 1, 1, "ies");
  else last += 's';
  std::string out;
  for (const std::string& p : pieces) out += (out.empty() ? "" : " ") + p;
  return out;
}

std::optional<std::string> spellDecade(const Groups& g) {
  const std::string& digits = g[1];
  if (digits.empty() || digits.back() != '0') return std::nullopt;
  std::optional<int64_t> n = parseDecimal(digits);
  if (!n || *n == 0) return std::nullopt;
  std::optional<std::string> words = spell(digits, digits.size() == 4 ? "year" : "cardinal", true);
  if (!words || words->empty()) return std::nullopt;
  return pluralizeLastWord(*words);
}

std::optional<std::string> spellDecimal(const Groups& g) {
  std::optional<std::string> whole = spell(g[1], "cardinal", true);
  if (!whole) return std::nullopt;
  std::optional<std::string> fraction = spell(g[2], "digits", false);
  if (!fraction) return std::nullopt;
  return *whole + " point " + *fraction;
}

std::optional<std::string> spellOrdinal(const Groups& g) {
  std::optional<int64_t> n = parseDecimal(g[1]);
  if (!n) return std::nullopt;
  int64_t mod100 = *n % 100, mod10 = *n % 10;
  std::string_view expected = "th";
  if (mod100 < 11 || mod100 > 13) {
    if (mod10 == 1) expected = "st";
    else if (mod10 == 2) expected = "nd";
    else if (mod10 == 3) expected = "rd";
  }
  if (lowercased(g[2]) != expected) return std::nullopt;
  return spell(g[1], "ordinal", true);
}

std::optional<std::string> spellLeadingZero(const Groups& g) { return spell(g[1], "digits", false); }

std::optional<std::string> spellYear(const Groups& g) {
  std::optional<int64_t> n = parseDecimal(g[1]);
  if (!n || *n < 1000 || *n > 2099) return std::nullopt;
  return spell(g[1], "year", true);
}

std::optional<std::string> spellCardinal(const Groups& g) { return spell(g[1], "cardinal", true); }

std::optional<std::string> spellTelephone(const Groups& g) { return spell(g[0], "telephone", false); }

struct Rewrite {
  const icu::RegexPattern* pattern;
  Transform transform;
};

const std::array<Rewrite, 7>& rewrites() {
  static const std::array<Rewrite, 7> all{{
      {&compiled(GUARD u"(1[0-2]|[1-9]):([0-5][0-9])\\s*([AaPp])(?:\\.[Mm]\\.?|[Mm])(?![A-Za-z])"), spellMeridiemTime},
      {&compiled(GUARD u"'?([0-9]{4}|[0-9]{2})s(?![A-Za-z0-9])"), spellDecade},
      {&compiled(GUARD u"([0-9]+)\\.([0-9]+)(?![A-Za-z0-9])(?![.,:][0-9])"), spellDecimal},
      {&compiled(GUARD u"([0-9]+)(st|nd|rd|th)(?![A-Za-z])"), spellOrdinal},
      {&compiled(GUARD u"(0[0-9]+)(?![A-Za-z0-9])(?![.,:][0-9])"), spellLeadingZero},
      {&compiled(GUARD u"([0-9]{4})(?![A-Za-z0-9])(?![.,:][0-9])"), spellYear},
      {&compiled(GUARD u"([0-9]+)(?![A-Za-z0-9])(?![.,:][0-9])"), spellCardinal},
  }};
  return all;
}

// Read on the written text before the layer sees it: the layer reads every digit string as one
// cardinal, so years, decades, numbers with leading zeros, telephone numbers and times glued to
// their meridiem would come back as the wrong words. A stricter guard keeps money, signs, dates
// written with separators and percentages for the layer.
#define STRICT_GUARD u"(?<![A-Za-z0-9.,:$\u20AC\u00A3\u00A5#+\\-/])"
#define STRICT_END u"(?![A-Za-z0-9%\u00A2\u00B0\\-/])(?![.,:][0-9])"

const std::array<Rewrite, 5>& writtenFormRewrites() {
  static const std::array<Rewrite, 5> all{{
      {&compiled(GUARD u"(1[0-2]|[1-9]):([0-5][0-9])\\s*([AaPp])(?:\\.[Mm]\\.?|[Mm])(?![A-Za-z])"), spellMeridiemTime},
      {&compiled(STRICT_GUARD u"'?([0-9]{4}|[0-9]{2})s(?![A-Za-z0-9])"), spellDecade},
      {&compiled(STRICT_GUARD u"(?:\\(?[0-9]{3}\\)?[ .\\-])?[0-9]{3}-[0-9]{4}(?![A-Za-z0-9\\-])"), spellTelephone},
      {&compiled(STRICT_GUARD u"(0[0-9]+)" STRICT_END), spellLeadingZero},
      {&compiled(STRICT_GUARD u"([0-9]{4})" STRICT_END), spellYear},
  }};
  return all;
}

// Matches are replaced from the last to the first so the earlier positions stay valid; group
// texts come from the text as it was before this rewrite.
void apply(const Rewrite& rewrite, icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(rewrite.pattern->matcher(text, status));
  if (U_FAILURE(status)) return;
  struct Found {
    int32_t start, end;
    Groups groups;
  };
  std::vector<Found> found;
  while (matcher->find()) {
    Found f{matcher->start(status), matcher->end(status), {}};
    for (int32_t k = 0; k <= matcher->groupCount(); ++k) {
      int32_t s = matcher->start(k, status);
      f.groups.push_back(s < 0 ? std::string() : utf8(matcher->group(k, status)));
    }
    found.push_back(std::move(f));
  }
  if (found.empty()) return;
  icu::UnicodeString working(text);
  for (auto it = found.rbegin(); it != found.rend(); ++it)
    if (std::optional<std::string> replaced = rewrite.transform(it->groups))
      working.replace(it->start, it->end - it->start, icu::UnicodeString::fromUTF8(*replaced));
  matcher.reset();
  text = working;
}

std::string adopt(char* answer, const PlatformTextNormalizerLibrary& library) {
  std::string copy(answer);
  library.releaseString(answer);
  return copy;
}

}  // namespace

std::string EnglishTextNormalizer::normalize(std::string_view text) {
  icu::UnicodeString working = icu::UnicodeString::fromUTF8(text);
  for (const Rewrite& rewrite : rewrites()) apply(rewrite, working);
  return utf8(working);
}

std::string EnglishTextNormalizer::normalizeForFrontend(std::string_view text, const PlatformTextNormalizerLibrary& library) {
  icu::UnicodeString working = icu::UnicodeString::fromUTF8(text);
  for (const Rewrite& rewrite : writtenFormRewrites()) apply(rewrite, working);
  const std::string prepared = utf8(working);
  std::optional<std::string> spoken =
      NemoTextNormalizer::forward(prepared, NemoTextNormalizer::Language::english, library);
  // Whatever the layer left in digits still gets read.
  return normalize(spoken ? *spoken : prepared);
}

std::optional<NemoTextNormalizer::Language> NemoTextNormalizer::languageFromRawValue(std::string_view code) {
  for (Language l : {Language::english, Language::mandarin, Language::japanese, Language::french, Language::spanish,
                     Language::german, Language::hindi})
    if (rawValue(l) == code) return l;
  return std::nullopt;
}

std::string_view NemoTextNormalizer::rawValue(Language language) {
  switch (language) {
    case Language::english: return "en";
    case Language::mandarin: return "zh";
    case Language::japanese: return "ja";
    case Language::french: return "fr";
    case Language::spanish: return "es";
    case Language::german: return "de";
    case Language::hindi: return "hi";
  }
  return "";
}

std::optional<std::string> NemoTextNormalizer::forward(std::string_view text, Language language,
                                                       const PlatformTextNormalizerLibrary& library) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  switch (language) {
    case Language::english: {
      std::string input(text);
      char* answer = library.tnNormalizeSentence(input.c_str());
      if (answer == nullptr) return std::nullopt;
      return adopt(answer, library);
    }
    case Language::spanish: return SpanishFrenchNumbers::spell(text, SpanishFrenchNumbers::Language::spanish);
    case Language::french: return SpanishFrenchNumbers::spell(text, SpanishFrenchNumbers::Language::french);
    default: return std::nullopt;
  }
}

std::string NemoTextNormalizer::normalize(std::string_view text, Language language,
                                          const PlatformTextNormalizerLibrary& library) {
  return forward(text, language, library).value_or(std::string(text));
}

}  // namespace sonalith
