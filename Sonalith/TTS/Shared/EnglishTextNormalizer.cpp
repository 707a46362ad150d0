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

// One match of a rewrite: its group texts, and where it stands in the text as it was before the
// rewrite began (for the rewrites that read the words around a number).
struct Match {
  Groups groups;
  const icu::UnicodeString& text;
  int32_t start, end;
};
using Transform = std::optional<std::string> (*)(const Match&);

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

std::optional<std::string> spell(std::string_view content, std::string_view kind, bool unhyphenate,
                                 std::optional<std::string_view> format = std::nullopt) {
  std::string out = SayAsInterpreter::interpret(content, kind, format);
  if (unhyphenate)
    for (char& c : out)
      if (c == '-') c = ' ';
  if (holdsNumeric(out)) return std::nullopt;
  return out;
}

// Decimal only; a leading sign is never part of these matches.
std::optional<int64_t> parseDecimal(std::string_view text) { return SayAsInterpreter::parseInteger(text); }

bool finds(const icu::RegexPattern& pattern, const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(text, status));
  return U_SUCCESS(status) && matcher->find();
}

// "3pm", "3:00 pm" and "3:30pm": an hour on the hour is said alone, as "three p m".
std::optional<std::string> spellMeridiemTime(const Match& m) {
  const Groups& g = m.groups;
  const bool onTheHour = g[2].empty() || g[2] == "00";
  std::optional<std::string> time = onTheHour ? spell(g[1], "cardinal", true) : spell(g[1] + ":" + g[2], "time", true);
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

std::optional<std::string> spellDecade(const Match& m) {
  const Groups& g = m.groups;
  const std::string& digits = g[1];
  if (digits.empty() || digits.back() != '0') return std::nullopt;
  std::optional<int64_t> n = parseDecimal(digits);
  if (!n || *n == 0) return std::nullopt;
  std::optional<std::string> words = spell(digits, digits.size() == 4 ? "year" : "cardinal", true);
  if (!words || words->empty()) return std::nullopt;
  return pluralizeLastWord(*words);
}

std::optional<std::string> spellDecimal(const Match& m) {
  const Groups& g = m.groups;
  std::optional<std::string> whole = spell(g[1], "cardinal", true);
  if (!whole) return std::nullopt;
  std::optional<std::string> fraction = spell(g[2], "digits", false);
  if (!fraction) return std::nullopt;
  return *whole + " point " + *fraction;
}

std::optional<std::string> spellOrdinal(const Match& m) {
  const Groups& g = m.groups;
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

std::optional<std::string> spellLeadingZero(const Match& m) { return spell(m.groups[1], "digits", false); }

#define MONTH_NAME                                                                                         \
  u"(?:January|February|March|April|May|June|July|August|September|October|November|December|Jan|Feb|Mar|" \
  u"Apr|Jun|Jul|Aug|Sept|Sep|Oct|Nov|Dec)"

// Whether the text says that the four digits at [start, end) name a year: a word of time, "the
// year" or a month (with its day) before them, an era after them, "it was" before a number that
// ends its clause, or a range: "from 1914 to 1918" takes the reading of its first number, and two
// numbers rising across a dash ("1939–1945") are years. Otherwise a four-digit number is a count.
bool readsAsYear(const icu::UnicodeString& text, int32_t start, int32_t end, bool followRange = true) {
  static const icu::RegexPattern& timeWord = compiled(
      u"(?:(?:(?i:\\b(?:in|since|until|till|during|from|before|after|circa|year|(?:spring|summer|autumn|fall|winter)"
      u"\\s+of))|\\bca?\\.|\\bA\\.?D\\.?|\\b" MONTH_NAME u"\\.?(?:\\s+[0-9]{1,2}(?:st|nd|rd|th)?)?,?)\\s+"
      u"|(?i:\\b(?:pre|post|mid))-)$");
  static const icu::RegexPattern& era = compiled(u"^\\s*(?:BCE?|AD|CE|B\\.C\\.(?:E\\.)?|A\\.D\\.|C\\.E\\.)(?![A-Za-z])");
  static const icu::RegexPattern& itWas = compiled(u"(?i:\\bit(?:\\s+(?:was|is)|['\u2019]s))\\s+$");
  static const icu::RegexPattern& clauseEnd = compiled(u"^(?:$|[.,;:!?)\\]])");
  static const icu::RegexPattern& rangeFrom =
      compiled(u"(?<![0-9])([0-9]{4})(?:\\s+(?:to|through|and|or)\\s+|\\s*([-\u2013\u2014])\\s*)$");
  static const icu::RegexPattern& rangeTo = compiled(u"^\\s*[-\u2013\u2014]\\s*([0-9]{4})(?![0-9])");
  constexpr int32_t kBefore = 48, kAfter = 12;
  const int32_t from = std::max(0, start - kBefore);
  const icu::UnicodeString before = text.tempSubString(from, start - from);
  const icu::UnicodeString after = text.tempSubString(end, kAfter);
  if (finds(timeWord, before) || finds(era, after)) return true;
  if (finds(itWas, before) && finds(clauseEnd, after)) return true;
  if (!followRange) return false;
  const int64_t self = parseDecimal(utf8(text.tempSubString(start, end - start))).value_or(0);
  const auto yearLike = [](int64_t n) { return n >= 1000 && n <= 2099; };
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> next(rangeTo.matcher(after, status));
  if (U_SUCCESS(status) && next->find()) {
    const int64_t second = parseDecimal(utf8(next->group(1, status))).value_or(0);
    if (yearLike(second) && second > self) return true;
  }
  std::unique_ptr<icu::RegexMatcher> previous(rangeFrom.matcher(before, status));
  if (U_FAILURE(status) || !previous->find()) return false;
  const int64_t first = parseDecimal(utf8(previous->group(1, status))).value_or(0);
  if (previous->start(2, status) >= 0 && yearLike(first) && first < self) return true;
  return readsAsYear(text, from + previous->start(1, status), from + previous->end(1, status), false);
}

std::optional<std::string> spellYear(const Match& m) {
  std::optional<int64_t> n = parseDecimal(m.groups[1]);
  if (!n || *n < 1000 || *n > 2099 || !readsAsYear(m.text, m.start, m.end)) return std::nullopt;
  return spell(m.groups[1], "year", true);
}

// Month, day and year as "January first, two thousand" says them; nothing for a day the month lacks.
std::optional<std::string> spellDate(std::string_view month, std::string_view day, std::string_view year) {
  static constexpr std::array<int, 12> kDays{31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  std::optional<int64_t> m = parseDecimal(month), d = parseDecimal(day), y = parseDecimal(year);
  if (!m || !d || !y || *m < 1 || *m > 12 || *d < 1 || *d > kDays[*m - 1] || *y < 1000) return std::nullopt;
  std::optional<std::string> monthDay = spell(std::string(month) + "/" + std::string(day), "date", true, "md");
  std::optional<std::string> yearWords = spell(year, "year", true);
  if (!monthDay || !yearWords) return std::nullopt;
  return *monthDay + ", " + *yearWords;
}

// "12/25/2024" as the US writes it; a first number past 12 can only be the day ("25/12/2024").
std::optional<std::string> spellMonthFirstDate(const Match& m) {
  const Groups& g = m.groups;
  const bool dayFirst = parseDecimal(g[1]).value_or(0) > 12;
  return dayFirst ? spellDate(g[3], g[1], g[4]) : spellDate(g[1], g[3], g[4]);
}

std::optional<std::string> spellYearFirstDate(const Match& m) { return spellDate(m.groups[3], m.groups[4], m.groups[1]); }

// "-$5" is minus five dollars, "+5" plus five; the layer reads the number that follows.
std::optional<std::string> spellSign(const Match& m) { return m.groups[1] == "+" ? "plus " : "minus "; }

std::optional<std::string> spellCardinal(const Match& m) { return spell(m.groups[1], "cardinal", true); }

std::optional<std::string> spellTelephone(const Match& m) { return spell(m.groups[0], "telephone", false); }

// "#1" is number one.
std::optional<std::string> spellNumberSign(const Match&) { return "number "; }

// "Dec. 25": the month's name in full, so that the day and the year after it read as a date's.
std::optional<std::string> spellMonthAbbreviation(const Match& m) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kNames{{{"Jan", "January"},
                                                                                       {"Feb", "February"},
                                                                                       {"Mar", "March"},
                                                                                       {"Apr", "April"},
                                                                                       {"Jun", "June"},
                                                                                       {"Jul", "July"},
                                                                                       {"Aug", "August"},
                                                                                       {"Sep", "September"},
                                                                                       {"Sept", "September"},
                                                                                       {"Oct", "October"},
                                                                                       {"Nov", "November"},
                                                                                       {"Dec", "December"}}};
  for (const auto& [abbreviation, name] : kNames)
    if (m.groups[1] == abbreviation) return std::string(name);
  return std::nullopt;
}

// "10:30:45" and "7:05:09 pm": the seconds are read after the minutes, the meridiem last.
std::optional<std::string> spellTimeWithSeconds(const Match& m) {
  const Groups& g = m.groups;
  const bool meridiem = !g[4].empty();
  const int64_t hour = parseDecimal(g[1]).value_or(0);
  if (meridiem ? hour < 1 || hour > 12 : hour > 23) return std::nullopt;
  std::optional<std::string> time = spell(g[1] + ":" + g[2] + ":" + g[3], "time", true);
  if (!time) return std::nullopt;
  if (!meridiem) return time;
  return *time + (lowercased(g[4]) == "p" ? " p m" : " a m");
}

// "$2.5 million" is two point five million dollars: the scale goes before the currency's name.
std::optional<std::string> spellScaledMoney(const Match& m) {
  const Groups& g = m.groups;
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kCurrencies{
      {{"$", "dollars"}, {"\u20AC", "euros"}, {"\u00A3", "pounds"}, {"\u00A5", "yen"}}};
  std::string_view currency;
  for (const auto& [sign, name] : kCurrencies)
    if (g[1] == sign) currency = name;
  std::optional<std::string> whole = spell(g[2], "cardinal", true);
  if (currency.empty() || !whole) return std::nullopt;
  std::string out = *whole;
  if (!g[3].empty()) {
    std::optional<std::string> fraction = spell(g[3], "digits", false);
    if (!fraction) return std::nullopt;
    out += " point " + *fraction;
  }
  return out + " " + g[4] + " " + std::string(currency);
}

// "1/2 cup" is one half cup, "3 1/2" three and a half. Only proper fractions of the common
// denominators are read so: 24/7 and 9/11 are not fractions.
std::optional<std::string> spellFraction(const Match& m) {
  const Groups& g = m.groups;
  const int64_t numerator = parseDecimal(g[2]).value_or(0), denominator = parseDecimal(g[3]).value_or(0);
  static constexpr std::array<int64_t, 12> kDenominators{2, 3, 4, 5, 6, 8, 10, 12, 16, 32, 64, 100};
  if (numerator < 1 || numerator >= denominator ||
      std::find(kDenominators.begin(), kDenominators.end(), denominator) == kDenominators.end())
    return std::nullopt;
  std::optional<std::string> fraction = spell(g[2] + "/" + g[3], "fraction", true);
  if (!fraction) return std::nullopt;
  if (g[1].empty()) return fraction;
  std::optional<std::string> whole = spell(g[1], "cardinal", true);
  if (!whole) return std::nullopt;
  if (numerator == 1 && fraction->starts_with("one ")) fraction = "a " + fraction->substr(std::string_view("one ").size());
  return *whole + " and " + *fraction;
}

// "5–10" is five to ten.
std::optional<std::string> spellRange(const Match&) { return " to "; }

// A number one dials is read digit by digit: "dial 911", "call 411"; 911 is nine one one anywhere.
std::optional<std::string> spellDialled(const Match& m) {
  const Groups& g = m.groups;
  const bool dial = lowercased(g[1]).starts_with("dial");
  const bool serviceCode = g[2].size() == 3 && g[2][0] >= '2' && g[2].ends_with("11");
  if (!dial && !(serviceCode && (!g[1].empty() || g[2] == "911"))) return std::nullopt;
  std::optional<std::string> digits = spell(g[2], "digits", false);
  if (!digits) return std::nullopt;
  return g[1] + *digits;
}

struct Rewrite {
  const icu::RegexPattern* pattern;
  Transform transform;
};

// An hour of 1 to 12, its minutes if written, then the meridiem glued or after white space.
#define MERIDIEM_TIME u"(1[0-2]|[1-9])(?::([0-5][0-9]))?\\s*([AaPp])(?:\\.[Mm]\\.?|[Mm])(?![A-Za-z0-9])"

const std::array<Rewrite, 7>& rewrites() {
  static const std::array<Rewrite, 7> all{{
      {&compiled(GUARD MERIDIEM_TIME), spellMeridiemTime},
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
// cardinal and a sign glued to a number as a symbol, so years, decades, numeric dates, numbers with
// leading zeros, telephone numbers, signs and times glued to their meridiem would come back as the
// wrong words. A stricter guard keeps money, dates written with words and percentages for the layer.
#define STRICT_GUARD u"(?<![A-Za-z0-9.,:$\u20AC\u00A3\u00A5#+\\-/])"
#define STRICT_END u"(?![A-Za-z0-9%\u00A2\u00B0\\-/])(?![.,:][0-9])"
// "555-1234", "(555) 123-4567", "555.123.4567" and "1-800-555-0199", read digit by digit.
#define TELEPHONE                                                                       \
  u"(?:(?:\\+?1[ .\\-])?(?:\\([0-9]{3}\\) ?|[0-9]{3}[ .\\-])[0-9]{3}-[0-9]{4}" \
  u"|(?:\\+?1\\.)?[0-9]{3}\\.[0-9]{3}\\.[0-9]{4}|[0-9]{3}-[0-9]{4})(?![A-Za-z0-9\\-])(?!\\.[0-9])"

const std::array<Rewrite, 15>& writtenFormRewrites() {
  static const std::array<Rewrite, 15> all{{
      {&compiled(u"(?<![A-Za-z0-9&#])#(?=[0-9])"), spellNumberSign},
      {&compiled(u"\\b(Jan|Feb|Mar|Apr|Jun|Jul|Aug|Sept?|Oct|Nov|Dec)\\.?(?=\\s+[0-9]{1,2}(?![0-9]))"),
       spellMonthAbbreviation},
      {&compiled(GUARD u"([0-9]{1,2}):([0-5][0-9]):([0-5][0-9])(?:\\s*([AaPp])(?:\\.[Mm]\\.?|[Mm]))?"
                 u"(?![A-Za-z0-9])(?![.,:][0-9])"),
       spellTimeWithSeconds},
      {&compiled(GUARD MERIDIEM_TIME), spellMeridiemTime},
      {&compiled(STRICT_GUARD u"'?([0-9]{4}|[0-9]{2})s(?![A-Za-z0-9])"), spellDecade},
      {&compiled(STRICT_GUARD u"([0-9]{1,2})([/.\\-])([0-9]{1,2})\\2([0-9]{4})" STRICT_END), spellMonthFirstDate},
      {&compiled(STRICT_GUARD u"([0-9]{4})([/\\-])([0-9]{1,2})\\2([0-9]{1,2})" STRICT_END), spellYearFirstDate},
      {&compiled(STRICT_GUARD TELEPHONE), spellTelephone},
      {&compiled(u"((?i:\\b(?:dial(?:l?ed|l?ing|s)?|call(?:ed|ing|s)?|text)\\s+)?)(?<![A-Za-z0-9.,:$\u20AC\u00A3\u00A5#+\\-/])"
                 u"([0-9]{3,})" STRICT_END),
       spellDialled},
      {&compiled(STRICT_GUARD u"(?:([0-9]+)\\s+)?([0-9]{1,2})/([0-9]{1,3})" STRICT_END), spellFraction},
      // A sign where a number starts: not after a word, a number or a closing bracket.
      {&compiled(u"(?<![A-Za-z0-9.,:)\\]$\u20AC\u00A3\u00A5#%+\\-\u2212/])([+\\-\u2212])(?=[$\u20AC\u00A3\u00A5]?[0-9])"),
       spellSign},
      {&compiled(STRICT_GUARD u"(0[0-9]+)" STRICT_END), spellLeadingZero},
      {&compiled(STRICT_GUARD u"([0-9]{4})" STRICT_END), spellYear},
      {&compiled(u"(?<![A-Za-z0-9])([$\u20AC\u00A3\u00A5])([0-9]+(?:,[0-9]{3})*)(?:\\.([0-9]+))?\\s+"
                 u"(thousand|million|billion|trillion)(?![A-Za-z])"),
       spellScaledMoney},
      {&compiled(u"(?<=[0-9])\\s*\u2013\\s*(?=[$\u20AC\u00A3\u00A5]?[0-9])"), spellRange},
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
    if (std::optional<std::string> replaced = rewrite.transform({std::move(it->groups), text, it->start, it->end}))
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
