// The text utilities every rescoring pass shares.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_map>

#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/RescorerPrepared.hpp"
#include "Base/StringUtils.hpp"
#include "Base/UnicodeText.hpp"

namespace sonalith {
namespace {

// The prefix that marks a word start in token text; isWordBoundary also accepts a plain leading
// space.
constexpr std::string_view kBoundaryMark = "\u2581";

// Tests the ICU general-category mask of one scalar.
bool inCategories(char32_t c, uint32_t mask) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & mask) != 0; }

// Writes one to four bytes; c must be a valid scalar value.
void appendScalar(std::string& out, char32_t c) {
  char buffer[4];
  int32_t length = 0;
  U8_APPEND_UNSAFE(buffer, length, static_cast<UChar32>(c));
  out.append(buffer, static_cast<size_t>(length));
}

// Characters made of one scalar are their own code; longer ones are numbered as they are met.
uint32_t codeOf(const std::string& nfcCharacter) {
  // Codes for multi-scalar characters start at 0x110000, above every scalar value, so they never
  // collide with single-scalar codes. The table is process-wide and locked. A string keeps its
  // first code: for example, the first new cluster gets 0x110000 and the next 0x110001.
  const std::u32string s = scalars(nfcCharacter);
  if (s.size() == 1) return static_cast<uint32_t>(s.front());
  static std::mutex mutex;
  static std::unordered_map<std::string, uint32_t> codes;
  std::lock_guard lock(mutex);
  const auto [it, inserted] = codes.try_emplace(nfcCharacter, 0x110000u + static_cast<uint32_t>(codes.size()));
  return it->second;
}

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Characters as single-scalar strings, for the fixed sets below.
using CharacterSet = std::unordered_set<std::string>;
CharacterSet characterSet(std::u32string_view members) {
  CharacterSet set;
  for (char32_t c : members) {
    std::string s;
    appendScalar(s, c);
    set.insert(s);
  }
  return set;
}

// These wrapper and punctuation sets are trimmed off the ends of placed words in
// alignBaseWordsToUTF8Ranges.
const CharacterSet& leadingQuotationWrappers() {
  static const CharacterSet set = characterSet(U"\u0022\u201C\u00AB\u2039\u300C\u300E");
  return set;
}
const CharacterSet& trailingQuotationWrappers() {
  static const CharacterSet set = characterSet(U"\u0022\u201D\u00BB\u203A\u300D\u300F");
  return set;
}
const CharacterSet& trailingSentencePunctuation() {
  static const CharacterSet set = characterSet(U"\u002E\u002C\u003B\u2026\u3002\u3001\uFF1B");
  return set;
}
const CharacterSet& technicalPunctuation() {
  // Marks accepted at the edge of a placed word.
  static const CharacterSet set = characterSet(U"#.@%&*/\\_-`'\u2019^");
  return set;
}

// Accepts a word character, technical punctuation, or a cluster made only of math and currency
// symbols plus combining marks with at least one symbol. For example, "$" and "+" pass, while "!"
// and a cluster of marks alone fail.
bool isSafeBoundary(const std::string& character) {
  if (character.empty()) return false;
  if (isWordCharacter(character) || technicalPunctuation().contains(character)) return true;
  bool sawNonMark = false;
  for (char32_t c : scalars(character)) {
    if (inCategories(c, U_GC_M_MASK)) continue;
    if (!inCategories(c, U_GC_SM_MASK | U_GC_SC_MASK)) return false;
    sawNonMark = true;
  }
  return sawNonMark;
}

// Accepts a single scalar with the Lowercase property, or a cluster that lowercasing leaves
// unchanged but uppercasing changes.
bool isLowercaseCharacter(const std::string& character) {
  const std::u32string s = scalars(character);
  if (s.size() == 1 && u_hasBinaryProperty(static_cast<UChar32>(s.front()), UCHAR_LOWERCASE)) return true;
  return lowercased(character) == character && uppercased(character) != character;
}

// The text's characters with their byte offsets; offsets.back() is the text's length.
struct Characters {
  std::vector<std::string> list;
  std::vector<size_t> offsets;
  // Index of the character starting at each byte offset, -1 inside a character.
  std::vector<int64_t> indexAt;

  // indexAt has text.size()+1 entries, so the end offset maps to list.size(). Bytes inside a
  // multi-byte character stay -1. For example, "aé" with a two-byte é gives offsets 0,1,3 and
  // indexAt [0,1,-1,2].
  explicit Characters(std::string_view text) : list(graphemeClusters(text)), indexAt(text.size() + 1, -1) {
    size_t offset = 0;
    for (size_t i = 0; i < list.size(); ++i) {
      indexAt[offset] = static_cast<int64_t>(i);
      offsets.push_back(offset);
      offset += list[i].size();
    }
    offsets.push_back(offset);
    indexAt[offset] = static_cast<int64_t>(list.size());
  }
  // Offsets past the end are never boundaries.
  bool isBoundary(size_t byte) const { return byte < indexAt.size() && indexAt[byte] >= 0; }
};

// Depth-first placement of the words as literal substrings, each after nothing but
// non-letters; counts are capped at two (unique or not) and memoized on (word, cursor), so runs
// of punctuation-only words cost no more than one pass over the choices.
class WordPlacement {
 public:
  // wordCharactersBefore_[i] counts the word characters among the first i characters, so the
  // letters between two boundary offsets are one subtraction.
  WordPlacement(std::string_view text, const std::vector<std::string>& words)
      : text_(text), words_(words), characters_(text) {
    wordCharactersBefore_.push_back(0);
    for (const auto& c : characters_.list) {
      wordCharactersBefore_.push_back(wordCharactersBefore_.back() + (isWordCharacter(c) ? 1 : 0));
    }
  }

  // The one complete placement, as byte ranges, or nothing when there is none or more than one.
  std::optional<std::vector<VocabularyRescorer::Range>> unique() {
    // count() stops at two, so only exactly one placement goes on. The walk then takes, for each
    // word, the first occurrence from which the rest can still complete; with a total of one, that
    // is the placement.
    if (count(0, 0) != 1) return std::nullopt;
    std::vector<VocabularyRescorer::Range> placed;
    size_t cursor = 0;
    for (size_t i = 0; i < words_.size(); ++i) {
      bool found = false;
      forEachOccurrence(i, cursor, [&](size_t start, size_t end) {
        if (count(i + 1, end) == 0) return true;
        placed.push_back({static_cast<int64_t>(start), static_cast<int64_t>(end)});
        cursor = end;
        found = true;
        return false;
      });
      if (!found) return std::nullopt;
    }
    return placed;
  }

  const Characters& characters() const { return characters_; }

 private:
  // Both offsets must be character boundaries, since indexAt is -1 inside a character.
  int64_t wordCharactersBetween(size_t fromByte, size_t toByte) const {
    return wordCharactersBefore_[static_cast<size_t>(characters_.indexAt[toByte])] -
           wordCharactersBefore_[static_cast<size_t>(characters_.indexAt[fromByte])];
  }

  // Calls `visit(start, end)` for each acceptable occurrence of word i at or after the cursor,
  // in order, while it returns true.
  template <typename Visit>
  void forEachOccurrence(size_t i, size_t cursor, Visit visit) const {
    const std::string& word = words_[i];
    size_t from = cursor;
    while (from <= text_.size()) {
      // Matches are found by byte search. A match starting inside a character is skipped, only a
      // match ending on a boundary is visited, and the next search starts at the following
      // character.
      const size_t start = text_.find(word, from);
      if (start == std::string_view::npos) return;
      const size_t end = start + word.size();
      if (!characters_.isBoundary(start)) {
        from = start + 1;
        continue;
      }
      // A letter before this occurrence stands before every later one as well.
      if (wordCharactersBetween(cursor, start) != 0) return;
      if (characters_.isBoundary(end) && !visit(start, end)) return;
      const auto next = static_cast<size_t>(characters_.indexAt[start]) + 1;
      if (next >= characters_.offsets.size()) return;
      from = characters_.offsets[next];
    }
  }

  int count(size_t i, size_t cursor) {
    // All words are placed, and the placement counts only if no word character follows the last
    // one. For example, ["hello"] in "hello world" gives 0.
    if (i == words_.size()) return wordCharactersBetween(cursor, text_.size()) == 0 ? 1 : 0;
    const uint64_t key = (static_cast<uint64_t>(i) << 32) | static_cast<uint64_t>(cursor);
    if (const auto it = memo_.find(key); it != memo_.end()) return it->second;
    int total = 0;
    forEachOccurrence(i, cursor, [&](size_t, size_t end) {
      // Two is enough to tell unique from ambiguous. For example, ["ok", "."] in "ok . ." finds
      // "." at bytes 3 and 5, both complete, so the total is 2 and nothing is placed.
      total = std::min(2, total + count(i + 1, end));
      return total < 2;
    });
    memo_[key] = total;
    return total;
  }

  std::string_view text_;
  const std::vector<std::string>& words_;
  Characters characters_;
  std::vector<int64_t> wordCharactersBefore_;
  std::unordered_map<uint64_t, int> memo_;
};

// "'s" or "’s" ending characters [from, to) after a word or a term's own mark ("c++'s"), or nothing.
std::string possessiveEnding(const std::vector<std::string>& characters, size_t from, size_t to) {
  // Needs at least three characters in [from, to): an owner, the apostrophe and the s. For
  // example, "c++'s" gives "'s".
  if (to < from + 3) return {};
  const std::string& mark = characters[to - 2];
  const std::string& s = characters[to - 1];
  if ((mark != "'" && mark != "\u2019") || (s != "s" && s != "S")) return {};
  const std::string& before = characters[to - 3];
  // Not after another apostrophe, a closing quote or a space: only a word or a term's mark owns it.
  if (before == "'" || before == "\u2019" || trailingQuotationWrappers().contains(before) ||
      before.find_first_of(" \t\r\n") != std::string::npos)
    return {};
  return mark + s;
}

}  // namespace

bool isWordBoundary(std::string_view tokenText) {
  return tokenText.starts_with(kBoundaryMark) || tokenText.starts_with(' ');
}

std::string_view stripWordBoundaryPrefix(std::string_view tokenText) {
  if (tokenText.starts_with(kBoundaryMark)) return tokenText.substr(kBoundaryMark.size());
  if (tokenText.starts_with(' ')) return tokenText.substr(1);
  return tokenText;
}

// For lower-cased ASCII without CR, each byte is its own character, so bytes become codes
// directly. Otherwise each cluster is coded after NFC, so a precomposed é and an e with a
// combining accent share a code.
SimilarityText similarityText(std::string_view text) {
  SimilarityText out;
  const std::string lower = lowercased(text);
  if (isAscii(lower) && lower.find('\r') == std::string::npos) {
    out.units.assign(lower.begin(), lower.end());
    return out;
  }
  for (const auto& character : graphemeClusters(lower)) {
    out.units.push_back(isAscii(character) && character.size() == 1 ? static_cast<uint32_t>(character[0])
                                                                    : codeOf(nfc(character)));
  }
  return out;
}

// Outside the ASCII case, the whole joined text is segmented again, since b may begin with a mark
// that merges into a's last character.
SimilarityText concatenated(const SimilarityText& a, const SimilarityText& b, std::string_view joined) {
  if (a.units.empty()) return b;
  if (b.units.empty()) return a;
  // Two ASCII characters other than CR LF never merge into one.
  if (a.units.back() < 0x80 && b.units.front() < 0x80 && !(a.units.back() == '\r' && b.units.front() == '\n')) {
    SimilarityText out = a;
    out.units.insert(out.units.end(), b.units.begin(), b.units.end());
    return out;
  }
  return similarityText(joined);
}

// One minus the edit distance over the longer length. For example, "kubernetis" against
// "kubernetes" has distance 1 over 10, giving 0.9; two empty texts give 1.
float similarity(const SimilarityText& a, const SimilarityText& b) {
  const size_t n = std::max(a.units.size(), b.units.size());
  if (n == 0) return 1.0f;
  const int d = StringUtils::levenshteinDistance(a.units, b.units);
  return 1.0f - static_cast<float>(d) / static_cast<float>(n);
}

// A boundary token starts a new word, and so does any kept token when no word is open. Empty,
// blank and pad tokens are skipped but break contiguity, so tokens ku(0), ber(1), a blank(2),
// netes(3) form one word with no token range. A word runs from its first token's start to its last
// token's end, and one that trims to nothing is dropped.
std::vector<VocabularyRescorer::WordTiming> VocabularyRescorer::buildWordTimings(
    const std::vector<TokenTiming>& tokenTimings) {
  std::vector<WordTiming> words;
  std::string text;
  double start = 0, end = 0;
  int64_t first = 0, last = 0, lastKept = -1;
  bool contiguous = true;
  auto emit = [&] {
    const std::string trimmed(trimScalars(text, isSpaceOrTab));
    if (trimmed.empty()) return;
    WordTiming w{trimmed, start, end, std::nullopt};
    if (contiguous) w.tokenRange = Range{first, last + 1};
    words.push_back(std::move(w));
  };
  auto begin = [&](std::string_view piece, int64_t index, double at) {
    text = std::string(piece);
    start = at;
    first = index;
    contiguous = true;
  };
  for (size_t k = 0; k < tokenTimings.size(); ++k) {
    const auto& token = tokenTimings[k];
    const auto index = static_cast<int64_t>(k);
    if (token.token.empty() || token.token == "<blank>" || token.token == "<pad>") continue;
    if (isWordBoundary(token.token)) {
      if (!text.empty()) emit();
      begin(stripWordBoundaryPrefix(token.token), index, token.startTime);
    } else if (text.empty()) {
      begin(token.token, index, token.startTime);
    } else {
      text += token.token;
      if (lastKept >= 0 && index - lastKept > 1) contiguous = false;
    }
    end = token.endTime;
    last = index;
    lastKept = index;
  }
  if (!text.empty()) emit();
  return words;
}

// Keeps letters, marks, numbers, apostrophes and hyphens of the lower-cased text. Spaces, tabs and
// newlines collapse to one space, and everything else is dropped without a space: "Hello, World!"
// becomes "hello world" and "AT&T" becomes "att".
std::string VocabularyRescorer::normalizeForSimilarity(std::string_view text) {
  std::string out;
  for (char32_t c : scalars(lowercased(text))) {
    if (inCategories(c, U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK) || c == U'\'' || c == U'-') {
      appendScalar(out, c);
    } else if (c == U' ' || c == U'\t' || c == U'\n') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    }
  }
  return trimWhitespace(out);
}

float VocabularyRescorer::stringSimilarity(std::string_view a, std::string_view b) {
  const std::string la = lowercased(a), lb = lowercased(b);
  // The distance is divided by the larger grapheme count; two empty strings give 1.
  const size_t n = std::max(graphemeCount(la), graphemeCount(lb));
  if (n == 0) return 1.0f;
  return 1.0f - static_cast<float>(StringUtils::levenshteinDistance(la, lb)) / static_cast<float>(n);
}

// The canonical form comes first and then the aliases, dropping forms that normalize to empty or
// to an earlier form. For example, alias "kubernetes" of "Kubernetes" adds nothing. The word count
// is the number of space-separated runs.
std::vector<VocabularyRescorer::NormalizedForm> VocabularyRescorer::normalizedForms(
    std::string_view canonicalTerm, const std::vector<std::string>& aliases) {
  std::vector<NormalizedForm> forms;
  std::unordered_set<std::string> seen;
  auto add = [&](std::string_view text, std::optional<std::string> alias) {
    std::string normalized = normalizeForSimilarity(text);
    if (normalized.empty() || !seen.insert(normalized).second) return;
    int64_t words = 0;
    bool inWord = false;
    for (char c : normalized) {
      if (c == ' ') {
        inWord = false;
      } else if (!inWord) {
        inWord = true;
        ++words;
      }
    }
    forms.push_back({std::move(normalized), words, std::move(alias)});
  };
  add(canonicalTerm, std::nullopt);
  for (const auto& alias : aliases) add(alias, alias);
  return forms;
}

std::vector<VocabularyRescorer::NormalizedForm> VocabularyRescorer::buildNormalizedForms(
    const CustomVocabularyTerm& term) const {
  std::vector<std::string> aliases;
  // Gathers aliases from every term with the same lower-cased text. A term present in the
  // vocabulary meets its own aliases here and again below, and normalizedForms drops the repeats.
  for (const auto& other : vocabulary_.terms) {
    if (other.textLowercased() == term.textLowercased() && other.aliases()) {
      aliases.insert(aliases.end(), other.aliases()->begin(), other.aliases()->end());
    }
  }
  if (term.aliases()) aliases.insert(aliases.end(), term.aliases()->begin(), term.aliases()->end());
  return normalizedForms(term.text(), aliases);
}

std::unordered_set<std::string> VocabularyRescorer::buildVocabularyNormalizedSet() const {
  std::unordered_set<std::string> set;
  for (const auto& term : vocabulary_.terms) {
    set.insert(normalizeForSimilarity(term.text()));
    if (term.aliases()) {
      for (const auto& alias : *term.aliases()) set.insert(normalizeForSimilarity(alias));
    }
  }
  // An empty form is removed, so a term that normalizes to nothing never matches.
  set.erase(std::string());
  return set;
}

std::string VocabularyRescorer::preserveCapitalization(std::string_view original, std::string_view replacement) {
  if (original.empty() || replacement.empty()) return std::string(replacement);
  const auto originalCharacters = graphemeClusters(original);
  auto replacementCharacters = graphemeClusters(replacement);
  // Only the first character changes, and only when the original starts uppercase and the
  // replacement starts lowercase. For example, "Kubernetis" with "kubernetes" gives "Kubernetes";
  // a replacement starting uppercase or with a non-letter is unchanged.
  if (!isUppercaseCharacter(originalCharacters.front()) || !isLowercaseCharacter(replacementCharacters.front())) {
    return std::string(replacement);
  }
  std::string out = uppercased(replacementCharacters.front());
  out.append(replacement.substr(replacementCharacters.front().size()));
  return out;
}

std::vector<std::optional<VocabularyRescorer::Range>> VocabularyRescorer::alignBaseWordsToUTF8Ranges(
    std::string_view baseText, const std::vector<std::string>& baseWords) {
  using Entries = std::vector<std::optional<Range>>;
  // The result has one entry per word. Any empty word or a placement that is not unique leaves
  // every entry absent.
  if (baseWords.empty()) return {};
  const Entries absent(baseWords.size());
  if (std::any_of(baseWords.begin(), baseWords.end(), [](const std::string& w) { return w.empty(); })) return absent;
  WordPlacement placement(baseText, baseWords);
  const auto placed = placement.unique();
  if (!placed) return absent;
  const Characters& characters = placement.characters();
  Entries entries;
  for (const Range& range : *placed) {
    auto first = static_cast<size_t>(characters.indexAt[static_cast<size_t>(range.lower)]);
    auto end = static_cast<size_t>(characters.indexAt[static_cast<size_t>(range.upper)]);
    while (first < end && leadingQuotationWrappers().contains(characters.list[first])) ++first;
    while (end > first && (trailingQuotationWrappers().contains(characters.list[end - 1]) ||
                           trailingSentencePunctuation().contains(characters.list[end - 1]))) {
      --end;
    }
    if (first >= end || !isSafeBoundary(characters.list[first]) || !isSafeBoundary(characters.list[end - 1])) {
      entries.emplace_back();
      continue;
    }
    entries.push_back(
        Range{static_cast<int64_t>(characters.offsets[first]), static_cast<int64_t>(characters.offsets[end])});
  }
  return entries;
}

// The range must lie within the text and start and end on character boundaries.
std::optional<std::string> VocabularyRescorer::substring(std::string_view text, Range utf8Range) {
  if (utf8Range.lower < 0 || utf8Range.upper < utf8Range.lower ||
      utf8Range.upper > static_cast<int64_t>(text.size())) {
    return std::nullopt;
  }
  const Characters characters(text);
  if (!characters.isBoundary(static_cast<size_t>(utf8Range.lower)) ||
      !characters.isBoundary(static_cast<size_t>(utf8Range.upper))) {
    return std::nullopt;
  }
  return std::string(text.substr(static_cast<size_t>(utf8Range.lower),
                                 static_cast<size_t>(utf8Range.upper - utf8Range.lower)));
}

std::string VocabularyRescorer::wrapInSpanPunctuation(std::string_view term,
                                                      const std::vector<std::string>& spanWords) {
  if (spanWords.empty()) return std::string(term);
  const auto firstCharacters = graphemeClusters(spanWords.front());
  size_t leading = 0;
  std::string prefix;
  while (leading < firstCharacters.size() && !isWordCharacter(firstCharacters[leading])) {
    prefix += firstCharacters[leading++];
  }
  // A one-word span's trailing run starts after its leading one.
  const auto lastCharacters = spanWords.size() == 1 ? firstCharacters : graphemeClusters(spanWords.back());
  // For one word, the trailing run cannot reach into the leading run, so "..." yields its marks
  // once.
  const size_t floor = spanWords.size() == 1 ? leading : 0;
  size_t trailing = lastCharacters.size();
  while (trailing > floor && !isWordCharacter(lastCharacters[trailing - 1])) --trailing;
  std::string suffix;
  for (size_t i = trailing; i < lastCharacters.size(); ++i) suffix += lastCharacters[i];
  // A possessive on the last word belongs to the term too ("at&t's" is "AT&T's"), unless the
  // term has one itself.
  if (const std::string possessive = possessiveEnding(lastCharacters, floor, trailing); !possessive.empty()) {
    const auto termCharacters = graphemeClusters(term);
    // For example, "at&t's" has the possessive "'s" before an empty suffix, so the term "AT&T"
    // becomes "AT&T's".
    if (possessiveEnding(termCharacters, 0, termCharacters.size()).empty()) suffix = possessive + suffix;
  }

  // The term may carry some of those marks itself ("C++" for "c++."): only the rest is kept.
  size_t carriedLead = std::min(prefix.size(), term.size());
  while (carriedLead > 0 && !term.starts_with(std::string_view(prefix).substr(prefix.size() - carriedLead))) --carriedLead;
  size_t carriedTrail = std::min(suffix.size(), term.size());
  while (carriedTrail > 0 && !term.ends_with(std::string_view(suffix).substr(0, carriedTrail))) --carriedTrail;

  // For "c++." with term "C++", the suffix "++." overlaps the term's end by 2, so only "."
  // follows: "C++.".
  std::string out = prefix.substr(0, prefix.size() - carriedLead);
  out += term;
  out += suffix.substr(carriedTrail);
  return out;
}

}  // namespace sonalith
