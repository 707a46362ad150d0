/*
 * Rewrites English written forms into spoken words, using ICU regular expressions and tables for
 * number words. normalize runs punctuation mapping, then abbreviation expansion, then number
 * rewriting. normalizeNumbers applies a fixed chain of patterns, and each pass sees the output of
 * the one before. This lets the comma, currency, fraction, decimal, percent and ordinal passes
 * consume their digits before the generic number pass reads whatever digits remain. The compiled
 * patterns live in one static built on first use and shared by every call.
 */
#include "Sonalith/TTS/LuxTts/G2p/LuxTtsEnglishNormalizer.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <array>
#include <charconv>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace sonalith::LuxTtsEnglishNormalizer {
namespace {

// Indexed directly by values 0 to 19. kTens is indexed by the tens digit, and its first two
// entries are blank because values below 20 use kOnes.
constexpr std::array<const char*, 20> kOnes = {
    "zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten",
    "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
constexpr std::array<const char*, 10> kTens = {"", "", "twenty", "thirty", "forty",
                                               "fifty", "sixty", "seventy", "eighty", "ninety"};
// Must stay in descending order: magnitudeWords peels off the largest scale first.
constexpr std::array<std::pair<uint64_t, const char*>, 4> kScales = {
    {{1000000000000ull, "trillion"}, {1000000000ull, "billion"}, {1000000ull, "million"}, {1000ull, "thousand"}}};
// Irregular last words. Any other word gets "th", or "ieth" in place of a final "y".
constexpr std::array<std::pair<const char*, const char*>, 7> kOrdinalExceptions = {
    {{"one", "first"}, {"two", "second"}, {"three", "third"}, {"five", "fifth"},
     {"eight", "eighth"}, {"nine", "ninth"}, {"twelve", "twelfth"}}};
// Each pair replaces every occurrence in the text, in array order. The multi-character dot runs
// and "..." all become a single ellipsis.
constexpr std::array<std::pair<const char*, const char*>, 15> kPunctuation = {
    {{"\uFF0C", ","}, {"\u3002", "."}, {"\uFF01", "!"}, {"\uFF1F", "?"}, {"\uFF1B", ";"},
     {"\uFF1A", ":"}, {"\u3001", ","}, {"\u2018", "'"}, {"\u201C", "\""}, {"\u201D", "\""},
     {"\u2019", "'"}, {"\u22EF", "\u2026"}, {"\u00B7\u00B7\u00B7", "\u2026"},
     {"\u30FB\u30FB\u30FB", "\u2026"}, {"...", "\u2026"}}};
// Matched as whole words regardless of case. The match is replaced by the lowercase expansion, and
// a following period such as "Mr." stays in the text.
constexpr std::array<std::pair<const char*, const char*>, 20> kAbbreviations = {
    {{"mrs", "misess"}, {"mr", "mister"}, {"dr", "doctor"}, {"st", "saint"}, {"co", "company"},
     {"jr", "junior"}, {"maj", "major"}, {"gen", "general"}, {"drs", "doctors"}, {"rev", "reverend"},
     {"lt", "lieutenant"}, {"hon", "honorable"}, {"sgt", "sergeant"}, {"capt", "captain"},
     {"esq", "esquire"}, {"ltd", "limited"}, {"col", "colonel"}, {"ft", "fort"}, {"etc", "et cetera"},
     {"btw", "by the way"}}};

// Only constant patterns are compiled here, so a compile failure is a programming error and throws
// logic_error.
std::unique_ptr<icu::RegexPattern> compile(const char* pattern, uint32_t flags = 0) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parse;
  std::unique_ptr<icu::RegexPattern> re(
      icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), flags, parse, status));
  if (U_FAILURE(status)) throw std::logic_error(std::string("bad constant expression ") + pattern);
  return re;
}

// abbreviations is parallel to kAbbreviations: entry i is the pattern for kAbbreviations[i].
struct Expressions {
  std::vector<std::unique_ptr<icu::RegexPattern>> abbreviations;
  // Needs at least three characters that start and end with a digit, so "1,000" and "1,5" match
  // but "12" does not.
  std::unique_ptr<icu::RegexPattern> commaNumber = compile("([0-9][0-9\\,]+[0-9])");
  std::unique_ptr<icu::RegexPattern> pounds = compile("\u00A3([0-9\\,]*[0-9]+)");
  std::unique_ptr<icu::RegexPattern> dollars = compile("\\$([0-9\\.\\,]*[0-9]+)");
  std::unique_ptr<icu::RegexPattern> fraction = compile("([0-9]+)/([0-9]+)");
  std::unique_ptr<icu::RegexPattern> decimal = compile("([0-9]+\\.[0-9]+)");
  std::unique_ptr<icu::RegexPattern> percent = compile("([0-9\\.\\,]*[0-9]+%)");
  std::unique_ptr<icu::RegexPattern> ordinal = compile("[0-9]+(st|nd|rd|th)");
  std::unique_ptr<icu::RegexPattern> number = compile("[0-9]+");
  Expressions() {
    for (const auto& [abbr, _] : kAbbreviations)
      abbreviations.push_back(compile((std::string("\\b") + abbr + "\\b").c_str(), UREGEX_CASE_INSENSITIVE));
  }
};

// A function-local static, built once on the first call; C++ makes that first initialization
// thread-safe.
const Expressions& expressions() {
  static const Expressions e;
  return e;
}

using Transform = std::function<std::string(const std::vector<std::string>&)>;

// Matches found left to right, replaced from the last so earlier ranges stay valid.
std::string replace(const icu::RegexPattern& re, std::string_view text, const Transform& transform) {
  // The text is converted to UTF-16, so the match offsets index the same string that is edited
  // below.
  icu::UnicodeString work = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(re.matcher(work, status));
  // If no matcher can be created, the text is returned unchanged.
  if (U_FAILURE(status)) return std::string(text);
  struct Match {
    int32_t start, end;
    std::vector<std::string> captures;
  };
  std::vector<Match> matches;
  while (m->find(status) && U_SUCCESS(status)) {
    Match match{m->start(status), m->end(status), {}};
    // Capture 0 is the whole match. A group that took no part in the match gives an empty string,
    // so indices still line up.
    for (int32_t g = 0; g <= m->groupCount(); ++g) {
      std::string s;
      if (m->start(g, status) >= 0) m->group(g, status).toUTF8String(s);
      match.captures.push_back(std::move(s));
    }
    matches.push_back(std::move(match));
  }
  if (matches.empty()) return std::string(text);
  // Replacing from the last match backward keeps earlier offsets valid even when a replacement
  // changes length.
  for (auto it = matches.rbegin(); it != matches.rend(); ++it)
    work.replace(it->start, it->end - it->start, icu::UnicodeString::fromUTF8(transform(it->captures)));
  std::string out;
  work.toUTF8String(out);
  return out;
}

// The search resumes after the inserted text, so a replacement that contains `from` is not scanned
// again.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
    text.replace(pos, from.size(), to);
  return text;
}

// Returns nullopt for an empty string, trailing non-digits, or a value that does not fit in int64;
// callers fall back with value_or.
std::optional<int64_t> parseInteger(std::string_view digits) {
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || ptr != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return value;
}

// Words of a magnitude, so the most negative value needs no negation.
std::string magnitudeWords(uint64_t n) {
  if (n < 20) return kOnes[n];
  // For example, 47 gives "forty" + "-seven", and 40 gives "forty" with no hyphen.
  if (n < 100) return std::string(kTens[n / 10]) + (n % 10 ? std::string("-") + kOnes[n % 10] : "");
  if (n < 1000) return std::string(kOnes[n / 100]) + " hundred" + (n % 100 ? " " + magnitudeWords(n % 100) : "");
  std::string out;
  // For example, 1,234,567 gives "one million", leaving 234,567, then "two hundred thirty-four
  // thousand", then ", five hundred sixty-seven" from the remainder.
  for (const auto& [value, word] : kScales) {
    if (n < value) continue;
    if (!out.empty()) out += ", ";
    out += magnitudeWords(n / value) + " " + word;
    n %= value;
  }
  // No tail is added when the remainder is 0, so 1000 is just "one thousand".
  if (n > 0) out += ", " + magnitudeWords(n);
  return out;
}

}  // namespace

std::string mapPunctuations(std::string_view text) {
  std::string out(text);
  for (const auto& [from, to] : kPunctuation) out = replaceAll(std::move(out), from, to);
  return out;
}

std::string expandAbbreviations(std::string_view text) {
  std::string out(text);
  const auto& e = expressions();
  for (size_t i = 0; i < kAbbreviations.size(); ++i) {
    const std::string expansion = kAbbreviations[i].second;
    // The expansion is the same whatever the case of the matched text.
    out = replace(*e.abbreviations[i], out, [&](const auto&) { return expansion; });
  }
  return out;
}

// Order matters: "..." must become an ellipsis before the number passes, where a dot between
// digits reads as "point".
std::string normalize(std::string_view text) { return normalizeNumbers(expandAbbreviations(mapPunctuations(text))); }

std::string cardinalWords(int64_t n) {
  // Unsigned subtraction gives the magnitude without signed overflow; -5 gives "minus five".
  if (n < 0) return "minus " + magnitudeWords(uint64_t(0) - uint64_t(n));
  return magnitudeWords(uint64_t(n));
}

std::string ordinalize(std::string_view words) {
  // Only the word after the last space or hyphen changes: "twenty-one" becomes "twenty-first",
  // "thirty" becomes "thirtieth", and "one hundred" becomes "one hundredth".
  size_t cut = words.find_last_of(" -");
  std::string prefix, separator, last;
  if (cut == std::string_view::npos) {
    last = words;
  } else {
    prefix = words.substr(0, cut);
    separator = words.substr(cut, 1);
    last = words.substr(cut + 1);
  }
  std::string ordinal;
  for (const auto& [word, ord] : kOrdinalExceptions)
    if (last == word) ordinal = ord;
  if (ordinal.empty()) {
    if (!last.empty() && last.back() == 'y')
      ordinal = last.substr(0, last.size() - 1) + "ieth";
    else
      ordinal = last + "th";
  }
  return prefix.empty() ? ordinal : prefix + separator + ordinal;
}

std::string ordinalWords(std::string_view token) {
  size_t n = 0;
  while (n < token.size() && token[n] >= '0' && token[n] <= '9') ++n;
  auto value = parseInteger(token.substr(0, n));
  if (!value) return std::string(token);
  return ordinalize(cardinalWords(*value));
}

std::string expandNumber(int64_t n) {
  // Values from 1001 to 2999 are read like years. Any other value, including 1000, gets plain
  // cardinal words.
  if (n < 1001 || n > 2999) return " " + cardinalWords(n) + " ";
  if (n == 2000) return " two thousand ";
  // For example, 2005 gives " two thousand five ", while 2010 falls through and gives " twenty ten
  // ".
  if (n > 2000 && n < 2010) return " two thousand " + cardinalWords(n % 100) + " ";
  int64_t hi = n / 100, lo = n % 100;
  // For example, 1900 gives " nineteen hundred ", 1905 gives " nineteen oh five ", and 1984 gives
  // " nineteen eighty-four ".
  if (lo == 0) return " " + cardinalWords(hi) + " hundred ";
  if (lo < 10) return " " + cardinalWords(hi) + " oh " + cardinalWords(lo) + " ";
  return " " + cardinalWords(hi) + " " + cardinalWords(lo) + " ";
}

std::string expandDollars(std::string_view amount) {
  std::vector<std::string_view> pieces;
  for (size_t from = 0;;) {
    size_t dot = amount.find('.', from);
    pieces.push_back(amount.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  // An amount with two or more dots is read back as written, followed by " dollars ".
  if (pieces.size() > 2) return " " + std::string(amount) + " dollars ";
  // An empty or unparsable part counts as 0, so "$.50" gives " 50 cents ". Digits stay as digits
  // here; the final number pass turns them into words.
  int64_t dollars = parseInteger(pieces[0]).value_or(0);
  int64_t cents = pieces.size() == 2 ? parseInteger(pieces[1]).value_or(0) : 0;
  std::string dollarWord = dollars == 1 ? "dollar" : "dollars";
  std::string centWord = cents == 1 ? "cent" : "cents";
  if (dollars && cents)
    return " " + std::to_string(dollars) + " " + dollarWord + ", " + std::to_string(cents) + " " + centWord + " ";
  if (dollars) return " " + std::to_string(dollars) + " " + dollarWord + " ";
  if (cents) return " " + std::to_string(cents) + " " + centWord + " ";
  return " zero dollars ";
}

std::string expandFraction(int64_t numerator, int64_t denominator) {
  // For example, 1/2 and 1/4 get fixed names, 3/4 gives " three quarters ", and 1/3 gives " one
  // third ".
  if (numerator == 1 && denominator == 2) return " one half ";
  if (numerator == 1 && denominator == 4) return " one quarter ";
  if (denominator == 4) return " " + cardinalWords(numerator) + " quarters ";
  if (denominator == 2) return " " + cardinalWords(numerator) + " halves ";
  return " " + cardinalWords(numerator) + " " + ordinalize(cardinalWords(denominator)) + " ";
}

std::string normalizeNumbers(std::string_view text) {
  const auto& e = expressions();
  // Commas are removed first, so "12,000" reaches the later passes as one number.
  std::string out = replace(*e.commaNumber, text, [](const auto& c) { return replaceAll(c[1], ",", ""); });
  out = replace(*e.pounds, out, [](const auto& c) { return c[1] + " pounds"; });
  // For example, "$12.50" gives " 12 dollars, 50 cents ", and the number pass later gives "twelve"
  // and "fifty".
  out = replace(*e.dollars, out, [](const auto& c) { return expandDollars(c[1]); });
  out = replace(*e.fraction, out, [](const auto& c) {
    return expandFraction(parseInteger(c[1]).value_or(0), parseInteger(c[2]).value_or(1));
  });
  // For example, "3.14" gives "3 point 14", and the number pass then reads "three" and "fourteen".
  out = replace(*e.decimal, out, [](const auto& c) { return replaceAll(c[1], ".", " point "); });
  out = replace(*e.percent, out, [](const auto& c) { return replaceAll(c[1], "%", " percent"); });
  // This runs before the plain number pass, so "21st" is not split into "twenty-one" plus a
  // leftover "st".
  out = replace(*e.ordinal, out, [](const auto& c) { return " " + ordinalWords(c[0]) + " "; });
  out = replace(*e.number, out, [](const auto& c) { return expandNumber(parseInteger(c[0]).value_or(0)); });
  return out;
}

}  // namespace sonalith::LuxTtsEnglishNormalizer
