/*
 * Finds which dictionary terms a text probably mentions. The constructor keeps one candidate per
 * term that has a capital or a digit, with its folded words, joined letters and, for longer terms,
 * a phonetic key. terms() splits the text into folded words and skips candidates whose
 * alternatives occur there. It scores exact word runs 0 and compares the rest with windows of one
 * to four words by phonetic key and edit distance, then returns up to kMaxTerms terms, best score
 * first.
 */
#include "Parlune/Dictionary/VocabularyMatcher.hpp"

#include <algorithm>
#include <functional>
#include <unordered_set>

#include <unicode/utf8.h>

#include "Parlune/Dictionary/PhoneticKey.hpp"
#include "Base/UnicodeText.hpp"

namespace parlune {
namespace {

using Char = VocabularyMatcher::Char;
using Chars = VocabularyMatcher::Chars;

// Graphemes of one scalar become that scalar; longer ones a hash with the top bit set.
Chars charsOf(std::string_view s) {
  Chars out;
  // In pure ASCII each byte is one character; '\r' is excluded because "\r\n" is a single
  // grapheme.
  bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != '\r'; });
  if (ascii) {
    out.assign(s.begin(), s.end());
    return out;
  }
  for (const std::string& g : sonalith::graphemeClusters(s)) {
    const auto* p = reinterpret_cast<const uint8_t*>(g.data());
    int32_t i = 0;
    UChar32 c;
    U8_NEXT(p, i, static_cast<int32_t>(g.size()), c);
    // A cluster of one valid scalar keeps it. Combining sequences and invalid bytes (c < 0) get a
    // hash with the top bit set, which no scalar value reaches.
    if (static_cast<size_t>(i) == g.size() && c >= 0) {
      out.push_back(static_cast<Char>(c));
    } else {
      out.push_back((Char{1} << 63) | std::hash<std::string>{}(g));
    }
  }
  return out;
}

// Edit distance with unit-cost insert, delete and substitute over two rolling rows: "ktrn" to
// "ktrin" is 1.
long distance(const Chars& a, const Chars& b) {
  if (a.empty()) return static_cast<long>(b.size());
  if (b.empty()) return static_cast<long>(a.size());
  std::vector<long> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = static_cast<long>(j);
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = static_cast<long>(i);
    for (size_t j = 1; j <= b.size(); ++j) {
      const long sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

bool containsRun(const std::vector<std::string>& haystack, const std::vector<std::string>& needle) {
  if (needle.empty() || needle.size() > haystack.size()) return false;
  // Matches a contiguous run of whole words; an empty needle never matches.
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

std::string joined(const std::vector<std::string>& w, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < w.size(); ++i) {
    if (i) out += sep;
    out += w[i];
  }
  return out;
}

}  // namespace

std::vector<std::string> VocabularyMatcher::words(std::string_view text) {
  std::string folded = sonalith::foldCaseAndDiacritics(text);
  std::string cleaned;
  cleaned.reserve(folded.size());
  for (size_t i = 0; i < folded.size(); ++i) {
    if (folded[i] == '\'') continue;
    // U+2019 is three UTF-8 bytes: skip two here and the loop's increment skips the third, so
    // "O’Brien" folds to "obrien".
    if (folded.compare(i, 3, "\u2019") == 0) {
      i += 2;
      continue;
    }
    cleaned += folded[i];
  }
  std::vector<std::string> out;
  std::string current;
  for (std::string& g : sonalith::graphemeClusters(cleaned)) {
    if (sonalith::isWordCharacter(g)) {
      current += g;
    } else if (!current.empty()) {
      out.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

long VocabularyMatcher::levenshtein(std::string_view a, std::string_view b) { return distance(charsOf(a), charsOf(b)); }

VocabularyMatcher::VocabularyMatcher(const std::vector<PersonalDictionaryEntry>& entries) {
  std::unordered_set<std::string> seen;
  for (const auto& entry : entries) {
    const std::string t = sonalith::trimWhitespace(entry.term);
    std::vector<std::string> w = words(t);
    if (w.empty()) continue;
    // Terms holding brackets, semicolons or line breaks are left out.
    if (t.find_first_of("[];\n") != std::string::npos) continue;
    // Terms are de-duplicated by folded words, so the first of "Kathryn" and "KATHRYN" wins.
    if (!seen.insert(joined(w, " ")).second) continue;

    Candidate c;
    for (const std::string& alt : entry.alternatives) {
      std::vector<std::string> aw = words(alt);
      // An alternative equal to the term's own words is dropped, or it would suppress the term
      // whenever it appears.
      if (aw.empty() || aw == w) continue;
      c.alternatives.push_back(std::move(aw));
    }
    c.letters = joined(w, "");
    // Only terms with some upper-case letter or digit become candidates.
    if (sonalith::lowercased(t) == t && !sonalith::containsNumeric(t)) continue;
    c.letterChars = charsOf(c.letters);
    std::string key = PhoneticKey::of(c.letters);
    // Shorter terms get no key and match only exactly: "Kathryn" (7 letters, key "ktrn") matches
    // fuzzily, while "Bob" (key "p") does not.
    if (c.letterChars.size() >= 4 && key.size() >= 2) c.key = std::move(key);
    c.term = t;
    c.wordCount = w.size();
    c.words = std::move(w);
    candidates_.push_back(std::move(c));
  }
}

std::vector<VocabularyMatcher::Window> VocabularyMatcher::windows(const std::vector<std::string>& words) {
  std::vector<Window> out;
  out.reserve(words.size() * 4);
  for (size_t s = 0; s < words.size(); ++s) {
    std::string letters;
    // Each start gives windows of one to four joined words: [a, b, c] gives a, ab, abc, b, bc, c.
    for (size_t n = 1; n <= 4 && s + n <= words.size(); ++n) {
      letters += words[s + n - 1];
      out.push_back({charsOf(letters), PhoneticKey::of(letters), n});
    }
  }
  return out;
}

std::optional<double> VocabularyMatcher::closest(const Candidate& c, const std::string& key,
                                                 const std::vector<Window>& windows) {
  const long keyLength = static_cast<long>(key.size());
  // Tolerance on the key: length up to 4 allows 0 differences, 5 to 7 allow 1, more allow 2.
  const long tolerance = keyLength > 7 ? 2 : keyLength >= 5 ? 1 : 0;
  const Chars keyChars(key.begin(), key.end());
  const double length = static_cast<double>(c.letterChars.size());
  std::optional<double> best;
  for (const Window& v : windows) {
    if (v.wordCount > c.wordCount + 2) continue;
    const double ratio = static_cast<double>(v.letters.size()) / length;
    // The letter counts must be within 0.7 to 1.5 times the candidate's.
    if (ratio < 0.7 || ratio > 1.5) continue;
    const long f = distance(keyChars, Chars(v.key.begin(), v.key.end()));
    if (f > tolerance) continue;
    const double d = static_cast<double>(distance(c.letterChars, v.letters)) /
                     static_cast<double>(std::max(c.letterChars.size(), v.letters.size()));
    // Keys are at least 2 long, so the stricter 0.4 applies only to 2-letter keys.
    if (d > (keyLength <= 2 ? 0.4 : 0.5)) continue;
    // The added 0.1 keeps fuzzy matches behind exact ones. "Kathryn" against "catherine": ratio
    // 9/7, equal keys "ktrn", distance 4 of 9 letters gives about 0.444 and a score of about
    // 0.544.
    const double score = d + static_cast<double>(f) / static_cast<double>(keyLength) + 0.1;
    if (!best || score < *best) best = score;
  }
  return best;
}

std::vector<std::string> VocabularyMatcher::terms(std::string_view text) const {
  if (candidates_.empty()) return {};
  const std::vector<std::string> w = words(text);
  if (w.empty()) return {};
  std::vector<Window> wins;
  bool windowsBuilt = false;

  std::vector<std::pair<double, size_t>> scored;
  for (size_t i = 0; i < candidates_.size(); ++i) {
    const Candidate& c = candidates_[i];
    // An alternative found in the text excludes the candidate even if the term itself also
    // appears.
    if (std::any_of(c.alternatives.begin(), c.alternatives.end(), [&](const auto& a) { return containsRun(w, a); })) {
      continue;
    }
    if (containsRun(w, c.words)) {
      scored.emplace_back(0.0, i);
    } else if (c.key) {
      // Windows are built once, and only if some candidate needs the fuzzy comparison.
      if (!windowsBuilt) {
        wins = windows(w);
        windowsBuilt = true;
      }
      if (auto s = closest(c, *c.key, wins)) scored.emplace_back(*s, i);
    }
  }
  // The stable sort keeps entry order among equal scores, such as several exact matches.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (size_t k = 0; k < scored.size() && k < kMaxTerms; ++k) out.push_back(candidates_[scored[k].second].term);
  return out;
}

}  // namespace parlune
