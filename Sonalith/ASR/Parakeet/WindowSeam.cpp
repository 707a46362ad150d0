/*
 * Groups vocabulary pieces into words and uses them to stitch a re-decoded window onto the earlier
 * output. A word starts at a word-initial piece and runs over continuing pieces. A hyphen or
 * apostrophe is taken only when a continuing piece follows it. wordCore reduces a word to a
 * lower-cased form for comparison. reconcileFinalWindowSeam skips the current pieces that finish a
 * cut word or repeat earlier words. It then decides whether the window completed the previous last
 * word, and skips leading tokens that the kept output already holds.
 */
#include "Sonalith/ASR/Parakeet/WindowSeam.hpp"

#include <algorithm>
#include <cstdlib>

#include "Sonalith/ASR/Parakeet/PieceText.hpp"
#include "Base/AsciiText.hpp"

namespace sonalith {
namespace {

using namespace piece_text;

constexpr std::string_view kCurlyApostrophe = "\xE2\x80\x99";

std::string trimmedSpaces(std::string_view s) { return std::string(ascii::trimmed(s, " \t")); }

std::string replacedAll(std::string s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement is never rescanned.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

bool allPunctuation(const std::string& text) {
  for (char32_t c : scalars(text)) {
    if (!isPunctuation(c)) return false;
  }
  return true;
}

// A piece that continues a word: nothing but spaces, or something other than punctuation.
bool carriesWord(const std::string& piece) {
  std::string t = trimmedSpaces(piece);
  // A piece of only spaces counts as continuing, since its trimmed form is empty.
  return t.empty() || !allPunctuation(t);
}

bool isJoiner(const std::string& text) { return text == "'" || text == kCurlyApostrophe || text == "-"; }

// A joiner piece at `i` followed by a continuing, non-punctuation piece.
bool joinsNext(std::span<const std::string> pieces, size_t i, const std::string& text) {
  return isJoiner(text) && i + 1 < pieces.size() && !beginsWord(pieces[i + 1]) && !isPunctuationPiece(pieces[i + 1]);
}

}  // namespace

std::string wordCore(std::span<const std::string> pieces) {
  std::string joined;
  for (const auto& p : pieces) joined += p;
  joined = replacedAll(std::move(joined), wordMarker, " ");
  joined = replacedAll(std::move(joined), kCurlyApostrophe, "'");
  std::vector<char32_t> s = scalars(lowercased(joined));
  // Only the ends are cut, so inner marks stay: the pieces "▁don", "'" and "t" give "don't", and
  // "▁Hello," gives "hello".
  auto cut = [](char32_t c) { return c == U' ' || c == U'\t' || isPunctuation(c); };
  size_t b = 0, e = s.size();
  while (b < e && cut(s[b])) ++b;
  while (e > b && cut(s[e - 1])) --e;
  return fromScalars(std::vector<char32_t>(s.begin() + static_cast<std::ptrdiff_t>(b),
                                           s.begin() + static_cast<std::ptrdiff_t>(e)));
}

std::optional<size_t> trailingWordStartIndex(std::span<const std::string> pieces) {
  for (size_t i = pieces.size(); i-- > 0;) {
    if (beginsWord(pieces[i])) return i > 0 ? std::optional<size_t>(i) : std::nullopt;
  }
  return std::nullopt;
}

bool isPunctuationPiece(const std::string& piece) {
  std::string_view v = piece;
  if (v.starts_with(wordMarker)) v.remove_prefix(wordMarker.size());
  std::string t = trimmedSpaces(v);
  return !t.empty() && allPunctuation(t);
}

bool startsWordPiece(std::span<const std::string> pieces, size_t index) {
  const std::string& p = pieces[index];
  if (!beginsWord(p)) return false;
  // A word-initial punctuation piece starts a word only as a joiner before a continuing piece,
  // e.g. "▁'" followed by "em".
  if (!isPunctuationPiece(p)) return true;
  return joinsNext(pieces, index, trimmedSpaces(replacedAll(p, wordMarker, "")));
}

size_t wordExtent(std::span<const std::string> pieces, size_t start) {
  // Returns an exclusive end. A joiner takes the following piece with it, and joinsNext first
  // checks that the piece exists, so the end never passes pieces.size().
  size_t i = start + 1;
  while (i < pieces.size()) {
    const std::string& p = pieces[i];
    if (beginsWord(p)) break;
    if (carriesWord(p)) {
      ++i;
    } else if (joinsNext(pieces, i, trimmedSpaces(p))) {
      i += 2;
    } else {
      break;
    }
  }
  return i;
}

std::vector<SeamWord> words(std::span<const std::string> pieces, std::span<const int> timestamps, size_t upTo) {
  const size_t limit = std::min({upTo, pieces.size(), timestamps.size()});
  std::vector<SeamWord> out;
  size_t i = 0;
  while (i < limit) {
    // Leading fragments and stray punctuation that begin no word are skipped.
    if (!startsWordPiece(pieces, i)) {
      ++i;
      continue;
    }
    // A word running past limit is cut there, so its core holds only the pieces before limit.
    size_t end = std::min(wordExtent(pieces, i), limit);
    out.push_back({wordCore(pieces.subspan(i, end - i)), timestamps[i]});
    i = end;
  }
  return out;
}

std::vector<std::string> firstWordPieces(std::span<const std::string> pieces) {
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (startsWordPiece(pieces, i)) {
      size_t end = wordExtent(pieces, i);
      return {pieces.begin() + static_cast<std::ptrdiff_t>(i), pieces.begin() + static_cast<std::ptrdiff_t>(end)};
    }
  }
  return {};
}

SeamReconciliation reconcileFinalWindowSeam(std::span<const int> P, std::span<const int> PT, size_t k,
                                            std::span<const int> C, std::span<const int> CT,
                                            std::span<const std::string> CP, std::span<const std::string> PP,
                                            std::span<const std::string> SP, std::span<const int> ST, int J, int F) {
  const size_t N = C.size();
  // Any size mismatch, k of 0 or past the end, or an empty current window returns {0, 0}: nothing
  // is dropped.
  if (!(k > 0 && k < P.size() && PT.size() == P.size() && CT.size() == N && CP.size() == N && N > 0 &&
        PP.size() == P.size())) {
    return {};
  }
  const int64_t tailStart = PT[k];
  const int64_t prevEnd = static_cast<int64_t>(PT[P.size() - 1]) + J;
  const int64_t curMax = *std::max_element(CT.begin(), CT.end());
  auto within = [F](int64_t a, int64_t b) { return std::llabs(a - b) <= F; };
  auto strayPunctuation = [&](size_t e) {
    return !beginsWord(CP[e]) && isPunctuationPiece(CP[e]) && CT[e] <= tailStart;
  };

  // Pieces finishing a word the previous window began.
  size_t e = 0;
  // Leading pieces without a word start finish the word the previous window cut; their count is
  // kept in fragment.
  while (e < N) {
    const std::string& p = CP[e];
    if (beginsWord(p)) break;
    if (carriesWord(p)) {
      ++e;
    } else if (joinsNext(CP, e, trimmedSpaces(p))) {
      e += 2;
    } else {
      break;
    }
  }
  const size_t fragment = e;

  // Words the previous output already holds before its last word.
  const std::vector<SeamWord> prevWords = words(PP, PT, k);
  // Current words are skipped while each one matches an earlier word's core within F frames and
  // starts no later than tailStart + J. Stray punctuation at or before tailStart is passed over
  // too.
  while (e < N) {
    if (strayPunctuation(e)) {
      ++e;
      continue;
    }
    if (!startsWordPiece(CP, e)) break;
    size_t end = wordExtent(CP, e);
    std::string core = wordCore(CP.subspan(e, end - e));
    bool repeated = CT[e] <= tailStart + J && !core.empty() &&
                    std::any_of(prevWords.begin(), prevWords.end(),
                                [&](const SeamWord& w) { return w.core == core && within(w.frame, CT[e]); });
    if (!repeated) break;
    e = end;
  }

  const std::string tailCore = wordCore(PP.subspan(k));
  const std::string firstCore = wordCore(firstWordPieces(CP.subspan(e)));

  std::optional<size_t> f;
  for (size_t i = e; i < N; ++i) {
    if (startsWordPiece(CP, i)) {
      f = i;
      break;
    }
  }
  bool dropped = false;
  // The previous last word can only be replaced when the window reaches past prevEnd. Example: a
  // tail of "hel" with a first word of "hello" starting at or before prevEnd drops the tail. Equal
  // or empty cores keep it, and so does a leading fragment starting at or after tailStart.
  if (curMax > prevEnd) {
    const bool near = f && CT[*f] <= prevEnd;
    if (firstCore.empty() || tailCore.empty() || firstCore == tailCore) {
      dropped = false;
    } else if (near && firstCore.starts_with(tailCore)) {
      dropped = true;  // the window completed the cut word
    } else if (fragment > 0 && CT[0] >= tailStart) {
      dropped = false;
    } else {
      dropped = near;
    }
  }
  const int64_t droppedPrevious = dropped ? static_cast<int64_t>(P.size() - k) : 0;
  const size_t keptCount = dropped ? k : P.size();
  const int64_t lastKept = keptCount > 0 ? PT[keptCount - 1] : -1;

  if (!dropped) {
    bool seen = false;
    // When the suppressed tokens already hold the tail word near tailStart, the current copy is
    // not skipped.
    if (SP.size() == ST.size()) {
      for (const auto& w : words(SP, ST, SP.size())) {
        if (w.core == tailCore && within(w.frame, tailStart)) seen = true;
      }
    }
    // The window repeats the kept last word.
    if (!seen && f && firstCore == tailCore && within(CT[*f], tailStart)) {
      e = wordExtent(CP, *f);
      // If the previous output ends on punctuation, the punctuation after the repeated word is
      // skipped too.
      if (isPunctuationPiece(PP.back())) {
        while (e < N && !beginsWord(CP[e]) && isPunctuationPiece(CP[e])) ++e;
      }
    }
  }

  // Tokens the kept output already has at the same frames.
  const int64_t limit = lastKept + J;
  // A word, or a single non-word piece, is skipped while each of its tokens matches a kept
  // previous token id within F frames. Its first piece must also be no later than lastKept + J.
  // The first mismatch stops the scan.
  while (e < N) {
    if (strayPunctuation(e)) {
      ++e;
      continue;
    }
    if (CT[e] > limit) break;
    size_t M = startsWordPiece(CP, e) ? wordExtent(CP, e) : e + 1;
    if (keptCount == 0) break;
    bool allKept = true;
    for (size_t i = e; i < M && allKept; ++i) {
      bool found = false;
      for (size_t j = 0; j < keptCount && !found; ++j) found = P[j] == C[i] && within(PT[j], CT[i]);
      allKept = found;
    }
    if (!allKept) break;
    e = M;
  }
  // e, the index of the first current piece kept, is the count of leading current tokens to drop.
  return {droppedPrevious, static_cast<int64_t>(e)};
}

}  // namespace sonalith
