#include "Platform/TextNormalizer/EnglishNormalizer.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

#include "Platform/TextNormalizer/NormalizerText.hpp"
#include "Platform/TextNormalizer/NumberWords.hpp"

namespace platform::textnormalizer {
namespace {

using Keys = std::span<const std::string>;

// How a written symbol meets its neighbours.
enum class Glue { none, left, right, both };

struct Match {
  std::size_t words = 0;
  std::string written;
  Glue glue = Glue::none;
  bool small = false;  // a lone number below ten, left as a word inside sentences
  bool asWords = false;  // a span that reads best as it was said ("two fifty"): kept whole, in words
};

Match keptInWords(std::size_t words) {
  Match m;
  m.words = words;
  m.asWords = true;
  return m;
}

struct Unit {
  std::string_view singular;
  std::string_view plural;
  std::string_view written;
  bool spokenOnly = false;  // another spelling of a unit read back under its first name
};

constexpr std::array kUnits{
    Unit{"kilometer per hour", "kilometers per hour", "km/h"}, Unit{"mile per hour", "miles per hour", "mph"},
    Unit{"degree celsius", "degrees celsius", "°C"},           Unit{"degree fahrenheit", "degrees fahrenheit", "°F"},
    Unit{"degree", "degrees", "°"},                            Unit{"kilometer", "kilometers", "km"},
    Unit{"kilometre", "kilometres", "km", true},               Unit{"centimeter", "centimeters", "cm"},
    Unit{"centimetre", "centimetres", "cm", true},             Unit{"millimeter", "millimeters", "mm"},
    Unit{"millimetre", "millimetres", "mm", true},             Unit{"meter", "meters", "m"},
    Unit{"metre", "metres", "m", true},                        Unit{"mile", "miles", "mi"},
    Unit{"foot", "feet", "ft"},                                Unit{"inch", "inches", "in"},
    Unit{"yard", "yards", "yd"},                               Unit{"kilogram", "kilograms", "kg"},
    Unit{"milligram", "milligrams", "mg"},                     Unit{"gram", "grams", "g"},
    Unit{"pound", "pounds", "lb"},                             Unit{"ounce", "ounces", "oz"},
    Unit{"milliliter", "milliliters", "mL"},                   Unit{"millilitre", "millilitres", "mL", true},
    Unit{"liter", "liters", "L"},                              Unit{"litre", "litres", "L", true},
    Unit{"gallon", "gallons", "gal"},                          Unit{"kilobyte", "kilobytes", "KB"},
    Unit{"megabyte", "megabytes", "MB"},                       Unit{"gigabyte", "gigabytes", "GB"},
    Unit{"terabyte", "terabytes", "TB"},                       Unit{"megahertz", "megahertz", "MHz"},
    Unit{"gigahertz", "gigahertz", "GHz"},
};

struct Symbol {
  std::string_view spoken;
  std::string_view written;
  Glue glue;
};

constexpr std::array kSymbols{
    Symbol{"period", ".", Glue::left},
    Symbol{"full stop", ".", Glue::left},
    Symbol{"comma", ",", Glue::left},
    Symbol{"question mark", "?", Glue::left},
    Symbol{"exclamation mark", "!", Glue::left},
    Symbol{"exclamation point", "!", Glue::left},
    Symbol{"colon", ":", Glue::left},
    Symbol{"semicolon", ";", Glue::left},
    Symbol{"percent", "%", Glue::left},
    Symbol{"close parenthesis", ")", Glue::left},
    Symbol{"open parenthesis", "(", Glue::right},
    Symbol{"hash", "#", Glue::right},
    Symbol{"hash tag", "hashtag", Glue::none},  // the word, not a mark glued to "tag"
    Symbol{"hash tags", "hashtags", Glue::none},
    Symbol{"dot", ".", Glue::both},
    Symbol{"dash", "-", Glue::both},
    Symbol{"hyphen", "-", Glue::both},
    Symbol{"slash", "/", Glue::both},
    Symbol{"underscore", "_", Glue::both},
    Symbol{"at sign", "@", Glue::both},
    Symbol{"plus", "+", Glue::none},
    Symbol{"pipe", "|", Glue::none},
    Symbol{"ampersand", "&", Glue::none},
    Symbol{"asterisk", "*", Glue::none},
    Symbol{"equals", "=", Glue::none},
};

constexpr std::array<std::string_view, 12> kMonths{"January", "February", "March",     "April",   "May",      "June",
                                                   "July",    "August",   "September", "October", "November", "December"};

struct Currency {
  std::string_view singular;
  std::string_view plural;
  std::string_view sign;
  bool hasCents;
  bool readOnly = false;  // read aloud, but a spoken "pounds" is a weight
};

constexpr std::array kCurrencies{
    Currency{"dollar", "dollars", "$", true},
    Currency{"euro", "euros", "€", true},
    Currency{"yen", "yen", "¥", false},
    Currency{"pound", "pounds", "£", true, true},
};

// The words of a phrase ("question mark") matched at the start of `keys`.
std::size_t phraseAt(Keys keys, std::string_view phrase) {
  std::size_t used = 0;
  while (!phrase.empty()) {
    const auto space = phrase.find(' ');
    const auto word = phrase.substr(0, space);
    if (used >= keys.size() || keys[used] != word) return 0;
    ++used;
    phrase = space == std::string_view::npos ? std::string_view{} : phrase.substr(space + 1);
  }
  return used;
}

std::optional<std::size_t> monthIndex(std::string_view key) {
  for (std::size_t m = 0; m < kMonths.size(); ++m) {
    const auto& name = kMonths[m];
    if (key.size() == name.size() && static_cast<char>(name[0] - 'A' + 'a') == key[0] && key.substr(1) == name.substr(1))
      return m;
  }
  return std::nullopt;
}

bool isOneOf(std::string_view key, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), key) != words.end();
}

// Ten to ninety-nine said at `at` in one or two words ("eleven", "twenty three"), as a pair of
// digits is said after a digit or a point.
std::optional<SpokenNumber> readPair(Keys keys, std::size_t at) {
  auto pair = readSpokenNumber(keys.subspan(at, std::min<std::size_t>(2, keys.size() - at)));
  if (!pair || pair->ordinal || pair->value < 10 || pair->value > 99) return std::nullopt;
  return pair;
}

// A three-digit number said as a digit and a pair ("one twenty", "two fifty").
std::optional<SpokenNumber> readDigitAndPair(Keys keys) {
  const auto digit = keys.empty() ? std::nullopt : spokenDigit(keys[0]);
  if (!digit || *digit == 0) return std::nullopt;
  auto pair = readPair(keys, 1);
  if (!pair) return std::nullopt;
  return SpokenNumber{static_cast<uint64_t>(*digit) * 100 + pair->value, 1 + pair->words};
}

// Whether `word` stands among keys [from, to): a cheap test before reading the numbers around it.
bool saidWithin(Keys keys, std::size_t from, std::size_t to, std::string_view word) {
  for (std::size_t i = from; i < std::min(to, keys.size()); ++i) {
    if (keys[i] == word) return true;
  }
  return false;
}

// Words that show a date just said is not standing before a noun it names ("the fourth of july
// is"), so its article goes: verbs a date takes, pronouns, prepositions, joiners and adverbs.
bool endsADatePhrase(std::string_view key) {
  return isOneOf(key, {"is", "was", "are", "were", "be", "been", "will", "would", "can", "could", "should",
                       "may", "might", "must", "has", "had", "have", "falls", "fell", "comes", "came", "starts",
                       "started", "ends", "ended", "i", "we", "you", "he", "she", "they", "it", "and", "or",
                       "but", "so", "then", "at", "in", "on", "of", "for", "to", "with", "by", "from", "until",
                       "till", "when", "while", "before", "after", "this", "that", "next", "last", "every",
                       "again", "too", "also", "already", "yet", "as", "because", "if", "there",
                       "here", "not", "please", "right", "now"});
}

// A plain amount: a cardinal, a decimal ("three point one four") or a negative one ("minus five").
struct Amount {
  std::size_t words = 0;
  std::string written;
  uint64_t whole = 0;
  bool isWhole = true;
  bool small = false;
  bool negative = false;
};

std::optional<Amount> readAmount(Keys keys) {
  Amount a;
  std::size_t at = 0;
  if (!keys.empty() && (keys[0] == "minus" || keys[0] == "negative")) {
    a.negative = true;
    at = 1;
  }
  auto number = readSpokenNumber(keys.subspan(at));
  if (!number || number->ordinal) return std::nullopt;
  a.whole = number->value;
  a.small = number->single && !a.negative;
  a.written = (a.negative ? "-" : "") + writtenCardinal(number->value);
  at += number->words;
  if (at + 1 < keys.size() && keys[at] == "point") {
    std::string fraction;
    std::size_t f = at + 1;
    while (f < keys.size()) {
      const auto digit = spokenDigit(keys[f]);
      if (!digit) break;
      fraction += static_cast<char>('0' + *digit);
      ++f;
    }
    // "three point eleven" is a version, not digit by digit.
    if (auto pair = fraction.empty() ? readPair(keys, f) : std::nullopt) {
      fraction = std::to_string(pair->value);
      f += pair->words;
    }
    if (!fraction.empty()) {
      a.written += "." + fraction;
      a.isWhole = false;
      a.small = false;
      at = f;
    }
  }
  a.words = at;
  return a;
}

std::optional<Match> matchRule(Keys keys, const UserRules::Table& rules) {
  std::optional<Match> best;
  for (const auto& [phrase, written] : rules) {
    if (phrase.size() > keys.size() || (best && phrase.size() <= best->words)) continue;
    if (std::equal(phrase.begin(), phrase.end(), keys.begin())) best = Match{phrase.size(), written};
  }
  return best;
}

// "the fourth of july [twenty twenty]": the day said before the month. The article goes with
// it ("on July 4") unless the date stands before the noun it names: "the July 4 parade" keeps it,
// written where it was said, and the date is read from the ordinal after it.
std::optional<Match> matchDayOfMonth(Keys keys, std::string_view previous) {
  const std::size_t article = !keys.empty() && keys[0] == "the" ? 1 : 0;
  if (article == 0 && previous != "the") return std::nullopt;
  if (keys.size() < article + 3) return std::nullopt;
  auto day = readSpokenNumber(keys.subspan(article));
  if (!day || !day->ordinal || day->value < 1 || day->value > 31) return std::nullopt;
  std::size_t at = article + day->words;
  if (at + 1 >= keys.size() || keys[at] != "of") return std::nullopt;
  const auto month = monthIndex(keys[at + 1]);
  if (!month) return std::nullopt;
  at += 2;
  std::string written = std::string(kMonths[*month]) + " " + std::to_string(day->value);
  if (auto year = readSpokenYear(keys.subspan(at))) {
    written += ", " + std::to_string(year->value);
    at += year->words;
  }
  const bool beforeItsNoun = at < keys.size() && !endsADatePhrase(keys[at]) && !readSpokenNumber(keys.subspan(at));
  if (beforeItsNoun == (article == 1)) return std::nullopt;
  return Match{at, written};
}

std::optional<Match> matchDate(Keys keys, std::string_view previous) {
  if (keys.empty()) return std::nullopt;
  if (auto m = matchDayOfMonth(keys, previous)) return m;
  const auto month = monthIndex(keys[0]);
  if (!month) return std::nullopt;
  std::string written(kMonths[*month]);
  const std::size_t at = 1;
  // A year straight after the month ("January twenty twenty four") is read before a day would be.
  auto yearAt = [&](std::size_t from) -> std::optional<SpokenNumber> {
    auto year = readSpokenYear(keys.subspan(from));
    auto number = readSpokenNumber(keys.subspan(from));
    if (number && !number->ordinal && number->value >= 1000 && number->value <= 2999 &&
        (!year || number->words >= year->words))
      return number;
    return year;
  };
  std::optional<Match> yearOnly;
  if (auto year = yearAt(at); year && year->words >= 2)
    yearOnly = Match{at + year->words, written + " " + std::to_string(year->value)};
  // "june ten twenty twenty four" is a day and a year, not the year 1020: the longer reading wins.
  std::optional<Match> dayFirst;
  if (auto day = readSpokenNumber(keys.subspan(at)); day && day->value >= 1 && day->value <= 31) {
    std::string dated = written + " " + std::to_string(day->value);
    std::size_t end = at + day->words;
    auto year = yearAt(end);
    if (year) {
      dated += ", " + std::to_string(year->value);
      end += year->words;
    }
    // A number that counts what follows is no day: "you may one day", "march ten miles".
    const bool counts = !day->ordinal && !year && end < keys.size() && !endsADatePhrase(keys[end]);
    if (!counts) dayFirst = Match{end, dated};
  }
  if (dayFirst && (!yearOnly || dayFirst->words > yearOnly->words)) return dayFirst;
  return yearOnly;
}

std::optional<Match> matchTime(Keys keys, std::string_view previous) {
  if (keys.empty()) return std::nullopt;
  auto hour = readSpokenNumber(keys.first(1));
  if (!hour || hour->ordinal || hour->value < 1 || hour->value > 12) return std::nullopt;
  std::string written = std::to_string(hour->value);
  std::size_t at = 1;
  bool minutes = false;
  if (at < keys.size() && keys[at] == "o'clock") {
    return Match{at + 1, written + ":00"};
  }
  if (at + 1 < keys.size() && keys[at] == "oh") {
    if (auto digit = spokenDigit(keys[at + 1]); digit && *digit > 0) {
      written += ":0" + std::to_string(*digit);
      at += 2;
      minutes = true;
    }
  } else if (auto minute = readSpokenNumber(keys.subspan(at)); minute && !minute->ordinal && minute->value >= 10 &&
                                                                 minute->value <= 59 && minute->words <= 2) {
    written += ":" + std::to_string(minute->value);
    at += minute->words;
    minutes = true;
  }
  std::string_view suffix;
  if (at + 1 < keys.size() && (keys[at] == "a" || keys[at] == "p") && keys[at + 1] == "m") {
    suffix = keys[at] == "a" ? "a.m." : "p.m.";
    at += 2;
  } else if (at < keys.size() && (keys[at] == "am" || keys[at] == "a.m" || keys[at] == "a.m.")) {
    suffix = "a.m.";
    at += 1;
  } else if (at < keys.size() && (keys[at] == "pm" || keys[at] == "p.m" || keys[at] == "p.m.")) {
    suffix = "p.m.";
    at += 1;
  }
  if (!suffix.empty()) return Match{at, written + " " + std::string(suffix)};
  if (minutes && isOneOf(previous, {"at", "it's", "until", "till"})) return Match{at, written};
  return std::nullopt;
}

// Cents said after the unit: "fifty [cents]", "and fifty cents", "oh five". Without the word
// "cents" only two digits count ("a dollar fifty"), not a lone "five".
struct Cents {
  std::size_t words = 0;
  uint64_t value = 0;
  bool named = false;  // said with "cent(s)"
};

std::optional<Cents> readCents(Keys keys) {
  const bool joined = !keys.empty() && keys[0] == "and";
  const std::size_t from = joined ? 1 : 0;
  auto isCentWord = [&](std::size_t at) { return at < keys.size() && (keys[at] == "cent" || keys[at] == "cents"); };
  if (!joined && keys.size() >= 2 && keys[0] == "oh") {
    if (auto digit = spokenDigit(keys[1]); digit && *digit > 0 && !readSpokenNumber(keys.subspan(2)))
      return Cents{isCentWord(2) ? 3u : 2u, static_cast<uint64_t>(*digit), isCentWord(2)};
  }
  auto cents = readSpokenNumber(keys.subspan(from));
  if (!cents || cents->ordinal || cents->value >= 100) return std::nullopt;
  const std::size_t after = from + cents->words;
  if (isCentWord(after)) return Cents{after + 1, cents->value, true};
  if (!joined && cents->value >= 10) return Cents{after, cents->value};
  return std::nullopt;
}

std::optional<Match> matchMoney(Keys keys, std::string_view previous) {
  // "a dollar fifty": the article stands for one when cents follow.
  const bool article = keys.size() >= 3 && keys[0] == "a" &&
                       std::any_of(kCurrencies.begin(), kCurrencies.end(), [&](const Currency& c) {
                         return !c.readOnly && c.hasCents && keys[1] == c.singular;
                       });
  const std::optional<Amount> amount = article ? std::optional<Amount>(Amount{1, "1", 1}) : readAmount(keys);
  if (!amount || amount->negative) return std::nullopt;
  std::size_t at = amount->words;
  if (at >= keys.size()) return std::nullopt;
  if (!article && (keys[at] == "cent" || keys[at] == "cents")) {
    if (!amount->isWhole) return std::nullopt;
    // "my two cents [worth]" is an opinion, not an amount.
    const bool idiom = amount->whole == 2 && amount->words == 1 &&
                       (isOneOf(previous, {"my", "your", "his", "her", "our", "their"}) ||
                        (at + 1 < keys.size() && (keys[at + 1] == "worth" || keys[at + 1] == "cents'")));
    if (idiom) return std::nullopt;
    return Match{at + 1, amount->written + "¢"};
  }
  for (const auto& c : kCurrencies) {
    if (c.readOnly || (keys[at] != c.singular && keys[at] != c.plural)) continue;
    std::string written = std::string(c.sign) + amount->written;
    at += 1;
    bool withCents = false;
    if (c.hasCents && amount->isWhole) {
      auto cents = readCents(keys.subspan(at));
      // Bare cents end the money phrase: in "twenty dollars thirty minutes ago" they count minutes.
      if (cents && !cents->named) {
        const std::size_t after = at + cents->words;
        if (after < keys.size() && !endsADatePhrase(keys[after]) &&
            !isOneOf(keys[after], {"each", "a", "an", "the", "per"}))
          cents.reset();
      }
      if (cents) {
        written += (cents->value < 10 ? ".0" : ".") + std::to_string(cents->value);
        at += cents->words;
        withCents = true;
      }
    }
    if (article && !withCents) return std::nullopt;  // "a dollar" reads right as it is
    return Match{at, written};
  }
  return std::nullopt;
}

std::optional<Match> matchPercent(Keys keys) {
  auto amount = readAmount(keys);
  if (!amount) return std::nullopt;
  const std::size_t at = amount->words;
  if (at < keys.size() && keys[at] == "percent") return Match{at + 1, amount->written + "%"};
  if (at + 1 < keys.size() && keys[at] == "per" && keys[at + 1] == "cent") return Match{at + 2, amount->written + "%"};
  return std::nullopt;
}

std::optional<Match> matchMeasure(Keys keys) {
  auto amount = readAmount(keys);
  if (!amount) return std::nullopt;
  const auto rest = keys.subspan(amount->words);
  std::optional<Match> best;
  for (const auto& u : kUnits) {
    const std::size_t used = std::max(phraseAt(rest, u.singular), phraseAt(rest, u.plural));
    if (used == 0 || (best && amount->words + used <= best->words)) continue;
    const bool tight = u.written.starts_with("°");
    best = Match{amount->words + used, amount->written + (tight ? "" : " ") + std::string(u.written)};
  }
  // "five foot two": the inches said without their unit belong to the height.
  if (best && best->written.ends_with(" ft") && amount->isWhole) {
    const std::size_t at = best->words;
    if (auto inches = readSpokenNumber(keys.subspan(at, std::min<std::size_t>(1, keys.size() - at)));
        inches && !inches->ordinal && inches->value >= 1 && inches->value <= 11 &&
        (at + 1 == keys.size() || endsADatePhrase(keys[at + 1]) || keys[at + 1] == "tall")) {
      best->words += 1;
      best->written += " " + std::to_string(inches->value);
    }
  }
  return best;
}

// "the nineteen eighties": a decade, the century as a pair and the tens in the plural.
std::optional<Match> matchDecade(Keys keys) {
  if (keys.size() < 2) return std::nullopt;
  auto century = readSpokenNumber(keys.first(1));
  if (!century || century->ordinal || century->value < 10 || century->value > 20) return std::nullopt;
  static constexpr std::array<std::pair<std::string_view, int>, 10> kDecades{{{"hundreds", 0},
                                                                             {"tens", 10},
                                                                             {"twenties", 20},
                                                                             {"thirties", 30},
                                                                             {"forties", 40},
                                                                             {"fifties", 50},
                                                                             {"sixties", 60},
                                                                             {"seventies", 70},
                                                                             {"eighties", 80},
                                                                             {"nineties", 90}}};
  for (const auto& [word, tens] : kDecades) {
    if (keys[1] != word || (tens == 10 && century->value == 10)) continue;  // "ten tens" is no decade
    return Match{2, std::to_string(century->value * 100 + static_cast<uint64_t>(tens)) + "s"};
  }
  return std::nullopt;
}

// "a fifty fifty chance": even odds, written as a writer does.
std::optional<Match> matchEvenOdds(Keys keys) {
  if (keys.size() < 2 || keys[0] != "fifty" || keys[1] != "fifty") return std::nullopt;
  if (auto more = readSpokenNumber(keys.subspan(1)); !more || more->words != 1) return std::nullopt;
  return Match{2, "50/50"};
}

// "twenty four seven": all the time.
std::optional<Match> matchAllTheTime(Keys keys) {
  const std::size_t used = keys.size() >= 1 && keys[0] == "twenty-four" ? 1 : phraseAt(keys, "twenty four");
  if (used == 0 || used >= keys.size() || keys[used] != "seven") return std::nullopt;
  if (used + 1 < keys.size() && isNumberWord(keys[used + 1])) return std::nullopt;
  return Match{used + 1, "24/7"};
}

// A number said as a digit and a pair: "nine eleven" is the date, and any other ("two fifty") is
// a price, a time or a model said the short way, which reads best as it was said.
std::optional<Match> matchDigitAndPair(Keys keys) {
  auto number = readDigitAndPair(keys);
  if (!number) return std::nullopt;
  const std::size_t used = number->words;
  const bool ends = used == keys.size() || endsADatePhrase(keys[used]);
  if (number->value == 911 && used == 2 && (used == keys.size() || !isNumberWord(keys[used])))
    return Match{used, "9/11"};
  // Before a word of its own the pair counts it: "two twenty dollar bills" is "two $20 bills".
  if (!ends) return std::nullopt;
  return keptInWords(used);
}

// "one twenty over eighty": a blood pressure, the first number said in pairs or whole.
std::optional<Match> matchPressure(Keys keys) {
  if (!saidWithin(keys, 1, 8, "over")) return std::nullopt;
  auto high = readDigitAndPair(keys);
  if (!high) high = readSpokenNumber(keys);
  if (!high || high->ordinal) return std::nullopt;
  const std::size_t at = high->words;
  if (at + 1 >= keys.size() || keys[at] != "over") return std::nullopt;
  auto low = readSpokenNumber(keys.subspan(at + 1));
  if (!low || low->ordinal || high->value < 60 || high->value > 300 || low->value < 30 || low->value >= high->value)
    return std::nullopt;
  return Match{at + 1 + low->words, std::to_string(high->value) + "/" + std::to_string(low->value)};
}

// A telephone number said digit by digit, its area code perhaps as "eight hundred" and its groups
// perhaps in pairs: seven or ten digits, or a one and ten, the groups meeting where the dashes go.
std::optional<Match> matchPhoneNumber(Keys keys, std::string_view previous) {
  // Not the tail of a longer run of digits.
  if (keys.size() < 3 || !spokenDigit(keys[0]) || previous == "oh" || isNumberWord(previous)) return std::nullopt;
  std::string digits;
  std::size_t at = 0, singles = 0;
  uint32_t cuts = 0;  // bit n: a group ends after n digits
  while (at < keys.size()) {
    if (auto digit = spokenDigit(keys[at])) {
      if (at + 1 < keys.size() && keys[at + 1] == "hundred" && *digit > 0) {
        digits += std::to_string(*digit) + "00";
        at += 2;
      } else {
        digits += static_cast<char>('0' + *digit);
        ++singles;
        ++at;
      }
    } else if (auto pair = readPair(keys, at)) {
      digits += std::to_string(pair->value);
      at += pair->words;
    } else {
      break;
    }
    if (digits.size() > 11) return std::nullopt;
    cuts |= 1u << digits.size();
  }
  if (singles < 3) return std::nullopt;
  // "one eight hundred ...": the country code before ten digits.
  const std::size_t from = digits.size() == 11 && digits[0] == '1' ? 1 : 0;
  std::vector<std::size_t> groups;
  if (digits.size() - from == 10) groups = {3, 3, 4};
  else if (digits.size() == 7) groups = {3, 4};
  else return std::nullopt;
  std::string written = from ? "1" : "";
  std::size_t end = from;
  for (std::size_t g : groups) {
    if (end > 0 && !((cuts >> end) & 1u)) return std::nullopt;
    written += (end > 0 ? "-" : "") + digits.substr(end, g);
    end += g;
  }
  return Match{at, written};
}

// "ten past nine", like "quarter past three", is said the way a clock is read and stays in words.
std::optional<Match> matchPastTheHour(Keys keys) {
  if (!saidWithin(keys, 1, 3, "past")) return std::nullopt;
  auto minutes = readSpokenNumber(keys);
  if (!minutes || minutes->ordinal || minutes->value < 1 || minutes->value > 30) return std::nullopt;
  const std::size_t at = minutes->words;
  if (at + 1 >= keys.size() || keys[at] != "past") return std::nullopt;
  auto hour = readSpokenNumber(keys.subspan(at + 1, 1));
  if (!hour || hour->ordinal || hour->value < 1 || hour->value > 12) return std::nullopt;
  return keptInWords(at + 2);
}

// "one twenty three main street": a house number said in pairs or digits before a street name
// of one to three words and its kind.
std::optional<Match> matchHouseNumber(Keys keys) {
  std::string digits;
  std::size_t at = 0;
  std::size_t groups = 0;
  while (at < keys.size()) {
    if (keys[at] == "oh" && at + 1 < keys.size()) {
      const auto digit = spokenDigit(keys[at + 1]);
      if (!digit || groups == 0) break;
      digits += "0" + std::to_string(*digit);
      at += 2;
    } else if (auto digit = spokenDigit(keys[at]); digit && keys[at] != "oh") {
      if (groups == 0 && *digit == 0) break;
      digits += std::to_string(*digit);
      at += 1;
    } else {
      // A pair: a teen, a tens, or a tens and a one ("twenty three", "twenty-three").
      auto pair = readPair(keys, at);
      if (!pair) break;
      digits += std::to_string(pair->value);
      at += pair->words;
    }
    ++groups;
  }
  if (groups < 2) return std::nullopt;
  for (std::size_t name = 1; name <= 3 && at + name < keys.size(); ++name) {
    const Keys words = keys.subspan(at, name);
    const bool plainName = std::none_of(words.begin(), words.end(), [](const std::string& w) {
      return endsADatePhrase(w) || readSpokenNumber(std::span(&w, 1)) || w == "oh" || w == "the" || w == "a";
    });
    if (!plainName) return std::nullopt;
    if (isOneOf(keys[at + name], {"street", "avenue", "road", "lane", "drive", "boulevard", "court", "place", "way",
                                  "circle", "terrace", "parkway", "highway"}))
      return Match{at, digits};
  }
  return std::nullopt;
}

std::optional<Match> matchNumber(Keys keys) {
  std::optional<Match> best;
  if (auto amount = readAmount(keys)) best = Match{amount->words, amount->written, Glue::none, amount->small};
  if (auto number = readSpokenNumber(keys); number && number->ordinal && (!best || number->words >= best->words)) {
    best = Match{number->words, digitsOrdinal(static_cast<int64_t>(number->value)), Glue::none, number->single};
  }
  // Out of a date only the years people say most in pairs ("nineteen ninety nine"), not "ten twenty".
  if (auto year = readSpokenYear(keys);
      year && year->value >= 1900 && year->value <= 2099 && (!best || year->words > best->words)) {
    best = Match{year->words, std::to_string(year->value)};
  }
  return best;
}

// "five minus three", "two plus two minus one", "five minus three equals two": a sum of plain
// amounts and what it equals, written with digits even below ten. A "minus" after a number is
// subtraction, not the sign of the next one; after "equals" it is the sign. "times" and "divided
// by" are read only in an equation ("three times four equals twelve"): "three times four" alone
// may count occasions.
std::optional<Match> matchArithmetic(Keys keys) {
  auto first = readAmount(keys);
  if (!first) return std::nullopt;
  auto read = [&](bool products) -> std::optional<Match> {
    std::string written = first->written;
    std::size_t at = first->words;
    bool any = false, equated = false, multiplied = false;
    while (at + 1 < keys.size()) {
      std::string_view sign;
      std::size_t used = 1;
      if (keys[at] == "plus") sign = "+";
      else if (keys[at] == "minus") sign = "-";
      else if (keys[at] == "equals" && !equated) sign = "=";
      else if (products && !equated && keys[at] == "times") sign = "×";
      else if (products && !equated && keys[at] == "divided" && keys[at + 1] == "by") sign = "÷", used = 2;
      else break;
      auto next = readAmount(keys.subspan(at + used));
      if (!next || (next->negative && sign != "=")) break;
      written += " " + std::string(sign) + " " + next->written;
      at += used + next->words;
      any = true;
      equated = equated || sign == "=";
      multiplied = multiplied || sign == "×" || sign == "÷";
    }
    if (!any || (multiplied && !equated)) return std::nullopt;
    return Match{at, written};
  };
  if (auto equation = read(true)) return equation;
  return read(false);
}

// "plus or minus two" is one sign before its amount.
std::optional<Match> matchPlusOrMinus(Keys keys) {
  const std::size_t used = phraseAt(keys, "plus or minus");
  if (used == 0) return std::nullopt;
  Match m{used, "±"};
  if (auto amount = readAmount(keys.subspan(used)); amount && !amount->negative) {
    m.written += " " + amount->written;
    m.words += amount->words;
  }
  return m;
}

std::optional<Match> matchSymbol(Keys keys) {
  std::optional<Match> best;
  for (const auto& s : kSymbols) {
    const std::size_t used = phraseAt(keys, s.spoken);
    // "#" marks the word after it; a last "hash" is the food ("corned beef hash").
    if (s.spoken == "hash" && used == keys.size()) continue;
    if (used > 0 && (!best || used > best->words)) best = Match{used, std::string(s.written), s.glue};
  }
  return best;
}

// The longest match at the start of `keys`; earlier classes win ties.
std::optional<Match> bestMatch(Keys keys, std::string_view previous, const EnglishNormalizer::WrittenOptions& options,
                               const UserRules::Table& rules) {
  std::optional<Match> best;
  auto offer = [&](std::optional<Match> m) {
    if (m && m->words > 0 && (!best || m->words > best->words)) best = std::move(m);
  };
  offer(matchRule(keys, rules));
  // Most words start no number: the classes that need one are not tried there.
  const bool number = !keys.empty() && (keys[0] == "minus" || keys[0] == "negative" || isNumberWord(keys[0]));
  // Before the times: "twelve thirty four elm avenue" is an address even after "at".
  if (number) offer(matchHouseNumber(keys));
  offer(matchDate(keys, previous));
  if (number) {
    offer(matchTime(keys, previous));
    offer(matchMoney(keys, previous));
    offer(matchPercent(keys));
    offer(matchMeasure(keys));
    offer(matchNumber(keys));
    offer(matchDecade(keys));
    offer(matchEvenOdds(keys));
    offer(matchArithmetic(keys));
    offer(matchAllTheTime(keys));
    offer(matchPressure(keys));
    offer(matchPhoneNumber(keys, previous));
    offer(matchPastTheHour(keys));
    offer(matchDigitAndPair(keys));
  }
  if (!options.keepSymbolWords) {
    offer(matchPlusOrMinus(keys));
    offer(matchSymbol(keys));
  }
  return best;
}

struct Piece {
  std::string text;
  std::string separator;
  Glue glue = Glue::none;
};

std::string joinPieces(const std::vector<Piece>& pieces) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    out += pieces[i].text;
    if (i + 1 == pieces.size()) {
      out += pieces[i].separator;
      break;
    }
    const bool glued = pieces[i].glue == Glue::right || pieces[i].glue == Glue::both ||
                       pieces[i + 1].glue == Glue::left || pieces[i + 1].glue == Glue::both;
    if (!glued) out += pieces[i].separator;
  }
  return out;
}

std::string leadingSpace(std::string_view text) {
  return std::string(text.substr(0, text.find_first_not_of(" \t\n\r\f\v")));
}

// Lead, written text and trail; a written text that ends in a full stop takes no second one.
std::string wrap(const Token& first, std::string_view written, const Token& last) {
  std::string_view trail = last.trail;
  if (!written.empty() && written.back() == '.' && trail.starts_with('.')) trail.remove_prefix(1);
  return std::string(first.lead) + std::string(written) + std::string(trail);
}

}  // namespace

std::string EnglishNormalizer::toWritten(std::string_view text, const WrittenOptions& options,
                                         const UserRules::Table& rules) {
  const auto tokens = splitTokens(text);
  if (tokens.empty()) return std::string(text);
  std::vector<std::string> keys;
  keys.reserve(tokens.size());
  for (const auto& t : tokens) keys.push_back(t.key);
  const std::size_t maxSpan = options.maxSpan == 0 ? 16 : options.maxSpan;

  // Punctuation inside a span would be lost: a span ends at a word with a trailing mark and does
  // not reach a word with a leading one.
  auto spanEnd = [&](std::size_t i) {
    std::size_t end = i + 1;
    while (end < tokens.size() && end - i < maxSpan && tokens[end - 1].trail.empty() && tokens[end].lead.empty() &&
           !tokens[end - 1].core.empty())
      ++end;
    return end;
  };

  if (options.expression && spanEnd(0) == tokens.size()) {
    if (auto m = bestMatch(Keys(keys), {}, options, rules); m && m->words == tokens.size() && !m->asWords) {
      return leadingSpace(text) + wrap(tokens.front(), m->written, tokens.back()) + std::string(tokens.back().separator);
    }
  }

  std::vector<Piece> pieces;
  pieces.reserve(tokens.size());
  for (std::size_t i = 0; i < tokens.size();) {
    const std::size_t end = spanEnd(i);
    const std::string_view previous = i > 0 && tokens[i - 1].trail.empty() ? std::string_view(keys[i - 1]) : "";
    auto m = tokens[i].core.empty() ? std::nullopt
                                    : bestMatch(Keys(keys).subspan(i, end - i), previous, options, rules);
    if (m && m->small && !options.digitsBelowTen) m.reset();
    if (m && m->asWords) {
      for (std::size_t w = i; w < i + m->words; ++w)
        pieces.push_back({std::string(tokens[w].raw), std::string(tokens[w].separator)});
      i += m->words;
      continue;
    }
    if (!m) {
      pieces.push_back({std::string(tokens[i].raw), std::string(tokens[i].separator)});
      ++i;
      continue;
    }
    const Token& last = tokens[i + m->words - 1];
    Glue glue = m->glue;
    // Marks around a symbol keep it apart from its neighbours.
    if (!tokens[i].lead.empty() && (glue == Glue::left || glue == Glue::both)) glue = Glue::none;
    pieces.push_back({wrap(tokens[i], m->written, last), std::string(last.separator), glue});
    i += m->words;
  }
  return leadingSpace(text) + joinPieces(pieces);
}

namespace {

struct SpokenUnit {
  std::string_view written;
  std::string_view singular;
  std::string_view plural;
};

std::optional<SpokenUnit> unitForWritten(std::string_view written) {
  for (const auto& u : kUnits) {
    if (!u.spokenOnly && u.written == written) return SpokenUnit{u.written, u.singular, u.plural};
  }
  return std::nullopt;
}

// "Celsius" and "Fahrenheit" are names.
std::string unitName(const SpokenUnit& u, bool one) {
  std::string name(one ? u.singular : u.plural);
  for (std::string_view proper : {"celsius", "fahrenheit"}) {
    if (auto at = name.find(proper); at != std::string::npos) name[at] = static_cast<char>(name[at] - 'a' + 'A');
  }
  return name;
}

bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A written number: optional minus, digits with optional comma groups, optional fraction.
struct WrittenNumber {
  std::string plain;  // without commas
  bool negative = false;
  bool whole = true;
  bool grouped = false;
  int64_t value = 0;  // the whole part
};

std::optional<WrittenNumber> parseWrittenNumber(std::string_view s) {
  WrittenNumber n;
  if (s.starts_with('-')) {
    n.negative = true;
    s.remove_prefix(1);
  }
  const auto point = s.find('.');
  std::string_view integer = s.substr(0, point);
  if (point != std::string_view::npos) {
    const auto fraction = s.substr(point + 1);
    if (!isDigits(fraction)) return std::nullopt;
    n.whole = false;
  }
  std::string digits;
  if (integer.find(',') != std::string_view::npos) {
    std::size_t first = integer.find(',');
    if (first == 0 || first > 3) return std::nullopt;
    for (std::size_t i = first; i < integer.size(); i += 4) {
      if (integer[i] != ',' || i + 4 > integer.size() || !isDigits(integer.substr(i + 1, 3))) return std::nullopt;
    }
    for (char c : integer)
      if (c != ',') digits += c;
    n.grouped = true;
  } else {
    digits = std::string(integer);
  }
  if (!isDigits(digits) || digits.size() > 15) return std::nullopt;
  std::from_chars(digits.data(), digits.data() + digits.size(), n.value);
  n.plain = (n.negative ? "-" : "") + digits + (n.whole ? "" : std::string(s.substr(point)));
  return n;
}

std::string spellNumber(const WrittenNumber& n) {
  return n.whole ? spellCardinal(n.negative ? -n.value : n.value) : spellDecimal(n.plain);
}

std::optional<std::string_view> meridiem(std::string_view key) {
  if (key == "a.m" || key == "am") return "a m";
  if (key == "p.m" || key == "pm") return "p m";
  return std::nullopt;
}

struct Spoken {
  std::string text;
  std::size_t tokens = 1;
};

std::optional<Spoken> speakToken(const std::vector<Token>& tokens, std::size_t i, bool afterDate) {
  const Token& t = tokens[i];
  const std::string_view core = t.core;
  const Token* next = i + 1 < tokens.size() && t.trail.empty() ? &tokens[i + 1] : nullptr;
  if (core.empty()) return std::nullopt;

  // Money.
  for (const auto& c : kCurrencies) {
    if (!core.starts_with(c.sign)) continue;
    auto n = parseWrittenNumber(core.substr(c.sign.size()));
    if (!n || n->negative) return std::nullopt;
    const auto point = n->plain.find('.');
    if (c.hasCents && point != std::string::npos && n->plain.size() - point == 3) {
      const int cents = std::stoi(n->plain.substr(point + 1));
      std::string text;
      if (n->value > 0) text = spellCardinal(n->value) + " " + std::string(n->value == 1 ? c.singular : c.plural);
      if (cents > 0) text += (text.empty() ? "" : " ") + spellCardinal(cents) + (cents == 1 ? " cent" : " cents");
      if (text.empty()) text = "zero " + std::string(c.plural);
      return Spoken{text};
    }
    const bool one = n->whole && n->value == 1;
    return Spoken{spellNumber(*n) + " " + std::string(one ? c.singular : c.plural)};
  }
  if (core.ends_with("¢")) {
    if (auto n = parseWrittenNumber(core.substr(0, core.size() - std::string_view("¢").size())); n && n->whole)
      return Spoken{spellNumber(*n) + (n->value == 1 ? " cent" : " cents")};
  }
  if (core.ends_with('%')) {
    if (auto n = parseWrittenNumber(core.substr(0, core.size() - 1))) return Spoken{spellNumber(*n) + " percent"};
  }
  // Times.
  if (const auto colon = core.find(':'); colon != std::string_view::npos && colon > 0 && colon <= 2 &&
                                         core.size() == colon + 3 && isDigits(core.substr(0, colon)) &&
                                         isDigits(core.substr(colon + 1))) {
    const int hour = std::stoi(std::string(core.substr(0, colon)));
    const int minute = std::stoi(std::string(core.substr(colon + 1)));
    if (hour <= 23 && minute <= 59) {
      std::string text = spellCardinal(hour);
      std::optional<std::string_view> suffix = next ? meridiem(next->key) : std::nullopt;
      if (minute == 0 && !suffix) text += " o'clock";
      if (minute > 0) text += (minute < 10 ? " oh " : " ") + spellCardinal(minute);
      if (suffix) return Spoken{text + " " + std::string(*suffix), 2};
      return Spoken{text};
    }
  }
  // Ordinals.
  for (std::string_view ending : {"st", "nd", "rd", "th"}) {
    if (core.size() > 2 && core.ends_with(ending) && isDigits(core.substr(0, core.size() - 2))) {
      const auto digits = core.substr(0, core.size() - 2);
      if (digits.size() > 15) return std::nullopt;
      const int64_t value = std::stoll(std::string(digits));
      if (digitsOrdinal(value) == core) return Spoken{spellOrdinal(value)};
    }
  }
  // A number with its unit written on it.
  std::size_t numberEnd = 0;
  while (numberEnd < core.size() && (std::isdigit(static_cast<unsigned char>(core[numberEnd])) || core[numberEnd] == '.' ||
                                     core[numberEnd] == ',' || (numberEnd == 0 && core[0] == '-')))
    ++numberEnd;
  if (numberEnd > 0 && numberEnd < core.size()) {
    auto unit = unitForWritten(core.substr(numberEnd));
    auto n = parseWrittenNumber(core.substr(0, numberEnd));
    if (unit && n) return Spoken{spellNumber(*n) + " " + unitName(*unit, n->whole && n->value == 1 && !n->negative)};
    return std::nullopt;
  }
  auto n = parseWrittenNumber(core);
  if (!n) return std::nullopt;
  const Token* previous = i > 0 ? &tokens[i - 1] : nullptr;
  const bool afterMonth = previous && monthIndex(previous->key) && previous->trail.empty();
  if (n->whole && !n->negative && !n->grouped) {
    if (afterMonth && n->value >= 1 && n->value <= 31) return Spoken{spellOrdinal(n->value)};
    const bool yearContext = afterMonth || afterDate ||
                             (previous && previous->trail.empty() && (previous->key == "in" || previous->key == "since"));
    if (yearContext && n->value >= 1000 && n->value <= 2099 && core.size() == 4) return Spoken{spellYear(n->value)};
  }
  if (next) {
    if (auto suffix = meridiem(next->key); suffix && n->whole && n->value >= 1 && n->value <= 12)
      return Spoken{spellNumber(*n) + " " + std::string(*suffix), 2};
    if (auto unit = unitForWritten(next->core); unit && next->lead.empty() && next->core != "in")
      return Spoken{spellNumber(*n) + " " + unitName(*unit, n->whole && n->value == 1 && !n->negative), 2};
  }
  return Spoken{spellNumber(*n)};
}

std::optional<std::string_view> speakSymbol(std::string_view core) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kSpoken{{
      {"+", "plus"}, {"&", "and"}, {"@", "at"}, {"#", "hash"}, {"=", "equals"},
      {"|", "pipe"}, {"/", "slash"}, {"*", "asterisk"}, {"%", "percent"},
  }};
  for (const auto& [symbol, word] : kSpoken) {
    if (core == symbol) return word;
  }
  return std::nullopt;
}

}  // namespace

std::string EnglishNormalizer::toSpoken(std::string_view text) {
  const auto tokens = splitTokens(text);
  if (tokens.empty()) return std::string(text);
  std::string out = leadingSpace(text);
  bool afterDate = false;
  for (std::size_t i = 0; i < tokens.size();) {
    const Token& t = tokens[i];
    // "January 5, 2024": the year follows a day that followed a month.
    const bool dayOfMonth = i > 0 && monthIndex(tokens[i - 1].key) && tokens[i - 1].trail.empty() &&
                            !t.core.empty() && std::isdigit(static_cast<unsigned char>(t.core[0])) &&
                            t.core.find_first_not_of("0123456789") >= t.core.size() - 2;
    if (auto spoken = speakToken(tokens, i, afterDate)) {
      const Token& last = tokens[i + spoken->tokens - 1];
      out += std::string(t.lead) + spoken->text + std::string(last.trail) + std::string(last.separator);
      i += spoken->tokens;
    } else if (auto word = t.lead.empty() && t.trail.empty() ? speakSymbol(t.core) : std::nullopt) {
      out += std::string(*word) + std::string(t.separator);
      ++i;
    } else {
      out += std::string(t.raw) + std::string(t.separator);
      ++i;
    }
    afterDate = dayOfMonth;
  }
  return out;
}

}  // namespace platform::textnormalizer
