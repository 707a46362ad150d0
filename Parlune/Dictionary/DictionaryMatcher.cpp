#include "Parlune/Dictionary/DictionaryMatcher.hpp"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <unordered_set>

#include "Sonalith/Shared/UnicodeText.hpp"

namespace parlune {
namespace {

bool isTrimmedPunctuation(UChar32 c) {
  switch (c) {
    case 0x002C: case 0x002E: case 0x003B: case 0x003A: case 0x0021: case 0x003F: case 0x0022:
    case 0x201C: case 0x201D: case 0x0028: case 0x0029: case 0x002D: case 0x2013: case 0x2014:
      return true;
    default:
      return false;
  }
}

std::string trimPunctuation(std::string_view piece) {
  const auto* p = reinterpret_cast<const uint8_t*>(piece.data());
  const int32_t n = static_cast<int32_t>(piece.size());
  int32_t start = 0;
  while (start < n) {
    int32_t i = start;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (!isTrimmedPunctuation(c)) break;
    start = i;
  }
  int32_t end = n;
  while (end > start) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(p, 0, i, c);
    if (!isTrimmedPunctuation(c)) break;
    end = i;
  }
  return std::string(piece.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
}

// Every ASCII character other than a letter or digit is escaped; the rest stands for itself.
std::string escapeLiteral(std::string_view word) {
  std::string out;
  out.reserve(word.size() * 2);
  for (char ch : word) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80 && !std::isalnum(c)) out += '\\';
    out += ch;
  }
  return out;
}

constexpr std::string_view kSeparator = "[\\s,.;:!?\\-\u2013\u2014]+";

icu::UnicodeString u16(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

}  // namespace

DictionaryMatcher::DictionaryMatcher() = default;

std::vector<std::string> DictionaryMatcher::words(std::string_view phrase) {
  std::vector<std::string> out;
  const auto* p = reinterpret_cast<const uint8_t*>(phrase.data());
  const int32_t n = static_cast<int32_t>(phrase.size());
  int32_t pieceStart = 0;
  auto flush = [&](int32_t end) {
    if (end > pieceStart) {
      std::string w = trimPunctuation(phrase.substr(static_cast<size_t>(pieceStart), static_cast<size_t>(end - pieceStart)));
      if (!w.empty()) out.push_back(std::move(w));
    }
  };
  for (int32_t i = 0; i < n;) {
    const int32_t at = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c >= 0 && u_isUWhiteSpace(c)) {
      flush(at);
      pieceStart = i;
    }
  }
  flush(n);
  return out;
}

std::string DictionaryMatcher::phraseKey(std::string_view phrase) {
  const std::vector<std::string> w = words(phrase);
  std::string joined;
  for (size_t i = 0; i < w.size(); ++i) {
    if (i) joined += ' ';
    joined += w[i];
  }
  return sonalith::lowercased(joined);
}

DictionaryMatcher::DictionaryMatcher(const std::vector<PersonalDictionaryEntry>& entries)
    : DictionaryMatcher([&] {
        std::vector<Rule> rules;
        rules.reserve(entries.size());
        for (const auto& e : entries) {
          Rule r;
          r.replacement = sonalith::trimWhitespace(e.term);
          r.phrases.reserve(e.alternatives.size() + 1);
          r.phrases.push_back(r.replacement);
          r.phrases.insert(r.phrases.end(), e.alternatives.begin(), e.alternatives.end());
          r.adaptsCapital = true;
          rules.push_back(std::move(r));
        }
        return rules;
      }()) {}

DictionaryMatcher::DictionaryMatcher(const std::vector<Rule>& rules) {
  std::unordered_set<std::string> seen;
  for (const Rule& rule : rules) {
    if (rule.replacement.empty()) continue;
    const long k = static_cast<long>(terms_.size());
    terms_.push_back(rule.replacement);
    adaptsCapital_.push_back(rule.adaptsCapital);
    for (const std::string& phrase : rule.phrases) {
      const std::vector<std::string> w = words(phrase);
      if (w.empty()) continue;
      std::string key;
      std::string source;
      for (size_t i = 0; i < w.size(); ++i) {
        if (i) {
          key += ' ';
          source += kSeparator;
        }
        key += w[i];
        source += escapeLiteral(w[i]);
      }
      if (!seen.insert(sonalith::lowercased(key)).second) continue;
      patterns_.push_back({k, std::move(source)});
    }
  }
  if (patterns_.empty()) return;

  std::vector<size_t> lengths;
  lengths.reserve(patterns_.size());
  std::vector<size_t> order(patterns_.size());
  for (size_t i = 0; i < patterns_.size(); ++i) {
    order[i] = i;
    lengths.push_back(sonalith::graphemeCount(patterns_[i].source));
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return lengths[a] > lengths[b]; });
  std::vector<Pattern> sorted;
  sorted.reserve(patterns_.size());
  for (size_t i : order) sorted.push_back(std::move(patterns_[i]));
  patterns_ = std::move(sorted);

  std::string expr = "(?<![\\p{L}\\p{N}])(?:";
  for (size_t i = 0; i < patterns_.size(); ++i) {
    if (i) expr += '|';
    expr += '(';
    expr += patterns_[i].source;
    expr += ')';
  }
  expr += ")(?![\\p{L}\\p{N}])";
  source_ = expr;

  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError;
  std::unique_ptr<icu::RegexPattern> compiled(
      icu::RegexPattern::compile(u16(expr), UREGEX_CASE_INSENSITIVE, parseError, status));
  if (U_SUCCESS(status) && compiled) regex_ = std::move(compiled);
}

std::string DictionaryMatcher::apply(std::string_view text) const {
  if (!regex_) return std::string(text);
  const icu::UnicodeString input = u16(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(regex_->matcher(input, status));
  if (U_FAILURE(status) || !m) return std::string(text);

  icu::UnicodeString out;
  int32_t cursor = 0;
  const int32_t groups = static_cast<int32_t>(patterns_.size());
  while (m->find(status) && U_SUCCESS(status)) {
    long index = -1;
    for (int32_t g = 1; g <= groups; ++g) {
      if (m->start(g, status) >= 0) {
        index = patterns_[static_cast<size_t>(g - 1)].entryIndex;
        break;
      }
    }
    if (index < 0) continue;
    const int32_t start = m->start(status);
    const int32_t end = m->end(status);
    out.append(input, cursor, start - cursor);

    std::string r = terms_[static_cast<size_t>(index)];
    if (adaptsCapital_[static_cast<size_t>(index)] && sonalith::lowercased(r) == r) {
      std::string matched;
      icu::UnicodeString(input, start, end - start).toUTF8String(matched);
      const std::vector<std::string> firstOfMatch = sonalith::graphemeClusters(matched);
      if (!firstOfMatch.empty() && sonalith::isUppercaseCharacter(firstOfMatch.front())) {
        const std::vector<std::string> chars = sonalith::graphemeClusters(r);
        if (!chars.empty()) r = sonalith::uppercased(chars.front()) + r.substr(chars.front().size());
      }
    }
    out.append(u16(r));
    cursor = end;
  }
  out.append(input, cursor, input.length() - cursor);
  std::string result;
  out.toUTF8String(result);
  return result;
}

}  // namespace parlune
