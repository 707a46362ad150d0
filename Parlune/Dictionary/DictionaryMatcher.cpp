/*
 * Replaces spoken variants of personal dictionary phrases in text with their canonical terms. Each
 * phrase is split into words, and those words are escaped and joined by a separator pattern that
 * accepts spacing and punctuation. Phrases that repeat an earlier one, ignoring case, are dropped,
 * and the rest are sorted longest first. They form both one whole alternation, compiled lazily,
 * and smaller parts grouped by the folded first characters of each phrase. apply walks the text,
 * and at each position that may start a word it tries only the parts whose key matches, keeps the
 * lowest pattern index found, and writes the replacement with an adapted capital letter.
 */
#include "Parlune/Dictionary/DictionaryMatcher.hpp"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/uniset.h>
#include <unicode/ustring.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cctype>
#include <unordered_set>

#include "Base/UnicodeText.hpp"

namespace parlune {
namespace {

// The fixed set of punctuation code points that words() strips from each whitespace-separated
// piece.
bool isTrimmedPunctuation(char32_t c) {
  switch (c) {
    case 0x002C: case 0x002E: case 0x003B: case 0x003A: case 0x0021: case 0x003F: case 0x0022:
    case 0x201C: case 0x201D: case 0x0028: case 0x0029: case 0x002D: case 0x2013: case 0x2014:
      return true;
    default:
      return false;
  }
}

std::string trimPunctuation(std::string_view piece) {
  return std::string(sonalith::trimScalars(piece, &isTrimmedPunctuation));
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

// Placed between the words of a phrase, so the phrase new york also matches new, york or new-york.
constexpr std::string_view kSeparator = "[\\s,.;:!?\\-\u2013\u2014]+";

// UTF-8 to the UTF-16 that ICU works in, with the size narrowed to int32_t.
icu::UnicodeString u16(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

// Case-insensitive matches compare full case foldings, so a phrase can match at a position
// only when the folded text there begins with its folded first characters.
constexpr int kKeyLength = 3;

// Folded code points of `s` from `start`, at most three.
int foldedPrefix(const icu::UnicodeString& s, int32_t start, UChar32 (&out)[kKeyLength]) {
  int n = 0;
  for (int32_t i = start; i < s.length() && n < kKeyLength;) {
    const UChar32 c = s.char32At(i);
    UChar src[2];
    int32_t srcLength = 0;
    U16_APPEND_UNSAFE(src, srcLength, c);
    UChar folded[8];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = u_strFoldCase(folded, 8, src, srcLength, U_FOLD_CASE_DEFAULT, &status);
    if (U_FAILURE(status)) return n;
    for (int32_t j = 0; j < length && n < kKeyLength;) {
      UChar32 f;
      U16_NEXT(folded, j, length, f);
      out[n++] = f;
    }
    i += U16_LENGTH(c);
  }
  return n;
}

// Packs up to three code points into 21 bits each. The +1 keeps an empty slot at zero, so a key of
// length 2 never equals one of length 3. Example: folded a, b gives 0x62 | 0x63 << 21.
uint64_t packKey(const UChar32 (&cps)[kKeyLength], int length) {
  uint64_t key = 0;
  for (int i = 0; i < length; ++i) key |= static_cast<uint64_t>(cps[i] + 1) << (21 * i);
  return key;
}

// The same letter-or-number test that the look-behind class applies, checked here by general
// category mask.
bool isLetterOrNumber(UChar32 c) { return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0; }

// Builds (?<!L)(?:(p0)|(p1)...)(?!L). Each source gets its own capture group, so group g
// identifies pattern g-1. The look-arounds stop a match from starting or ending inside a word, and
// because the alternation takes the first alternative that matches, the longest-first order
// favours longer phrases.
std::string alternation(const std::vector<std::string>& sources, std::string_view letterOrNumber) {
  std::string expr = "(?<!";
  expr += letterOrNumber;
  expr += ")(?:";
  for (size_t i = 0; i < sources.size(); ++i) {
    if (i) expr += '|';
    expr += '(';
    expr += sources[i];
    expr += ')';
  }
  expr += ")(?!";
  expr += letterOrNumber;
  expr += ')';
  return expr;
}

constexpr std::string_view kLetterOrNumber = "[\\p{L}\\p{N}]";

// Closing [\p{L}\p{N}] over case at every compile dominates building a large dictionary, so
// the parts carry the closed set once computed, spelled out and matched without the flag.
const std::string& closedLetterOrNumber() {
  // A function-local static, built once on first use. The closure over case drops multi-character
  // strings and the base set itself, leaving only the extra code points, which are appended inside
  // the class. (?-i:) keeps the case-insensitive flag off inside it. If ICU fails, only the base
  // class is used.
  static const std::string pattern = [] {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeSet base(u16(kLetterOrNumber), status);
    icu::UnicodeSet closed(base);
    closed.closeOver(USET_CASE_INSENSITIVE);
    closed.removeAllStrings();
    closed.removeAll(base);
    std::string extras;
    if (U_SUCCESS(status)) {
      icu::UnicodeString p;
      closed.toPattern(p, true);
      p.toUTF8String(extras);  // "[...]"
    } else {
      extras = "[]";
    }
    std::string set = "(?-i:[\\p{L}\\p{N}";
    if (extras.size() > 2) set += extras;
    set += "])";
    return set;
  }();
  return pattern;
}

// Compiles with case-insensitive matching. Any parse failure gives nullptr, and the error details
// are discarded.
std::unique_ptr<icu::RegexPattern> compile(const std::string& expr) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError;
  std::unique_ptr<icu::RegexPattern> compiled(
      icu::RegexPattern::compile(u16(expr), UREGEX_CASE_INSENSITIVE, parseError, status));
  if (U_FAILURE(status)) return nullptr;
  return compiled;
}

}  // namespace

// Has no patterns and a null index_, so both apply paths return the text unchanged.
DictionaryMatcher::DictionaryMatcher() = default;

// Splits at each Unicode whitespace code point and trims punctuation from each piece, dropping
// pieces that end up empty. Example: new   york gives new and york. Invalid UTF-8 yields c < 0 and
// never splits.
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

// Words joined by single spaces, then lowercased, so New   York and new york share one key.
std::string DictionaryMatcher::phraseKey(std::string_view phrase) {
  const std::vector<std::string> w = words(phrase);
  std::string joined;
  for (size_t i = 0; i < w.size(); ++i) {
    if (i) joined += ' ';
    joined += w[i];
  }
  return sonalith::lowercased(joined);
}

// Each entry becomes a rule whose replacement is the trimmed term. The term itself is tried first,
// then its alternatives, and the capital letter is always adapted.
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

// terms_ and adaptsCapital_ are parallel arrays indexed by k. A rule with an empty replacement
// adds nothing, not even its phrases.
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
      // The seen set spans every rule, so the first rule to use a phrase keeps it. If rule 0 and
      // rule 1 both list Kubectl or kubectl, only rule 0 matches it.
      if (!seen.insert(sonalith::lowercased(key)).second) continue;
      UChar32 prefix[kKeyLength];
      // The key comes from the first word alone, so a word shorter than three code points gives a
      // shorter key: ok go is keyed on o, k. apply tries key lengths 1 to 3 to meet such keys.
      const int prefixLength = foldedPrefix(u16(w.front()), 0, prefix);
      patterns_.push_back({k, std::move(source), packKey(prefix, prefixLength)});
    }
  }
  // With no usable phrase, index_ stays null and the matcher leaves text unchanged.
  if (patterns_.empty()) return;

  std::vector<size_t> lengths;
  lengths.reserve(patterns_.size());
  std::vector<size_t> order(patterns_.size());
  for (size_t i = 0; i < patterns_.size(); ++i) {
    order[i] = i;
    // Length is counted in graphemes of the escaped source, so backslashes and separators count
    // too.
    lengths.push_back(sonalith::graphemeCount(patterns_[i].source));
  }
  // Longest first; a stable sort keeps equal lengths in rule order, so a lower pattern index
  // always means the one preferred.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return lengths[a] > lengths[b]; });
  std::vector<Pattern> sorted;
  sorted.reserve(patterns_.size());
  for (size_t i : order) sorted.push_back(std::move(patterns_[i]));
  patterns_ = std::move(sorted);

  std::vector<std::string> sources;
  sources.reserve(patterns_.size());
  for (const Pattern& p : patterns_) sources.push_back(p.source);
  // The whole expression uses the plain class, because it is compiled only on demand in
  // applyScanningWholeExpression.
  source_ = alternation(sources, kLetterOrNumber);

  auto index = std::make_shared<Index>();
  std::vector<std::vector<size_t>> members;
  for (size_t i = 0; i < patterns_.size(); ++i) {
    // partOfKey maps each key to its part. Each part's pattern indices are added in ascending
    // order, so its alternation is also longest first.
    auto [it, added] = index->partOfKey.emplace(patterns_[i].key, members.size());
    if (added) members.emplace_back();
    members[it->second].push_back(i);
  }
  for (auto& group : members) {
    Part part;
    std::vector<std::string> partSources;
    for (size_t i : group) partSources.push_back(patterns_[i].source);
    auto compiled = compile(alternation(partSources, closedLetterOrNumber()));
    // One failed compile leaves index_ null, which turns the whole matcher into a no-op.
    if (!compiled) return;
    part.regex = std::move(compiled);
    part.pattern = std::move(group);
    index->parts.push_back(std::move(part));
  }
  index_ = std::move(index);
}

std::string DictionaryMatcher::replacement(long index, const icu::UnicodeString& input, int32_t start,
                                           int32_t end) const {
  std::string r = terms_[static_cast<size_t>(index)];
  // Adapts only an all-lowercase term. When the matched text starts with an uppercase grapheme,
  // the term's first grapheme is uppercased: kubectl matched as Kubectl at a sentence start
  // becomes Kubectl, while a term such as iPhone stays as written.
  if (adaptsCapital_[static_cast<size_t>(index)] && sonalith::lowercased(r) == r) {
    std::string matched;
    icu::UnicodeString(input, start, end - start).toUTF8String(matched);
    const std::vector<std::string> firstOfMatch = sonalith::graphemeClusters(matched);
    if (!firstOfMatch.empty() && sonalith::isUppercaseCharacter(firstOfMatch.front())) {
      const std::vector<std::string> chars = sonalith::graphemeClusters(r);
      if (!chars.empty()) r = sonalith::uppercased(chars.front()) + r.substr(chars.front().size());
    }
  }
  return r;
}

std::string DictionaryMatcher::applyScanningWholeExpression(std::string_view text) const {
  if (!index_) return std::string(text);
  // call_once compiles the single expression once, even across threads. A failed compile stays
  // null, and every call then returns the text unchanged.
  std::call_once(index_->wholeOnce, [&] { index_->whole = compile(source_); });
  if (!index_->whole) return std::string(text);
  const icu::UnicodeString input = u16(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(index_->whole->matcher(input, status));
  if (U_FAILURE(status) || !m) return std::string(text);
  icu::UnicodeString out;
  int32_t cursor = 0;
  const int32_t groups = static_cast<int32_t>(patterns_.size());
  while (m->find(status) && U_SUCCESS(status)) {
    long index = -1;
    // The first participating group tells which pattern matched, because each alternative has
    // exactly one group.
    for (int32_t g = 1; g <= groups; ++g) {
      if (m->start(g, status) >= 0) {
        index = patterns_[static_cast<size_t>(g - 1)].entryIndex;
        break;
      }
    }
    // An unidentified match is left in place, since cursor does not move.
    if (index < 0) continue;
    const int32_t start = m->start(status);
    const int32_t end = m->end(status);
    out.append(input, cursor, start - cursor);
    out.append(u16(replacement(index, input, start, end)));
    cursor = end;
  }
  out.append(input, cursor, input.length() - cursor);
  std::string result;
  out.toUTF8String(result);
  return result;
}

std::string DictionaryMatcher::apply(std::string_view text) const {
  if (!index_) return std::string(text);
  const icu::UnicodeString input = u16(text);
  const int32_t length = input.length();
  // Matchers are created per call and per part only when first needed, so const calls share no
  // matcher state.
  std::vector<std::unique_ptr<icu::RegexMatcher>> matchers(index_->parts.size());

  icu::UnicodeString out;
  int32_t cursor = 0;
  int32_t p = 0;
  // The code point before p, with U_SENTINEL standing for the start of the text.
  UChar32 previous = U_SENTINEL;
  while (p < length) {
    const UChar32 c = input.char32At(p);
    const int32_t next = p + U16_LENGTH(c);
    // The look-behind fails after a letter or number: no match can start here.
    const bool mayStart = previous == U_SENTINEL || !isLetterOrNumber(previous);
    previous = c;
    if (!mayStart) {
      p = next;
      continue;
    }
    UChar32 prefix[kKeyLength];
    // Reads across spaces; that is harmless because the loop below also tries the shorter key
    // lengths.
    const int prefixLength = foldedPrefix(input, p, prefix);
    size_t best = SIZE_MAX;
    int32_t start = 0, end = 0;
    for (int keyLength = 1; keyLength <= prefixLength; ++keyLength) {
      const auto it = index_->partOfKey.find(packKey(prefix, keyLength));
      if (it == index_->partOfKey.end()) continue;
      const Part& part = index_->parts[it->second];
      auto& m = matchers[it->second];
      UErrorCode status = U_ZERO_ERROR;
      if (!m) {
        // Creating any matcher failing abandons the whole call and returns the original text.
        m.reset(part.regex->matcher(input, status));
        if (U_FAILURE(status) || !m) return std::string(text);
      }
      // The region starts at p. Transparent bounds let the look-behind see text before p, and
      // non-anchoring bounds keep the region's end from counting as a word boundary.
      m->region(p, length, status);
      m->useTransparentBounds(true);
      m->useAnchoringBounds(false);
      if (!m->lookingAt(status) || U_FAILURE(status)) continue;
      const int32_t groups = static_cast<int32_t>(part.pattern.size());
      for (int32_t g = 1; g <= groups; ++g) {
        if (m->start(g, status) >= 0) {
          // Across parts, the lowest pattern index wins, which is the longest phrase, or the
          // earlier rule when lengths tie.
          if (part.pattern[static_cast<size_t>(g - 1)] < best) {
            best = part.pattern[static_cast<size_t>(g - 1)];
            start = m->start(status);
            end = m->end(status);
          }
          break;
        }
      }
    }
    // With no match, or an empty one, the walk moves on by one code point, so it can never loop in
    // place.
    if (best == SIZE_MAX || end <= p) {
      p = next;
      continue;
    }
    out.append(input, cursor, start - cursor);
    out.append(u16(replacement(patterns_[best].entryIndex, input, start, end)));
    cursor = end;
    p = end;
    // char32At returns the whole code point even when end-1 is a trailing surrogate, so the next
    // look-behind check sees the match's last character.
    previous = input.char32At(end - 1);
  }
  out.append(input, cursor, length - cursor);
  std::string result;
  out.toUTF8String(result);
  return result;
}

}  // namespace parlune
