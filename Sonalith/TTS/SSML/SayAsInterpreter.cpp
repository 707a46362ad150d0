/*
 * Turns the content of a say-as element into English words chosen by its interpret-as kind.
 * interpret lowercases and trims the kind, trims the content, and dispatches; unknown kinds, and
 * content a kind cannot read, come back as text. Cardinals come from ICU's en_US_POSIX spell-out
 * rules, one formatter per thread, and are extended past 10^18 with short-scale names. Ordinals
 * come from a word table or from rewriting the end of the cardinal. Dates, years, clock times,
 * durations and fractions are built from those numbers and words.
 */
#include "Sonalith/TTS/SSML/SayAsInterpreter.hpp"

#include <unicode/locid.h>
#include <unicode/rbnf.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <vector>

#include "Base/UnicodeText.hpp"

namespace sonalith {
namespace {

// Indexed by the number itself, for 1 to 19; entry 0 is never read.
constexpr std::array<const char*, 20> kOrdinalWords{
    "",          "first",      "second",     "third",      "fourth",   "fifth",     "sixth",
    "seventh",   "eighth",     "ninth",      "tenth",      "eleventh", "twelfth",   "thirteenth",
    "fourteenth", "fifteenth", "sixteenth",  "seventeenth", "eighteenth", "nineteenth"};
// Indexed by month number, 1 to 12; index 0 is never read.
constexpr std::array<const char*, 13> kMonthNames{"",     "January", "February",  "March",   "April",
                                                  "May",  "June",    "July",      "August",  "September",
                                                  "October", "November", "December"};
constexpr std::array<const char*, 10> kDigitWords{"zero", "one", "two",   "three", "four",
                                                  "five", "six", "seven", "eight", "nine"};

// Formatting changes no state we rely on, but ICU promises nothing for shared use: one per thread.
icu::RuleBasedNumberFormat* spellOutFormatter() {
  // Built on first use in each thread. When ICU cannot build it, the pointer stays null and
  // callers fall back to digits.
  thread_local std::unique_ptr<icu::RuleBasedNumberFormat> formatter = [] {
    UErrorCode status = U_ZERO_ERROR;
    auto made = std::make_unique<icu::RuleBasedNumberFormat>(icu::URBNF_SPELLOUT, icu::Locale("en_US_POSIX"), status);
    if (U_FAILURE(status)) return std::unique_ptr<icu::RuleBasedNumberFormat>();
    made->setMaximumFractionDigits(0);
    made->setRoundingMode(icu::NumberFormat::kRoundDown);
    return made;
  }();
  return formatter.get();
}

// The pattern is never deleted, so the references the accessors hand out stay valid for the whole
// program.
const icu::RegexPattern& compiled(const char16_t* pattern) {
  UErrorCode status = U_ZERO_ERROR;
  icu::RegexPattern* made = icu::RegexPattern::compile(icu::UnicodeString(pattern), 0, status);
  if (U_FAILURE(status) || made == nullptr) std::abort();  // fixed texts: a failure is our fault
  return *made;
}
const icu::RegexPattern& digitPattern() {
  // The function-local static is compiled once, on first use, even when several threads call at
  // the same time.
  static const icu::RegexPattern& p = compiled(u"\\d+");
  return p;
}
const icu::RegexPattern& minutePattern() {
  static const icu::RegexPattern& p = compiled(u"(\\d+)'");
  return p;
}
const icu::RegexPattern& secondPattern() {
  static const icu::RegexPattern& p = compiled(u"(\\d+)\"");
  return p;
}

std::string utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// The cluster's first scalar decides. Any Unicode numeric type counts, so "٣" and "½" do too.
bool isNumberCharacter(std::string_view grapheme) {
  std::u32string s = scalars(grapheme);
  return !s.empty() && isNumericScalar(s.front());
}

// With `keepSign`, the hyphen-minus and the minus sign (U+2212) stay, both as "-".
std::string numberCharacters(std::string_view value, bool keepSign) {
  // Whole numeric clusters are kept and everything else is dropped: "1,234" gives "1234", and with
  // keepSign "−5" gives "-5". A sign is kept wherever it appears, so "5-3" stays "5-3", which
  // parseInteger later rejects.
  std::string out;
  for (const std::string& g : graphemeClusters(value)) {
    if (isNumberCharacter(g)) out += g;
    else if (keepSign && (g == "-" || g == "\u2212")) out += '-';
  }
  return out;
}

// Falls back to decimal digits when no formatter is available.
std::string cardinalOf(int64_t n) { return SayAsInterpreter::cardinalWords(n).value_or(std::to_string(n)); }

bool endsWith(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

std::string addOrdinalSuffix(std::string words, int64_t n) {
  // The last digits of the magnitude choose the ending ("minus first").
  const int64_t mod100 = n < 0 ? -(n % 100) : n % 100;
  const int64_t mod10 = mod100 % 10;
  static constexpr std::array<std::pair<const char*, const char*>, 3> teens{
      {{"eleven", "eleventh"}, {"twelve", "twelfth"}, {"thirteen", "thirteenth"}}};
  // 11 to 13 skip the unit rule: "one hundred twelve" becomes "one hundred twelfth", where plain
  // "th" would give "twelveth".
  if (mod100 >= 11 && mod100 <= 13) {
    const auto& [ending, replaced] = teens[mod100 - 11];
    if (endsWith(words, ending)) return words.substr(0, words.size() - std::string_view(ending).size()) + replaced;
    return words + "th";
  }
  static constexpr std::array<std::pair<const char*, const char*>, 10> units{{{"y", "ieth"},
                                                                            {"one", "first"},
                                                                            {"two", "second"},
                                                                            {"three", "third"},
                                                                            {nullptr, nullptr},
                                                                            {"five", "fifth"},
                                                                            {nullptr, nullptr},
                                                                            {nullptr, nullptr},
                                                                            {"eight", "eighth"},
                                                                            {"nine", "ninth"}}};
  // Index 0 turns "twenty" into "twentieth". Words with no matching entry take "th": "one hundred"
  // becomes "one hundredth", and "twenty-four" becomes "twenty-fourth".
  const auto& [ending, replaced] = units[mod10];
  if (ending != nullptr && endsWith(words, ending))
    return words.substr(0, words.size() - std::string_view(ending).size()) + replaced;
  return words + "th";
}

// Puts one space before every word but the first.
std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty() || &w != &words.front()) out += ' ';
    out += w;
  }
  return out;
}

// Each grapheme cluster becomes a word: "AB1" gives "A B 1".
std::string interpretCharacters(std::string_view value) { return joined(graphemeClusters(value)); }

// Only ASCII digits are read and everything else is dropped: "5-1" gives "five one".
std::string interpretDigits(std::string_view value) {
  std::vector<std::string> words;
  for (unsigned char c : value)
    if (c >= '0' && c <= '9') words.emplace_back(kDigitWords[c - '0']);
  return joined(words);
}

// Short-scale names of the groups of three digits from the quintillions up; the spell-out rules
// stop below them.
constexpr std::array<const char*, 16> kLargeScales{
    "quintillion", "sextillion",       "septillion",    "octillion",       "nonillion",     "decillion",
    "undecillion", "duodecillion",     "tredecillion",  "quattuordecillion", "quindecillion", "sexdecillion",
    "septendecillion", "octodecillion", "novemdecillion", "vigintillion"};
constexpr size_t kSpelledDigits = 18;  // below 10^18 the formatter names the number itself

// n must be below 10^18, so the cast to int64_t keeps its value. Callers keep to that through
// kSpelledDigits.
std::optional<std::string> spelledBelowQuintillion(uint64_t n) {
  icu::RuleBasedNumberFormat* formatter = spellOutFormatter();
  if (formatter == nullptr) return std::nullopt;
  icu::UnicodeString out;
  formatter->format(static_cast<int64_t>(n), out);
  if (out.isEmpty()) return std::nullopt;
  return utf8(out);
}

// The cardinal words of a magnitude written in ASCII digits; past the last scale name, digit by digit.
std::optional<std::string> magnitudeWords(std::string_view digits) {
  // Leading zeros are dropped, and all zeros are spelled as zero.
  const size_t first = digits.find_first_not_of('0');
  if (first == std::string_view::npos) return spelledBelowQuintillion(0);
  digits.remove_prefix(first);
  auto value = [](std::string_view group) {
    uint64_t n = 0;
    std::from_chars(group.data(), group.data() + group.size(), n);
    return n;
  };
  // Up to 18 digits are one number for the formatter.
  if (digits.size() <= kSpelledDigits) return spelledBelowQuintillion(value(digits));
  // Past 18 + 3 × 16 = 66 digits no scale name is left, so the number is read digit by digit.
  if (digits.size() > kSpelledDigits + 3 * kLargeScales.size()) return interpretDigits(digits);
  const std::string_view head = digits.substr(0, digits.size() - kSpelledDigits);
  // The digits above the last 18 form groups of three, with the first group possibly shorter. For
  // 22 digits the head is 4 digits, so there are 2 groups, and the first is 1 digit long and named
  // "sextillion".
  const size_t groups = (head.size() + 2) / 3;
  std::vector<std::string> words;
  for (size_t g = 0, at = 0; g < groups; ++g) {
    const size_t length = g == 0 ? head.size() - 3 * (groups - 1) : 3;
    const uint64_t n = value(head.substr(at, length));
    at += length;
    // Zero groups are skipped, so 10^21 gives only "one sextillion".
    if (n == 0) continue;
    std::optional<std::string> spelled = spelledBelowQuintillion(n);
    if (!spelled) return std::nullopt;
    words.push_back(*spelled + " " + kLargeScales[groups - 1 - g]);
  }
  // The last 18 digits are spelled as one number and left out when zero.
  if (const uint64_t rest = value(digits.substr(head.size())); rest > 0) {
    std::optional<std::string> spelled = spelledBelowQuintillion(rest);
    if (!spelled) return std::nullopt;
    words.push_back(std::move(*spelled));
  }
  return joined(words);
}

std::optional<std::string> interpretCardinal(std::string_view value) {
  std::string kept = numberCharacters(value, true);
  if (kept.empty()) return std::nullopt;
  // "+5" is plus five: a written plus sign is said, as a minus is.
  if (value.starts_with('+') && kept.front() != '-') {
    std::optional<std::string> words = interpretCardinal(value.substr(1));
    if (!words) return std::nullopt;
    return "plus " + *words;
  }
  // Anything within 64 bits goes through cardinalWords.
  if (std::optional<int64_t> n = SayAsInterpreter::parseInteger(kept)) return SayAsInterpreter::cardinalWords(*n);
  // Past the 64-bit range the digits are still a number.
  const bool negative = kept.front() == '-';
  std::string_view digits = std::string_view(kept).substr(negative ? 1 : 0);
  // A sign inside the digits, as in "5-3", makes the value unreadable, and the text comes back.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::optional<std::string> words = magnitudeWords(digits);
  if (!words) return std::nullopt;
  return negative ? "minus " + *words : *words;
}

std::optional<std::string> interpretOrdinal(std::string_view value) {
  std::string kept = numberCharacters(value, true);
  // Only values within 64 bits have ordinals; anything longer comes back as text.
  std::optional<int64_t> n = kept.empty() ? std::nullopt : SayAsInterpreter::parseInteger(kept);
  if (!n) return std::nullopt;
  return SayAsInterpreter::ordinalWord(*n);
}

// Each run of digits becomes one component, in order. ICU's \d also matches non-ASCII digits, but
// parseInteger accepts only ASCII, so such runs are dropped, and so are runs too large for 64
// bits.
std::vector<int64_t> dateComponents(std::string_view value) {
  std::vector<int64_t> out;
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(value);
  std::unique_ptr<icu::RegexMatcher> m(digitPattern().matcher(text, status));
  while (U_SUCCESS(status) && m->find()) {
    if (auto n = SayAsInterpreter::parseInteger(utf8(m->group(status)))) out.push_back(*n);
  }
  return out;
}

std::string interpretDate(std::string_view value, std::optional<std::string_view> format) {
  std::vector<int64_t> c = dateComponents(value);
  if (c.empty()) return std::string(value);
  // With no format the order is month, day, year.
  std::string f = format ? lowercased(*format) : "mdy";
  auto month = [](int64_t m) -> std::optional<std::string> {
    if (m < 1 || m > 12) return std::nullopt;
    return kMonthNames[m];
  };
  auto ordinal = [](int64_t d) { return SayAsInterpreter::ordinalWord(d); };
  auto year = [](int64_t y) { return SayAsInterpreter::yearWords(y); };
  std::vector<std::string> words;
  auto need = [&](size_t n) { return c.size() >= n; };
  bool ok = true;
  auto push = [&](std::optional<std::string> w) {
    if (!w) ok = false;
    else words.push_back(std::move(*w));
  };
  static constexpr std::array<std::string_view, 8> known{"mdy", "dmy", "ymd", "md", "dm", "y", "m", "d"};
  // An unknown format also falls back to month, day, year.
  if (std::find(known.begin(), known.end(), f) == known.end()) f = "mdy";
  // Components are matched to the format's letters by position. Having fewer components than
  // letters returns the text unchanged; extra components are ignored.
  if (!need(f.size())) ok = false;
  for (size_t i = 0; ok && i < f.size(); ++i) {
    // A month outside 1 to 12 fails the whole date, and the text comes back.
    if (f[i] == 'm') push(month(c[i]));
    else if (f[i] == 'd') push(ordinal(c[i]));
    else push(year(c[i]));
  }
  if (!ok || words.empty()) return std::string(value);
  return joined(words);
}

// Parses the first capture of the first match; a number too large for 64 bits gives nothing.
std::optional<int64_t> firstGroup(const icu::RegexPattern& pattern, std::string_view value) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(value);
  std::unique_ptr<icu::RegexMatcher> m(pattern.matcher(text, status));
  if (U_FAILURE(status) || !m->find()) return std::nullopt;
  return SayAsInterpreter::parseInteger(utf8(m->group(1, status)));
}

std::string interpretDuration(std::string_view value) {
  // Minutes are the digits before a ' and seconds the digits before a ", so 5'30" gives "five
  // minutes thirty seconds".
  int64_t minutes = firstGroup(minutePattern(), value).value_or(0);
  int64_t seconds = firstGroup(secondPattern(), value).value_or(0);
  std::vector<std::string> parts;
  if (minutes >= 1) parts.push_back(cardinalOf(minutes) + (minutes == 1 ? " minute" : " minutes"));
  if (seconds >= 1) parts.push_back(cardinalOf(seconds) + (seconds == 1 ? " second" : " seconds"));
  // With neither part above zero, the text comes back unchanged.
  if (parts.empty()) return std::string(value);
  return joined(parts);
}

std::string interpretClockTime(std::string_view value) {
  std::vector<int64_t> numbers;
  size_t start = 0;
  while (start <= value.size()) {
    size_t colon = value.find(':', start);
    // Pieces between colons are trimmed and parsed. Pieces that do not parse are skipped, so the
    // ones after them move up a place.
    std::string_view piece = value.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    if (!piece.empty())
      if (auto n = SayAsInterpreter::parseInteger(SayAsInterpreter::trimSpacesAndTabs(piece))) numbers.push_back(*n);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (numbers.size() < 2) return std::string(value);
  int64_t h = numbers[0], m = numbers[1];
  std::string words;
  // "7:00" gives "seven o'clock", "7:05" gives "seven oh five", and "7:45" gives "seven
  // forty-five".
  if (m == 0) words = cardinalOf(h) + " o'clock";
  else if (m >= 1 && m <= 9) words = cardinalOf(h) + " oh " + cardinalOf(m);
  else words = cardinalOf(h) + " " + cardinalOf(m);
  // "7:45:30": the seconds are said, not dropped.
  if (numbers.size() >= 3 && numbers[2] != 0)
    words += " and " + cardinalOf(numbers[2]) + (numbers[2] == 1 ? " second" : " seconds");
  return words;
}

std::string interpretTime(std::string_view value) {
  // Quote marks select a duration before a colon selects a clock time; anything else comes back
  // unchanged.
  if (value.find_first_of("'\"") != std::string_view::npos) return interpretDuration(value);
  if (value.find(':') != std::string_view::npos) return interpretClockTime(value);
  return std::string(value);
}

// Empty pieces are dropped, so "1//2" gives {"1", "2"}.
std::vector<std::string_view> splitDropEmpty(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t at = text.find(separator, start);
    std::string_view piece = text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    if (!piece.empty()) out.push_back(piece);
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

std::string spellFraction(int64_t n, int64_t d) {
  // "minus one half": the magnitude decides the number of the noun.
  const bool one = n == 1 || n == -1;
  // 1/2 gives "one half" and 3/4 gives "three quarters". Other denominators use the plural
  // ordinal: 3/8 gives "three eighths".
  if (d == 2) return cardinalOf(n) + (one ? " half" : " halves");
  if (d == 4) return cardinalOf(n) + (one ? " quarter" : " quarters");
  return cardinalOf(n) + " " + SayAsInterpreter::ordinalWord(d) + (one ? "" : "s");
}

std::optional<std::string> parseFractionPart(std::string_view text) {
  std::vector<std::string_view> pieces = splitDropEmpty(text, '/');
  // The value must have exactly two non-empty pieces, and the denominator must be at least 1; the
  // numerator may be zero or negative.
  if (pieces.size() != 2) return std::nullopt;
  auto n = SayAsInterpreter::parseInteger(SayAsInterpreter::trimSpacesAndTabs(pieces[0]));
  auto d = SayAsInterpreter::parseInteger(SayAsInterpreter::trimSpacesAndTabs(pieces[1]));
  if (!n || !d || *d < 1) return std::nullopt;
  return spellFraction(*n, *d);
}

std::optional<std::string> interpretFraction(std::string_view value) {
  std::string spaced(value);
  // A '+' joins a whole number to its fraction just as a space does: "1+1/2" gives "one and one
  // half".
  for (char& c : spaced)
    if (c == '+') c = ' ';
  std::vector<std::string_view> pieces = splitDropEmpty(spaced, ' ');
  // Only two pieces with an integer first form a mixed number. Otherwise the whole value is read
  // as one fraction.
  if (pieces.size() == 2)
    if (auto w = SayAsInterpreter::parseInteger(pieces[0]))
      if (auto f = parseFractionPart(pieces[1])) return cardinalOf(*w) + " and " + *f;
  return parseFractionPart(value);
}

}  // namespace

bool isNumericScalar(char32_t scalar) {
  // Decimal, digit and other numeric types all count.
  return u_getIntPropertyValue(static_cast<UChar32>(scalar), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

std::string_view SayAsInterpreter::trimSpacesAndTabs(std::string_view text) { return trimScalars(text, isSpaceOrTab); }

// Accepts one optional sign followed by ASCII digits only, with no spaces. "+007" gives 7, and a
// value outside 64 bits gives nothing.
std::optional<int64_t> SayAsInterpreter::parseInteger(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // Parse with the sign so that INT64_MIN fits.
  std::string signedText = (negative ? "-" : "") + std::string(digits);
  int64_t value = 0;
  auto [end, error] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
  if (error != std::errc() || end != signedText.data() + signedText.size()) return std::nullopt;
  return value;
}

std::optional<std::string> SayAsInterpreter::cardinalWords(int64_t n) {
  // The magnitude is taken unsigned so that INT64_MIN has one too.
  const uint64_t magnitude = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::optional<std::string> words = magnitudeWords(std::to_string(magnitude));
  if (!words) return std::nullopt;
  return n < 0 ? "minus " + *words : *words;
}

std::string SayAsInterpreter::ordinalWord(int64_t n) {
  // Outside 1 to 19 the cardinal's ending is rewritten: 0 gives "zeroth" and 21 gives
  // "twenty-first".
  if (n >= 1 && n <= 19) return kOrdinalWords[n];
  std::optional<std::string> words = cardinalWords(n);
  if (!words) return std::to_string(n) + "th";
  return addOrdinalSuffix(std::move(*words), n);
}

std::string SayAsInterpreter::yearWords(int64_t y) {
  // Years outside 1000 to 9999 are spelled as plain cardinals.
  if (y < 1000 || y > 9999) return cardinalOf(y);
  int64_t hi = y / 100, lo = y % 100;
  // Whole thousands are said as thousands ("one thousand", "two thousand"), as are their first years.
  if (hi % 10 == 0 && lo < 10) return cardinalOf(y);
  // 1900 gives "nineteen hundred", 1999 gives "nineteen ninety-nine", and 1905 gives "nineteen oh
  // five".
  if (lo == 0) return cardinalOf(hi) + " hundred";
  if (lo >= 10) return cardinalOf(hi) + " " + cardinalOf(lo);
  return cardinalOf(hi) + " oh " + cardinalOf(lo);
}

std::string SayAsInterpreter::interpret(std::string_view content, std::string_view interpretAs,
                                        std::optional<std::string_view> format) {
  std::string kind(trimSpacesAndTabs(lowercased(interpretAs)));
  // Failures give back the trimmed value, except year and unknown kinds, which give back the
  // content untrimmed.
  std::string_view value = trimSpacesAndTabs(content);
  if (kind == "characters" || kind == "spell-out") return interpretCharacters(value);
  if (kind == "cardinal" || kind == "number") return interpretCardinal(value).value_or(std::string(value));
  if (kind == "ordinal") return interpretOrdinal(value).value_or(std::string(value));
  if (kind == "year") {
    std::string kept = numberCharacters(value, false);
    std::optional<int64_t> y = kept.empty() ? std::nullopt : parseInteger(kept);
    return y ? yearWords(*y) : std::string(content);
  }
  if (kind == "digits") return interpretDigits(value);
  if (kind == "date") return interpretDate(value, format);
  if (kind == "time") return interpretTime(value);
  // Non-digit characters such as signs, spaces and brackets are dropped, and the rest is read
  // digit by digit.
  if (kind == "telephone") return interpretDigits(numberCharacters(value, false));
  if (kind == "fraction") return interpretFraction(value).value_or(std::string(value));
  return std::string(content);
}

}  // namespace sonalith
