/*
 * Combines the token lists of two overlapping chunks into one list and cleans up their seams.
 * mergeChunks gathers the tokens inside the time overlap and pairs equal ones. It uses the longest
 * contiguous run, or a common subsequence, and splices through mergeUsingMatches. With too little
 * overlap it cuts at the midpoint time instead. Splice-safe ids keep cuts at word starts.
 * Case-variant ids let pieces that differ only in case match. collapseSeamWordDuplicates later
 * drops a repeated word that differs only in case.
 */
#include <algorithm>
#include <cmath>
#include <map>

#include "Sonalith/ASR/Parakeet/ChunkProcessor.hpp"
#include "Sonalith/ASR/Parakeet/PieceText.hpp"
#include "Sonalith/ASR/Parakeet/TokenDeduplication/SequenceMatcher.hpp"

namespace sonalith {
namespace {

namespace pt = piece_text;
// Seconds per encoder frame. A token's timestamp times this gives its start in seconds.
constexpr double kFrameSeconds = 0.08;

// A token from the overlap, with its index in the full chunk list and its frame span in seconds.
struct IndexedToken {
  int64_t index;
  ChunkToken token;
  double start;
  double end;
};

using Match = std::pair<int64_t, int64_t>;

// True when a cut may fall just before this token, i.e. its id is splice-safe.
bool isSafe(const std::unordered_set<int>& ids, const ChunkToken& t) { return ids.count(t.token) > 0; }

// Returns the last splice-safe index at or before endingAt, the start of the word covering that
// position, or nullopt.
std::optional<int64_t> wordInitialIndex(const ChunkTokens& list, int64_t endingAt, const std::unordered_set<int>& ids) {
  for (int64_t i = std::min<int64_t>(endingAt, static_cast<int64_t>(list.size()) - 1); i >= 0; --i) {
    if (isSafe(ids, list[static_cast<size_t>(i)])) return i;
  }
  return std::nullopt;
}

// Truncates at the last splice-safe token, removing the final word including its first token.
// Returns false, leaving the list unchanged, when there is none.
bool popSeamWord(ChunkTokens& list, const std::unordered_set<int>& ids) {
  for (int64_t i = static_cast<int64_t>(list.size()) - 1; i >= 0; --i) {
    if (isSafe(ids, list[static_cast<size_t>(i)])) {
      list.resize(static_cast<size_t>(i));
      return true;
    }
  }
  return false;
}

// Clamping makes out-of-range or reversed spans append nothing.
void append(ChunkTokens& out, const ChunkTokens& from, int64_t begin, int64_t end) {
  begin = std::clamp<int64_t>(begin, 0, static_cast<int64_t>(from.size()));
  end = std::clamp<int64_t>(end, begin, static_cast<int64_t>(from.size()));
  out.insert(out.end(), from.begin() + begin, from.begin() + end);
}

// Converts overlap indices to full-list indices, so `matches` must be non-empty. Output is left up
// to the first match, then each matched left token. Each gap between consecutive matches comes
// from whichever side has more tokens there, left on a tie. The right tail comes last.
ChunkTokens mergeUsingMatches(const std::vector<Match>& matches, const std::vector<IndexedToken>& overlapLeft,
                              const std::vector<IndexedToken>& overlapRight, const ChunkTokens& left,
                              const ChunkTokens& right, const SpliceSafeIds& spliceSafe) {
  std::vector<Match> full;
  for (auto [l, r] : matches) {
    full.push_back({overlapLeft[static_cast<size_t>(l)].index, overlapRight[static_cast<size_t>(r)].index});
  }
  ChunkTokens out;
  append(out, left, 0, full.front().first);
  for (size_t k = 0; k < full.size(); ++k) {
    out.push_back(left[static_cast<size_t>(full[k].first)]);
    if (k + 1 < full.size()) {
      const int64_t gapLeft = full[k + 1].first - full[k].first - 1;
      const int64_t gapRight = full[k + 1].second - full[k].second - 1;
      // Example: matches (3,5) then (6,9) give a left gap of 2 and a right gap of 3, so right
      // tokens 6–8 fill it.
      if (gapRight > gapLeft) {
        append(out, right, full[k].second + 1, full[k + 1].second);
      } else {
        append(out, left, full[k].first + 1, full[k + 1].first);
      }
    }
  }
  const int64_t lastLeft = full.back().first;
  const int64_t R = full.back().second;
  const int64_t d = R + 1;
  const auto rightCount = static_cast<int64_t>(right.size());
  if (d >= rightCount) return out;
  // With no splice-safe ids, or when the right tail starts a new word, the tail is joined as is.
  if (!spliceSafe || isSafe(*spliceSafe, right[static_cast<size_t>(d)])) {
    append(out, right, d, rightCount);
    return out;
  }
  // right[d] continues a word begun at or before the last match.
  if (auto w = wordInitialIndex(right, R, *spliceSafe); w && popSeamWord(out, *spliceSafe)) {
    append(out, right, *w, rightCount);
    return out;
  }
  // Finish the word from the left chunk.
  for (int64_t i = lastLeft + 1; i < static_cast<int64_t>(left.size()); ++i) {
    if (isSafe(*spliceSafe, left[static_cast<size_t>(i)])) break;
    out.push_back(left[static_cast<size_t>(i)]);
  }
  int64_t from = d;
  while (from < rightCount && !isSafe(*spliceSafe, right[static_cast<size_t>(from)])) ++from;
  append(out, right, from < rightCount ? from : d, rightCount);
  return out;
}

// Cuts at the time midway between the left end and the right start. Each side splits at its first
// token starting at or after the cut.
ChunkTokens mergeByMidpoint(const ChunkTokens& left, const ChunkTokens& right, double leftEndTime,
                            double rightStartTime, double frameDuration, const SpliceSafeIds& spliceSafe) {
  const double cut = (leftEndTime + rightStartTime) * 0.5;
  auto firstFrom = [&](const ChunkTokens& list) {
    int64_t i = 0;
    while (i < static_cast<int64_t>(list.size()) &&
           !(static_cast<double>(list[static_cast<size_t>(i)].timestamp) * frameDuration >= cut)) {
      ++i;
    }
    return i;
  };
  int64_t i = firstFrom(left);
  int64_t d = firstFrom(right);
  const auto leftCount = static_cast<int64_t>(left.size());
  const auto rightCount = static_cast<int64_t>(right.size());
  if (spliceSafe) {
    // The left cut moves forward to a word start, so left keeps whole words. With no later word
    // start, the whole left list is kept.
    if (i > 0 && i < leftCount) {
      while (i < leftCount && !isSafe(*spliceSafe, left[static_cast<size_t>(i)])) ++i;
    }
    // The right cut only moves if a later word start exists.
    if (d < rightCount) {
      int64_t e = d;
      while (e < rightCount && !isSafe(*spliceSafe, right[static_cast<size_t>(e)])) ++e;
      if (e < rightCount) d = e;
    }
  }
  ChunkTokens out;
  append(out, left, 0, i);
  append(out, right, d, rightCount);
  return out;
}

}  // namespace

ChunkTokens ChunkProcessor::mergeChunks(const ChunkTokens& left, const ChunkTokens& right,
                                        const SpliceSafeIds& spliceSafe, const CaseVariantIds& caseVariants) const {
  if (left.empty()) return right;
  if (right.empty()) return left;
  // Left's end includes the last token's frame. If it is no later than right's first token, the
  // lists do not overlap and are concatenated.
  const double leftEnd = static_cast<double>(left.back().timestamp) * kFrameSeconds + kFrameSeconds;
  const double rightStart = static_cast<double>(right.front().timestamp) * kFrameSeconds;
  if (leftEnd <= rightStart) {
    ChunkTokens out = left;
    out.insert(out.end(), right.begin(), right.end());
    return out;
  }
  std::vector<IndexedToken> overlapLeft, overlapRight;
  for (size_t i = 0; i < left.size(); ++i) {
    const double start = static_cast<double>(left[i].timestamp) * kFrameSeconds;
    // Example: with overlapSeconds 2 and right starting at 10.0 s, left tokens whose frame ends
    // after 8.0 s enter the overlap.
    if (start + kFrameSeconds > rightStart - overlapSeconds) {
      overlapLeft.push_back({static_cast<int64_t>(i), left[i], start, start + kFrameSeconds});
    }
  }
  for (size_t i = 0; i < right.size(); ++i) {
    const double start = static_cast<double>(right[i].timestamp) * kFrameSeconds;
    if (start < leftEnd + overlapSeconds) {
      overlapRight.push_back({static_cast<int64_t>(i), right[i], start, start + kFrameSeconds});
    }
  }
  // Fewer than two overlap tokens on either side leave too little to align.
  if (overlapLeft.size() < 2 || overlapRight.size() < 2) {
    return mergeByMidpoint(left, right, leftEnd, rightStart, kFrameSeconds, spliceSafe);
  }
  const double tolerance = overlapSeconds * 0.5;
  const bool useVariants = caseVariants && !caseVariants->empty();
  // Equal means the same id, or ids sharing a canonical case variant, with starts closer than half
  // the overlap.
  auto equal = [&](const IndexedToken& a, const IndexedToken& b) {
    bool sameToken = a.token.token == b.token.token;
    if (!sameToken && useVariants) {
      auto ia = caseVariants->find(a.token.token);
      auto ib = caseVariants->find(b.token.token);
      sameToken = ia != caseVariants->end() && ib != caseVariants->end() && ia->second == ib->second;
    }
    return sameToken && std::abs(a.start - b.start) < tolerance;
  };

  std::vector<Match> best;
  // Tries every pair as the start of a diagonal run. The first longest run found is kept.
  for (size_t i = 0; i < overlapLeft.size(); ++i) {
    for (size_t j = 0; j < overlapRight.size(); ++j) {
      if (!equal(overlapLeft[i], overlapRight[j])) continue;
      std::vector<Match> run;
      for (size_t k = 0; i + k < overlapLeft.size() && j + k < overlapRight.size() &&
                         equal(overlapLeft[i + k], overlapRight[j + k]);
           ++k) {
        run.push_back({static_cast<int64_t>(i + k), static_cast<int64_t>(j + k)});
      }
      if (run.size() > best.size()) best = std::move(run);
    }
  }
  // A run counts when it covers at least half of the left overlap, and never fewer than 1.
  // Example: 10 left overlap tokens need a run of 5.
  const auto required = static_cast<size_t>(std::max<size_t>(overlapLeft.size(), 3) / 2);
  if (best.size() >= required) {
    return mergeUsingMatches(best, overlapLeft, overlapRight, left, right, spliceSafe);
  }
  // Each pair's start indices from the subsequence serve as matches in the same splice.
  auto lcs = SequenceMatcher::findLongestCommonSubsequence(overlapLeft, overlapRight, equal);
  if (!lcs.empty()) {
    std::vector<Match> matches;
    for (const auto& m : lcs) matches.push_back({m.leftStartIndex, m.rightStartIndex});
    return mergeUsingMatches(matches, overlapLeft, overlapRight, left, right, spliceSafe);
  }
  return mergeByMidpoint(left, right, leftEnd, rightStart, kFrameSeconds, spliceSafe);
}

// Returns nullopt for an empty vocabulary, which turns the word-boundary rules off. Empty pieces
// are never safe.
SpliceSafeIds ChunkProcessor::spliceSafeTokenIds(const Vocabulary& vocabulary) {
  if (vocabulary.empty()) return std::nullopt;
  std::unordered_set<int> out;
  for (const auto& [id, piece] : vocabulary) {
    if (piece.empty()) continue;
    if (pt::beginsWord(piece)) {
      out.insert(id);
      continue;
    }
    auto cs = pt::scalars(piece);
    if (std::all_of(cs.begin(), cs.end(), [](char32_t c) { return pt::isPunctuation(c) || pt::isSymbol(c); })) {
      out.insert(id);
    }
  }
  return out;
}

// Groups ids by lowercased piece. Each group of two or more maps to the id whose piece is already
// lowercase, or else to the smallest id. Example: "The"=7, "the"=12, "THE"=3 all map to 12.
CaseVariantIds ChunkProcessor::caseVariantCanonicalIds(const Vocabulary& vocabulary) {
  if (vocabulary.empty()) return std::nullopt;
  std::map<std::string, std::vector<int>> groups;
  for (const auto& [id, piece] : vocabulary) groups[pt::lowercased(piece)].push_back(id);
  std::unordered_map<int, int> out;
  for (const auto& [key, ids] : groups) {
    if (ids.size() < 2) continue;
    int canonical = *std::min_element(ids.begin(), ids.end());
    for (int id : ids) {
      if (vocabulary.at(id) == key) {
        canonical = id;
        break;
      }
    }
    for (int id : ids) out[id] = canonical;
  }
  // No group has two members, so there are no variants to report.
  if (out.empty()) return std::nullopt;
  return out;
}

// Only raises timestamps, never lowers them. Example: 5, 3, 7 becomes 5, 5, 7.
ChunkTokens ChunkProcessor::enforceMonotonicTimestamps(ChunkTokens tokens) {
  for (size_t i = 1; i < tokens.size(); ++i) {
    if (tokens[i].timestamp < tokens[i - 1].timestamp) tokens[i].timestamp = tokens[i - 1].timestamp;
  }
  return tokens;
}

ChunkTokens ChunkProcessor::collapseSeamWordDuplicates(const ChunkTokens& tokens, const Vocabulary& vocabulary) const {
  if (vocabulary.empty() || tokens.size() < 2) return tokens;
  // Seam window in frames. Example: 2.0 s / 0.08 gives 25.
  const auto maxGap = static_cast<int64_t>(std::llround(overlapSeconds / kFrameSeconds));
  struct Word {
    ChunkTokens tokens;
    std::string core;
    int64_t startTimestamp = 0;
    bool endsSentence = false;
    bool kept = true;
  };
  std::vector<Word> words;
  auto pieceOf = [&](int id) -> std::string {
    auto it = vocabulary.find(id);
    // Unknown ids give an empty piece, which never begins a word and so joins the preceding word.
    return it == vocabulary.end() ? std::string() : it->second;
  };
  for (const auto& t : tokens) {
    const std::string piece = pieceOf(t.token);
    // The first token always opens a word, whatever its piece.
    if (words.empty() || pt::beginsWord(piece)) words.push_back({{}, {}, t.timestamp, false, true});
    words.back().tokens.push_back(t);
  }
  for (auto& w : words) {
    std::string text;
    for (const auto& t : w.tokens) {
      const std::string piece = pieceOf(t.token);
      text += pt::beginsWord(piece) ? pt::withoutWordStart(piece) : piece;
    }
    auto cs = pt::scalars(text);
    // Punctuation and the listed space characters are trimmed from both ends of the word's text.
    auto trim = [](char32_t c) { return pt::isPunctuation(c) || c == U' ' || c == U'\t' || c == 0xA0 ||
                                        (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F || c == 0x3000 ||
                                        c == 0x1680; };
    size_t b = 0, e = cs.size();
    while (b < e && trim(cs[b])) ++b;
    while (e > b && trim(cs[e - 1])) --e;
    w.core = pt::fromScalars(std::vector<char32_t>(cs.begin() + static_cast<long>(b), cs.begin() + static_cast<long>(e)));
    const char last = text.empty() ? '\0' : text.back();
    // A sentence end on the earlier word blocks collapsing across it.
    w.endsSentence = last == '.' || last == '?' || last == '!' || last == ':';
  }
  Word* prev = nullptr;
  for (auto& cur : words) {
    // Identical cores are left alone; only case-only differences collapse.
    if (!prev || prev->core.empty() || cur.core.empty() || prev->core == cur.core) {
      prev = &cur;
      continue;
    }
    const std::string prevLower = pt::lowercased(prev->core);
    const std::string curLower = pt::lowercased(cur.core);
    auto curScalars = pt::scalars(cur.core);
    // Collapses only when the next word starts with a letter, the earlier one does not end a
    // sentence, and both start within maxGap frames.
    if (prevLower != curLower || curScalars.empty() || !pt::isLetter(curScalars.front()) || prev->endsSentence ||
        cur.startTimestamp - prev->startTimestamp > maxGap) {
      prev = &cur;
      continue;
    }
    // The capitalised copy is dropped. If the current word is dropped, prev stays, so a further
    // variant is compared with the same kept word.
    if (cur.core != curLower) {
      cur.kept = false;
    } else if (prev->core != prevLower) {
      prev->kept = false;
      prev = &cur;
    } else {
      cur.kept = false;
    }
  }
  ChunkTokens out;
  for (const auto& w : words) {
    if (w.kept) out.insert(out.end(), w.tokens.begin(), w.tokens.end());
  }
  return out;
}

}  // namespace sonalith
