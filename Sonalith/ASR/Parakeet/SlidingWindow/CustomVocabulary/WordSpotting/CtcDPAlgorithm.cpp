/*
 * Scores where a keyword's token sequence aligns best within a stretch of CTC log probabilities.
 * fillDPTable runs a forward pass over the keyword expanded with blanks and keeps only the best
 * path into each state, a max rather than a sum. The keyword may start at any frame. Each row is
 * projected into tables, indexed by how many tokens have been matched, that hold the score, the
 * start frame and the last emitting frame. ctcWordSpotMultiple reads the full-keyword column of
 * those tables and normalizes it by the number of real tokens. It keeps peaks above a threshold,
 * or the single best row, and can merge overlapping spots.
 */
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcDPAlgorithm.hpp"

#include <algorithm>
#include <limits>

#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"

namespace sonalith::CtcDPAlgorithm {
namespace {

// The lowest float marks a state no path reaches; any score at or below kUnreachable is treated as
// impossible rather than extended, so emissions are never added to it.
constexpr float kImpossible = -std::numeric_limits<float>::max();
constexpr float kUnreachable = kImpossible / 2;

struct Symbol {
  enum class Kind { token, blank, wildcard } kind;
  int64_t id = 0;
};

// For tokens [5, 7] the sequence is blank, 5, blank, 7, blank: 2N + 1 states, with tokens at odd
// indices and blanks at even ones.
std::vector<Symbol> buildExpandedSequence(const std::vector<int64_t>& tokens) {
  std::vector<Symbol> out;
  out.reserve(2 * tokens.size() + 1);
  out.push_back({Symbol::Kind::blank});
  for (int64_t id : tokens) {
    if (id == ContextBiasingConstants::wildcardTokenId) {
      out.push_back({Symbol::Kind::wildcard});
    } else {
      out.push_back({Symbol::Kind::token, id});
    }
    out.push_back({Symbol::Kind::blank});
  }
  return out;
}

// Whether state s may be entered directly from s - 2, passing over the blank between them.
bool mayEnterBySkip(const std::vector<Symbol>& symbols, size_t s) {
  if (s < 2) return false;
  const Symbol& to = symbols[s];
  const Symbol& from = symbols[s - 2];
  switch (to.kind) {
    case Symbol::Kind::token:
      // A repeated token needs a blank between its two occurrences.
      return from.kind == Symbol::Kind::wildcard || (from.kind == Symbol::Kind::token && from.id != to.id);
    // A wildcard may not be reached by skipping from another wildcard; the blank between them is
    // required.
    case Symbol::Kind::wildcard: return from.kind != Symbol::Kind::wildcard;
    case Symbol::Kind::blank: return false;
  }
  return false;
}

}  // namespace

Tables fillDPTable(const CtcLogProbs& logProbs, const std::vector<int64_t>& keywordTokens, int64_t blankId) {
  return fillDPTable(logProbs, 0, static_cast<int64_t>(logProbs.size()), keywordTokens, blankId);
}

Tables fillDPTable(const CtcLogProbs& logProbs, int64_t firstRow, int64_t endRow,
                   const std::vector<int64_t>& keywordTokens, int64_t blankId) {
  // A reversed or empty row range gives zero frames rather than a negative count.
  const size_t T = static_cast<size_t>(std::max<int64_t>(0, endRow - firstRow));
  const size_t N = keywordTokens.size();
  Tables t;
  t.columns = N + 1;
  // Row k of each table describes the state after the first k frames and column m the state after
  // the first m keyword tokens, so row 0 and column 0 are the empty cases.
  t.dpValues.assign((T + 1) * t.columns, kImpossible);
  t.backtrackValues.assign((T + 1) * t.columns, 0);
  t.lastMatchValues.assign((T + 1) * t.columns, 0);
  // Matching zero tokens costs nothing at any row, so the keyword may begin after any frame.
  for (size_t k = 0; k <= T; ++k) t.dpValues[k * t.columns] = 0;
  if (N == 0) return t;

  const std::vector<Symbol> symbols = buildExpandedSequence(keywordTokens);
  const size_t S = symbols.size();
  std::vector<bool> skipAllowed(S);
  for (size_t s = 0; s < S; ++s) skipAllowed[s] = mayEnterBySkip(symbols, s);
  // Two rows of state tables are enough: row k only reads row k - 1.
  std::vector<float> score(S, kImpossible), nextScore(S);
  std::vector<int64_t> start(S, 0), nextStart(S), last(S, 0), nextLast(S);
  // Before any frame, only the leading blank is reachable.
  score[0] = 0;

  auto project = [&](size_t k) {
    for (size_t m = 1; m <= N; ++m) {
      // Token m is state 2m - 1 and the blank after it is 2m. The column keeps whichever scores
      // higher, the token on a tie, together with that state's start and last frame.
      const size_t token = 2 * m - 1, blank = 2 * m;
      const size_t winner = score[blank] > score[token] ? blank : token;
      t.dpValues[k * t.columns + m] = score[winner];
      t.backtrackValues[k * t.columns + m] = start[winner];
      t.lastMatchValues[k * t.columns + m] = last[winner];
    }
  };
  // Row 0 projects every column from 1 on as impossible.
  project(0);

  for (size_t k = 1; k <= T; ++k) {
    const auto& row = logProbs[static_cast<size_t>(firstRow) + k - 1];
    const auto V = static_cast<int64_t>(row.size());
    const int64_t frame = static_cast<int64_t>(k) - 1;
    // A blank id outside the row makes blank states add nothing.
    const float blankEmission = blankId >= 0 && blankId < V ? row[static_cast<size_t>(blankId)] : 0.0f;
    // The leading blank is reset on each row to score 0 with start k, so waiting before the
    // keyword is free and a new attempt may begin at any frame.
    nextScore[0] = 0;
    nextStart[0] = static_cast<int64_t>(k);
    nextLast[0] = 0;
    for (size_t s = 1; s < S; ++s) {
      const float stay = score[s], advance = score[s - 1];
      const float skip = skipAllowed[s] ? score[s - 2] : kImpossible;
      // Ties favor staying, then advancing; the skip wins only when strictly better.
      size_t source = stay >= advance ? s : s - 1;
      if (skip > score[source]) source = s - 2;
      const float from = score[source];
      // Without a reachable predecessor the state stays impossible and its frame fields are
      // cleared.
      if (from <= kUnreachable) {
        nextScore[s] = kImpossible;
        nextStart[s] = 0;
        nextLast[s] = 0;
        continue;
      }
      // Wildcards keep this zero, so they emit for free.
      float emission = 0;
      const Symbol& symbol = symbols[s];
      if (symbol.kind == Symbol::Kind::token) {
        // A token id outside the row can never be emitted.
        emission = symbol.id >= 0 && symbol.id < V ? row[static_cast<size_t>(symbol.id)] : kImpossible;
      } else if (symbol.kind == Symbol::Kind::blank) {
        emission = blankEmission;
      }
      nextScore[s] = emission + from;
      // Entering the first token from the leading blank starts the match at this 0-based frame;
      // every other step inherits its source's start.
      nextStart[s] = (source == 0 && s == 1) ? frame : start[source];
      // For a token or wildcard, last is set to k, one past the 0-based frame it just emitted;
      // blanks carry the value forward.
      nextLast[s] = symbol.kind == Symbol::Kind::blank ? last[source] : static_cast<int64_t>(k);
    }
    std::swap(score, nextScore);
    std::swap(start, nextStart);
    std::swap(last, nextLast);
    project(k);
  }
  return t;
}

int64_t nonWildcardCount(const std::vector<int64_t>& tokens) {
  return static_cast<int64_t>(
      std::count_if(tokens.begin(), tokens.end(), [](int64_t id) { return id != ContextBiasingConstants::wildcardTokenId; }));
}

std::vector<CtcSpot> ctcWordSpotMultiple(const CtcLogProbs& logProbs, const std::vector<int64_t>& keywordTokens,
                                         float minScore, bool mergeOverlap, int64_t blankId) {
  const auto T = static_cast<int64_t>(logProbs.size());
  const auto N = static_cast<int64_t>(keywordTokens.size());
  // Each token needs a frame of its own, so fewer frames than tokens cannot hold the keyword.
  if (N == 0 || T == 0 || T < N) return {};
  const Tables t = fillDPTable(logProbs, keywordTokens, blankId);
  const int64_t count = nonWildcardCount(keywordTokens);
  // Dividing by the count of non-wildcard tokens keeps short and long keywords comparable; an
  // all-wildcard keyword is divided by 1.
  const float normalizer = count > 0 ? static_cast<float>(count) : 1.0f;
  const auto n = static_cast<size_t>(N);
  auto scoreAt = [&](int64_t i) { return t.dp(static_cast<size_t>(i), n) / normalizer; };
  auto spotAt = [&](int64_t i) {
    return CtcSpot{scoreAt(i), t.backtrack(static_cast<size_t>(i), n), t.lastMatch(static_cast<size_t>(i), n)};
  };

  std::vector<CtcSpot> spots;
  // A row is a peak when it is at least its predecessor and strictly above its successor. On a
  // plateau only the last row qualifies, and a missing neighbor at either end counts as
  // impossible.
  for (int64_t i = N; i <= T; ++i) {
    const float here = scoreAt(i);
    const float previous = i > N ? scoreAt(i - 1) : kImpossible;
    const float next = i < T ? scoreAt(i + 1) : kImpossible;
    if (previous <= here && next < here && minScore <= here) spots.push_back(spotAt(i));
  }
  // With no peak at or above minScore, the best row overall is tried, the earliest one on a tie.
  if (spots.empty()) {
    int64_t best = N;
    for (int64_t i = N + 1; i <= T; ++i) {
      if (scoreAt(i) > scoreAt(best)) best = i;
    }
    if (minScore <= scoreAt(best)) spots.push_back(spotAt(best));
  }
  return mergeOverlap ? mergeOverlappingSpots(std::move(spots)) : spots;
}

// Spots are ordered by start, and each one that starts no later than the end of the merged spot
// before it joins that spot.
std::vector<CtcSpot> mergeOverlappingSpots(std::vector<CtcSpot> spots) {
  std::stable_sort(spots.begin(), spots.end(),
                   [](const CtcSpot& a, const CtcSpot& b) { return a.startFrame < b.startFrame; });
  std::vector<CtcSpot> merged;
  for (const auto& spot : spots) {
    if (!merged.empty() && merged.back().endFrame >= spot.startFrame) {
      CtcSpot& last = merged.back();
      // The merged spot takes the higher score with its start (the earlier start on a tie) and the
      // later end. For example, {-1, 10, 20} and {-0.5, 18, 30} merge into {-0.5, 18, 30}.
      const bool laterWins = spot.score > last.score;
      last = {std::max(last.score, spot.score), laterWins ? spot.startFrame : last.startFrame,
              std::max(last.endFrame, spot.endFrame)};
    } else {
      merged.push_back(spot);
    }
  }
  return merged;
}

}  // namespace sonalith::CtcDPAlgorithm
