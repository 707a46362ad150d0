/*
 * Rewrites numbers written with digits in Mandarin text as Han numerals by running a fixed,
 * ordered list of ICU regex steps over the whole text. normalize turns the UTF-8 text into UTF-16
 * and hands each step the previous step's output. Each step replaces every non-overlapping match
 * with a transform of its capture groups. The transforms build on three readings: cardinal, which
 * works in four-digit groups with 万, 亿 and 兆; decimal; and digitString, which reads digit by
 * digit. The pipeline is compiled once and shared, and its order is its priority: an earlier step
 * consumes digits that a broader later pattern, such as the final plain \d+, would otherwise read
 * differently.
 */
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinNumberNormalizer.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "Base/UnicodeText.hpp"

namespace sonalith::MandarinNumberNormalizer {

namespace {

constexpr std::array<std::string_view, 10> kDigits{"零", "一", "二", "三", "四", "五", "六", "七", "八", "九"};
// kDigits is indexed by digit value; kGroupUnits is indexed by a four-digit group's position from
// the lowest, so index 2 is 亿 (10^8).
constexpr std::array<std::string_view, 4> kGroupUnits{"", "万", "亿", "兆"};

// A whole string of ASCII digits with an optional sign, within int64_t.
std::optional<int64_t> parseInt64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // The negative side allows one more than the maximum, so "-9223372036854775808" gives the
  // minimum value; a lone sign already failed at the empty check.
  const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                  : uint64_t(std::numeric_limits<int64_t>::max());
  uint64_t magnitude = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // The test comes before the multiply, so nothing overflows: for a positive number,
    // 922337203685477580 followed by 7 is accepted (the maximum), but followed by 8 fails, since
    // (max−8)/10 is 922337203685477579.
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (!negative) return static_cast<int64_t>(magnitude);
  return magnitude == uint64_t(std::numeric_limits<int64_t>::max()) + 1 ? std::numeric_limits<int64_t>::min()
                                                                      : -static_cast<int64_t>(magnitude);
}

// One group of four digits, 1–9999 (0 writes nothing).
std::string fourDigitChunk(unsigned group, bool isHighest) {
  // The thousands, hundreds, tens and ones digits of the group.
  const unsigned q = group / 1000, h = group / 100 % 10, t = group / 10 % 10, o = group % 10;
  std::string out;
  if (q > 0) (out += kDigits[q]) += "千";
  if (h > 0) (out += kDigits[h]) += "百";
  else if (q > 0 && t > 0) out += "零";
  if (t > 0) {
    // A leading 10–19 drops the 一 (15 → 十五), but a lower group keeps it: 10015 → 一万零一十五.
    if (group < 20 && isHighest) out += "十";
    else (out += kDigits[t]) += "十";
  }
  if (o > 0) {
    // A skipped tens place before the ones gets 零: 105 → 一百零五, and 1005 → 一千零五 with a single 零,
    // because the hundreds rule needs a tens digit.
    if (t == 0 && group >= 100) out += "零";
    out += kDigits[o];
  }
  return out;
}

std::string cardinalOfMagnitude(uint64_t magnitude) {
  if (magnitude == 0) return std::string(kDigits[0]);
  std::vector<unsigned> groups;  // lowest first
  // Base-10000 groups: 123456789 gives 6789, 2345, 1.
  for (uint64_t rest = magnitude; rest > 0; rest /= 10000) groups.push_back(static_cast<unsigned>(rest % 10000));
  // Five groups means 10^16 or more, past 兆.
  if (groups.size() >= 5) return digitString(std::to_string(magnitude));
  std::string out;
  for (size_t i = groups.size(); i-- > 0;) {
    const unsigned group = groups[i];
    // An all-zero group writes neither digits nor unit: 100000001 → 一亿零一.
    if (group == 0) continue;
    // A lower group of under four digits stands for leading zeros: 10500 → 一万零五百.
    if (!out.empty() && group < 1000) out += "零";
    out += fourDigitChunk(group, out.empty());
    out += kGroupUnits[i];
  }
  return out;
}

// Text that does not parse as an int64 (too long, or digits other than ASCII) comes back
// unchanged.
std::string intToHanzi(std::string_view text) {
  const auto value = parseInt64(text);
  return value ? cardinal(*value) : std::string(text);
}

// A count of two before a measure word, or the hour two, is 两 (两个, 两点); an ordinal or a name
// keeps 二 (第二, 二月).
std::string countOf(std::string_view text) {
  // "02" also parses to 2, so "02:30" is read 两点三十分.
  return parseInt64(text) == 2 ? std::string("两") : intToHanzi(text);
}

// A mobile number, 1 and ten more digits, is read digit by digit, with the 幺 (yāo) by which one
// is said in numbers spoken to be written down.
std::string phoneNumber(std::string_view text) {
  std::string out;
  // 13800000000 → 幺三八零零零零零零零零.
  for (const char c : text) out += c == '1' ? std::string("幺") : digitString(std::string_view(&c, 1));
  return out;
}

using Groups = std::vector<std::string>;

// The transform gets group 0 (the whole match) followed by each capture group; a group that took
// no part is "".
struct Step {
  std::unique_ptr<icu::RegexPattern> pattern;
  std::function<std::string(const Groups&)> transform;
};

std::unique_ptr<icu::RegexPattern> compile(const char16_t* source) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexPattern> pattern(icu::RegexPattern::compile(icu::UnicodeString(source), 0, status));
  if (U_FAILURE(status) || !pattern) {
    std::string text;
    icu::UnicodeString(source).toUTF8String(text);
    std::fprintf(stderr, "MandarinNumberNormalizer: invalid regex %s\n", text.c_str());
    std::abort();  // the patterns are constants: only a programming error gets here
  }
  return pattern;
}

const std::vector<Step>& pipeline() {
  // Built on first use by a function-local static; the list order is the order the steps run in.
  static const std::vector<Step> steps = [] {
    // D reads digit by digit, C reads a whole number, X reads a decimal.
    const auto D = [](const std::string& s) { return digitString(s); };
    const auto C = [](const std::string& s) { return intToHanzi(s); };
    const auto X = [](const std::string& s) { return decimal(s); };
    // The year is read digit by digit and the month and day as numbers: 2024年3月5日 → 二零二四年三月五日. For
    // 2024-03-05, C drops the leading zero of 03.
    const auto date = [=](const Groups& g) { return D(g[1]) + "年" + C(g[2]) + "月" + C(g[3]) + "日"; };
    std::vector<Step> made;
    const auto add = [&](const char16_t* source, std::function<std::string(const Groups&)> transform) {
      made.push_back(Step{compile(source), std::move(transform)});
    };
    // A thousands separator belongs to the number: 1,234 is 一千二百三十四.
    add(u"(?<![\\d,.])\\d{1,3}(?:,\\d{3})+(?!\\d|,\\d)", [](const Groups& g) {
      // The lookarounds keep a group from being cut out of a longer number: 1,234 is joined, but
      // 12,3456 is not. The plain digits are left for later steps to read whole.
      std::string digits;
      for (const char c : g[0]) {
        if (c != ',') digits += c;
      }
      return digits;
    });
    add(u"(\\d{4})年(\\d{1,2})月(\\d{1,2})[日号]", date);
    add(u"(\\d{4})年(\\d{1,2})月", [=](const Groups& g) { return D(g[1]) + "年" + C(g[2]) + "月"; });
    // This runs before the fraction step, which would otherwise read 2024/03/05 as fractions.
    add(u"(\\d{4})[-/](\\d{1,2})[-/](\\d{1,2})\\b", date);
    add(u"(\\d{4})年", [=](const Groups& g) { return D(g[1]) + "年"; });
    // h:m:s runs before h:m, which would otherwise leave ":ss" behind.
    add(u"(\\d{1,2}):(\\d{2}):(\\d{2})",
        [=](const Groups& g) { return countOf(g[1]) + "点" + C(g[2]) + "分" + C(g[3]) + "秒"; });
    // On the hour the minutes are not said: 2:00 is 两点.
    add(u"(\\d{1,2}):(\\d{2})", [=](const Groups& g) {
      return countOf(g[1]) + "点" + (g[2] == "00" ? std::string() : C(g[2]) + "分");
    });
    // Example: ¥12.50 → 十二点五元.
    add(u"[¥￥](\\d+(?:\\.\\d+)?)", [=](const Groups& g) { return X(g[1]) + "元"; });
    add(u"\\$(\\d+(?:\\.\\d+)?)", [=](const Groups& g) { return X(g[1]) + "美元"; });
    add(u"€(\\d+(?:\\.\\d+)?)", [=](const Groups& g) { return X(g[1]) + "欧元"; });
    add(u"£(\\d+(?:\\.\\d+)?)", [=](const Groups& g) { return X(g[1]) + "英镑"; });
    // A minus sign before a number (not between two, as in a range) is said: 负五, and below zero
    // degrees 零下五度.
    add(u"(?<![0-9A-Za-z\\d])[-\u2212](\\d+(?:\\.\\d+)?)(%|度)?", [=](const Groups& g) {
      if (g[2] == "度") return "零下" + X(g[1]) + "度";
      if (g[2] == "%") return "负百分之" + X(g[1]);
      return "负" + X(g[1]);
    });
    add(u"(\\d+(?:\\.\\d+)?)%", [=](const Groups& g) { return "百分之" + X(g[1]); });
    // The denominator is said first: 3/4 → 四分之三.
    add(u"(\\d+)/(\\d+)", [=](const Groups& g) { return C(g[2]) + "分之" + C(g[1]); });
    // Eleven digits starting 13–19 with no digit or point next to them. This runs before the
    // decimal and plain steps, which would read them as one number.
    add(u"(?<![\\d.])1[3-9]\\d{9}(?![\\d.])", [](const Groups& g) { return phoneNumber(g[0]); });
    add(u"\\d+\\.\\d+", [=](const Groups& g) { return X(g[0]); });
    // A lone 2 (not after a digit or 第) before one of these measure words becomes 两: 2个 → 两个,
    // while 12个 and 第2个 are left to the last step.
    add(u"(?<![\\d第])2(?=个|位|名|人|次|遍|本|张|只|条|件|种|块|杯|瓶|碗|双|对|天|周|岁|倍|点|台|辆|家|套|份|斤|克|米|公"
        u"里|公斤|千克|小时|分钟)",
        [=](const Groups& g) { return countOf(g[0]); });
    add(u"\\d+", [=](const Groups& g) { return C(g[0]); });
    return made;
  }();
  return steps;
}

// One step over the text as it stands: every non-overlapping match replaced by its transform.
icu::UnicodeString apply(const Step& step, const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  // The pattern is shared; each call makes its own matcher.
  std::unique_ptr<icu::RegexMatcher> matcher(step.pattern->matcher(text, status));
  if (U_FAILURE(status)) return text;
  icu::UnicodeString out;
  int32_t copied = 0;
  bool matched = false;
  while (matcher->find(status) && U_SUCCESS(status)) {
    matched = true;
    const int32_t start = matcher->start(status);
    const int32_t end = matcher->end(status);
    Groups groups;
    // groupCount leaves out group 0, hence the <=. An unset group has start −1 and stays "".
    for (int32_t g = 0; g <= matcher->groupCount(); ++g) {
      std::string group;
      if (matcher->start(g, status) >= 0) matcher->group(g, status).toUTF8String(group);
      groups.push_back(std::move(group));
    }
    // Copies the text between the previous match's end and this match.
    out.append(text, copied, start - copied);
    out.append(icu::UnicodeString::fromUTF8(step.transform(groups)));
    copied = end;
  }
  // When nothing matched, the input is returned as it came.
  if (!matched) return text;
  out.append(text, copied, text.length() - copied);
  return out;
}

}  // namespace

std::string normalize(std::string_view text) {
  icu::UnicodeString working = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  for (const Step& step : pipeline()) working = apply(step, working);
  std::string out;
  working.toUTF8String(out);
  return out;
}

std::string cardinal(int64_t value) {
  if (value >= 0) return cardinalOfMagnitude(static_cast<uint64_t>(value));
  // Unsigned, so the smallest value's magnitude fits as well.
  return "负" + cardinalOfMagnitude(uint64_t(0) - static_cast<uint64_t>(value));
}

std::string decimal(std::string_view text) {
  const size_t point = text.find('.');
  const std::string_view integer = text.substr(0, point);
  const auto whole = parseInt64(integer);
  // An integer part that is not an int64 (empty, as in ".5", or too long) is read digit by digit:
  // ".5" → 点五.
  const std::string reading = whole ? cardinal(*whole) : digitString(integer);
  if (point == std::string_view::npos) return reading;
  std::string_view fraction = text.substr(point + 1);
  while (fraction.size() >= 2 && fraction.back() == '0') fraction.remove_suffix(1);
  // "3.00" → 三, and "12.50" → 十二点五.
  if (fraction.empty() || fraction == "0") return reading;
  return reading + "点" + digitString(fraction);
}

std::string digitString(std::string_view text) {
  std::string out;
  for (const char32_t scalar : scalars(text)) {
    if (scalar == U'-') {
      out += "负";
    } else if (scalar == U'.') {
      out += "点";
    } else {
      const double value = u_getNumericValue(static_cast<UChar32>(scalar));
      // Fractional values such as ½, and values above nine, are dropped.
      if (value != U_NO_NUMERIC_VALUE && value >= 0 && value <= 9 && value == static_cast<int>(value)) {
        out += kDigits[static_cast<size_t>(value)];
      }
    }
  }
  return out;
}

}  // namespace sonalith::MandarinNumberNormalizer
