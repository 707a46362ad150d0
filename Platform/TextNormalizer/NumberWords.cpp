/*
 * Reads English number words into values and spells values back out. Each hyphen-joined word is
 * split into parts looked up in a fixed table. A Reader state machine then accepts parts one at a
 * time, checking their order against the kind of the part before and one part of lookahead. Years
 * have their own two-pair reader. Spelling goes through per-thread ICU rule-based formatters, and
 * comma grouping is done by hand.
 */
#include "Platform/TextNormalizer/NumberWords.hpp"

#include <unicode/locid.h>
#include <unicode/rbnf.h>
#include <unicode/unistr.h>

#include <array>
#include <memory>
#include <vector>

namespace platform::textnormalizer {
namespace {

enum class Kind { zero, one, teen, tens, hundred, scale, andWord, a };

struct Part {
  Kind kind;
  uint64_t value;
  bool ordinal;
};

struct Named {
  std::string_view word;
  Part part;
};

// Ordinals share the kind and value of their cardinal and differ only in the flag; "a" counts as 1
// but is only accepted before "hundred" or a scale.
constexpr std::array kParts{
    Named{"zero", {Kind::zero, 0, false}},        Named{"one", {Kind::one, 1, false}},
    Named{"two", {Kind::one, 2, false}},          Named{"three", {Kind::one, 3, false}},
    Named{"four", {Kind::one, 4, false}},         Named{"five", {Kind::one, 5, false}},
    Named{"six", {Kind::one, 6, false}},          Named{"seven", {Kind::one, 7, false}},
    Named{"eight", {Kind::one, 8, false}},        Named{"nine", {Kind::one, 9, false}},
    Named{"ten", {Kind::teen, 10, false}},        Named{"eleven", {Kind::teen, 11, false}},
    Named{"twelve", {Kind::teen, 12, false}},     Named{"thirteen", {Kind::teen, 13, false}},
    Named{"fourteen", {Kind::teen, 14, false}},   Named{"fifteen", {Kind::teen, 15, false}},
    Named{"sixteen", {Kind::teen, 16, false}},    Named{"seventeen", {Kind::teen, 17, false}},
    Named{"eighteen", {Kind::teen, 18, false}},   Named{"nineteen", {Kind::teen, 19, false}},
    Named{"twenty", {Kind::tens, 20, false}},     Named{"thirty", {Kind::tens, 30, false}},
    Named{"forty", {Kind::tens, 40, false}},      Named{"fifty", {Kind::tens, 50, false}},
    Named{"sixty", {Kind::tens, 60, false}},      Named{"seventy", {Kind::tens, 70, false}},
    Named{"eighty", {Kind::tens, 80, false}},     Named{"ninety", {Kind::tens, 90, false}},
    Named{"hundred", {Kind::hundred, 100, false}}, Named{"thousand", {Kind::scale, 1'000, false}},
    Named{"million", {Kind::scale, 1'000'000, false}}, Named{"billion", {Kind::scale, 1'000'000'000, false}},
    Named{"trillion", {Kind::scale, 1'000'000'000'000, false}},
    Named{"zeroth", {Kind::zero, 0, true}},       Named{"first", {Kind::one, 1, true}},
    Named{"second", {Kind::one, 2, true}},        Named{"third", {Kind::one, 3, true}},
    Named{"fourth", {Kind::one, 4, true}},        Named{"fifth", {Kind::one, 5, true}},
    Named{"sixth", {Kind::one, 6, true}},         Named{"seventh", {Kind::one, 7, true}},
    Named{"eighth", {Kind::one, 8, true}},        Named{"ninth", {Kind::one, 9, true}},
    Named{"tenth", {Kind::teen, 10, true}},       Named{"eleventh", {Kind::teen, 11, true}},
    Named{"twelfth", {Kind::teen, 12, true}},     Named{"thirteenth", {Kind::teen, 13, true}},
    Named{"fourteenth", {Kind::teen, 14, true}},  Named{"fifteenth", {Kind::teen, 15, true}},
    Named{"sixteenth", {Kind::teen, 16, true}},   Named{"seventeenth", {Kind::teen, 17, true}},
    Named{"eighteenth", {Kind::teen, 18, true}},  Named{"nineteenth", {Kind::teen, 19, true}},
    Named{"twentieth", {Kind::tens, 20, true}},   Named{"thirtieth", {Kind::tens, 30, true}},
    Named{"fortieth", {Kind::tens, 40, true}},    Named{"fiftieth", {Kind::tens, 50, true}},
    Named{"sixtieth", {Kind::tens, 60, true}},    Named{"seventieth", {Kind::tens, 70, true}},
    Named{"eightieth", {Kind::tens, 80, true}},   Named{"ninetieth", {Kind::tens, 90, true}},
    Named{"hundredth", {Kind::hundred, 100, true}}, Named{"thousandth", {Kind::scale, 1'000, true}},
    Named{"millionth", {Kind::scale, 1'000'000, true}}, Named{"billionth", {Kind::scale, 1'000'000'000, true}},
    Named{"trillionth", {Kind::scale, 1'000'000'000'000, true}},
    Named{"and", {Kind::andWord, 0, false}},      Named{"a", {Kind::a, 1, false}},
};

// Linear search over the table; the word must already be lower case, and "oh" is not a part.
std::optional<Part> partOf(std::string_view word) {
  for (const auto& n : kParts) {
    if (n.word == word) return n.part;
  }
  return std::nullopt;
}

// The parts of one word split at hyphens; none when any part is not a number part.
bool splitParts(std::string_view word, std::vector<Part>& out) {
  // Checks only that every piece is a known part, not their order, so "hundred-hundred" or an
  // empty piece from "twenty-" is decided here (the latter fails) and grammar is left to Reader.
  out.clear();
  while (true) {
    const auto dash = word.find('-');
    const auto piece = word.substr(0, dash);
    auto part = partOf(piece);
    if (!part) return false;
    out.push_back(*part);
    if (dash == std::string_view::npos) return true;
    word.remove_prefix(dash + 1);
  }
}

struct Reader {
  // Sum of the groups already closed by a scale word.
  uint64_t total = 0;
  // The open group below the next scale, at most 999: units, teens, tens, and a hundred
  // multiplier.
  uint64_t current = 0;
  // The next scale must be strictly smaller, so "thousand million" is rejected; the UINT64_MAX
  // start lets any first scale in.
  uint64_t lastScale = UINT64_MAX;
  std::optional<Kind> last;
  // One "hundred" per group, reset when a scale closes the group.
  bool hundredInGroup = false;
  bool ended = false;  // after an ordinal or a zero nothing may follow

  // Takes one part; false when the part cannot continue the number.
  bool take(const Part& p, const Part* next) {
    if (ended) return false;
    const bool start = !last.has_value();
    // Places where a unit, teen or tens may begin a fresh run of digits.
    const bool unitFree = start || *last == Kind::hundred || *last == Kind::scale || *last == Kind::andWord;
    switch (p.kind) {
      case Kind::zero:
        // "zero" stands only alone; since it also ends the number, "zero five" reads as just zero.
        if (!start) return false;
        ended = true;
        break;
      case Kind::one:
        // A unit may also follow tens: "twenty" then "three" gives 23, and "twenty first" gives 21
        // as an ordinal.
        if (!(unitFree || *last == Kind::tens)) return false;
        current += p.value;
        break;
      case Kind::teen:
      case Kind::tens:
        if (!unitFree) return false;
        current += p.value;
        break;
      case Kind::hundred:
        // The multiplier must be 1 to 99, so "twelve hundred" is 1200 while "hundred" alone or
        // "one hundred hundred" is rejected; "and hundred" is rejected too.
        if (current == 0 || current >= 100 || hundredInGroup || (last && *last == Kind::andWord)) return false;
        current *= 100;
        hundredInGroup = true;
        break;
      case Kind::scale:
        // Example "two thousand three hundred": total 2000, current 0, lastScale 1000; then
        // current 3, then 300, so value() is 2300.
        if (current == 0 || p.value >= lastScale || (last && *last == Kind::andWord)) return false;
        total += current * p.value;
        current = 0;
        lastScale = p.value;
        hundredInGroup = false;
        break;
      case Kind::andWord:
        if (start || !(*last == Kind::hundred || *last == Kind::scale)) return false;
        // "and" is accepted only when the next part is a unit, teen or tens: "one hundred and
        // five" reads 100, then 105.
        if (!next || !(next->kind == Kind::one || next->kind == Kind::teen || next->kind == Kind::tens)) return false;
        break;
      case Kind::a:
        // "a" sets the group to 1 so the following hundred or scale has a multiplier: "a thousand"
        // is 1000.
        if (!start || !next || !(next->kind == Kind::hundred || next->kind == Kind::scale)) return false;
        current = 1;
        break;
    }
    // An ordinal part ends the number, so nothing is read after "third" or "hundredth".
    if (p.ordinal) ended = true;
    last = p.kind;
    return true;
  }
  uint64_t value() const { return total + current; }
  // A number cannot end on "and" or "a"; readSpokenNumber records a result only in a complete
  // state.
  bool complete() const { return last && *last != Kind::andWord && *last != Kind::a; }
};

// RBNF formatters are costly to build and not documented as safe to share across threads.
icu::RuleBasedNumberFormat* formatter(icu::URBNFRuleSetTag tag) {
  // One formatter per tag per thread, built on first use; a build failure leaves the slot empty,
  // so the next call tries again.
  thread_local std::unique_ptr<icu::RuleBasedNumberFormat> spell, ordinal;
  auto& slot = tag == icu::URBNF_SPELLOUT ? spell : ordinal;
  if (!slot) {
    UErrorCode status = U_ZERO_ERROR;
    slot = std::make_unique<icu::RuleBasedNumberFormat>(tag, icu::Locale::getEnglish(), status);
    if (U_FAILURE(status)) slot.reset();
  }
  return slot.get();
}

template <typename Number>
std::string format(icu::URBNFRuleSetTag tag, const char16_t* ruleSet, Number value) {
  icu::RuleBasedNumberFormat* f = formatter(tag);
  // Empty text when no formatter could be built or formatting failed.
  if (!f) return {};
  icu::UnicodeString out;
  icu::FieldPosition position;
  UErrorCode status = U_ZERO_ERROR;
  f->format(value, icu::UnicodeString(ruleSet), out, position, status);
  std::string text;
  if (U_SUCCESS(status)) out.toUTF8String(text);
  return text;
}

}  // namespace

std::optional<SpokenNumber> readSpokenNumber(std::span<const std::string> words) {
  Reader reader;
  std::optional<SpokenNumber> best;
  std::vector<Part> parts, nextParts;
  for (std::size_t w = 0; w < words.size(); ++w) {
    if (!splitParts(words[w], parts)) break;
    // Each word is taken on a copy, so a word that breaks partway leaves the reader as it was
    // after the previous word.
    Reader trial = reader;
    bool ok = true;
    for (std::size_t i = 0; i < parts.size() && ok; ++i) {
      const Part* next = nullptr;
      // The last part of a word looks ahead to the first part of the following word, so "hundred"
      // "and" "five" can accept the "and".
      if (i + 1 < parts.size()) {
        next = &parts[i + 1];
      } else if (w + 1 < words.size() && splitParts(words[w + 1], nextParts)) {
        next = &nextParts.front();
      }
      ok = trial.take(parts[i], next);
    }
    if (!ok) break;
    reader = trial;
    // Only complete states are recorded: for "one hundred and" the result is 100 with two words
    // used, since "and" ends incomplete.
    if (reader.complete()) {
      // For "five", single is true; for "twenty" or "twenty-one" it is false.
      const bool single = w == 0 && parts.size() == 1 && reader.value() < 10 && parts[0].kind != Kind::a;
      best = SpokenNumber{reader.value(), w + 1, parts.back().ordinal, single};
    }
  }
  return best;
}

std::optional<SpokenNumber> readSpokenYear(std::span<const std::string> words) {
  // A pair: ten to ninety-nine, as one teen, one tens, a tens and a one, or "twenty-one".
  auto pair = [&](std::size_t at, std::size_t& used) -> std::optional<uint64_t> {
    std::vector<Part> parts;
    if (at >= words.size() || !splitParts(words[at], parts)) return std::nullopt;
    for (const auto& p : parts) {
      if (p.ordinal) return std::nullopt;
    }
    // Example "nineteen ninety nine": the first pair is 19 using one word; the second sees
    // "ninety" then "nine" and is 99 using two, so the year is 1999 over three words.
    if (parts.size() == 2 && parts[0].kind == Kind::tens && parts[1].kind == Kind::one) {
      used = 1;
      return parts[0].value + parts[1].value;
    }
    if (parts.size() != 1) return std::nullopt;
    if (parts[0].kind == Kind::teen) {
      used = 1;
      return parts[0].value;
    }
    if (parts[0].kind != Kind::tens) return std::nullopt;
    std::vector<Part> more;
    // Tens may take a unit from the following word, but only a lone, non-ordinal unit.
    if (at + 1 < words.size() && splitParts(words[at + 1], more) && more.size() == 1 && more[0].kind == Kind::one &&
        !more[0].ordinal) {
      used = 2;
      return parts[0].value + more[0].value;
    }
    used = 1;
    return parts[0].value;
  };
  std::size_t firstUsed = 0;
  const auto high = pair(0, firstUsed);
  // The first pair must be 10 to 20; "twenty one twelve" fails because the first pair swallows
  // "one" and becomes 21.
  if (!high || *high < 10 || *high > 20) return std::nullopt;
  std::size_t at = firstUsed;
  // "oh" must be followed by a unit 1 to 9: "twenty oh five" is 2005. A trailing "oh", or one
  // before anything else, gives none.
  if (at < words.size() && words[at] == "oh" && at + 1 < words.size()) {
    std::vector<Part> parts;
    if (splitParts(words[at + 1], parts) && parts.size() == 1 && parts[0].kind == Kind::one && !parts[0].ordinal) {
      return SpokenNumber{*high * 100 + parts[0].value, at + 2, false, false};
    }
    return std::nullopt;
  }
  std::size_t secondUsed = 0;
  // A single unit after the first pair gives none, since the second pair needs 10 to 99: "nineteen
  // five" is not read.
  const auto low = pair(at, secondUsed);
  if (!low) return std::nullopt;
  return SpokenNumber{*high * 100 + *low, at + secondUsed, false, false};
}

bool isNumberWord(std::string_view word) {
  std::vector<Part> parts;
  // True for "and" and "a" alone, and for any hyphen mix of parts regardless of order.
  return splitParts(word, parts);
}

std::optional<int> spokenDigit(std::string_view word) {
  // "oh" is not in the part table, so it is matched here before the lookup.
  if (word == "oh") return 0;
  auto part = partOf(word);
  if (!part || part->ordinal || !(part->kind == Kind::zero || part->kind == Kind::one)) return std::nullopt;
  return static_cast<int>(part->value);
}

// Spell-out, ordinal and year rule sets all share the one SPELLOUT formatter per thread, chosen by
// rule-set name.
std::string spellCardinal(int64_t value) { return format(icu::URBNF_SPELLOUT, u"%spellout-numbering", value); }

std::string spellDecimal(std::string_view digits) {
  // Said digit by digit after the point, as written: "2.50" is "two point five zero".
  std::string text;
  if (!digits.empty() && digits.front() == '-') {
    text = "minus ";
    digits.remove_prefix(1);
  }
  const auto point = digits.find('.');
  const auto integer = digits.substr(0, point);
  // An empty integer part reads as zero: ".5" gives "zero point five". std::stoll throws on an
  // integer part it cannot parse or that overflows, and the exception reaches the caller.
  text += spellCardinal(integer.empty() ? 0 : std::stoll(std::string(integer)));
  if (point == std::string_view::npos) return text;
  text += " point";
  // Each character after the point is spelled as its own cardinal, so trailing zeros are said.
  for (char c : digits.substr(point + 1)) text += " " + spellCardinal(c - '0');
  return text;
}

std::string spellOrdinal(int64_t value) { return format(icu::URBNF_SPELLOUT, u"%spellout-ordinal", value); }
std::string spellYear(int64_t value) { return format(icu::URBNF_SPELLOUT, u"%spellout-numbering-year", value); }
// Uses the separate ORDINAL formatter.
std::string digitsOrdinal(int64_t value) { return format(icu::URBNF_ORDINAL, u"%digits-ordinal", value); }

std::string writtenCardinal(uint64_t value) {
  std::string digits = std::to_string(value);
  // Values below 10,000 stay ungrouped, so 9999 gives "9999".
  if (value < 10'000) return digits;
  std::string out;
  // The first group takes the leftover digits: 12345 has five digits, lead 2, giving "12,345";
  // 123456 has lead 3.
  const std::size_t lead = digits.size() % 3 == 0 ? 3 : digits.size() % 3;
  out += digits.substr(0, lead);
  for (std::size_t i = lead; i < digits.size(); i += 3) out += "," + digits.substr(i, 3);
  return out;
}

}  // namespace platform::textnormalizer
