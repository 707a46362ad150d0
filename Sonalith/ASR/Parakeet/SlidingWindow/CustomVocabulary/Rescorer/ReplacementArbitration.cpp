// Which winning candidates are applied, the rewritten transcript, and the evidence trail.
#include <algorithm>
#include <cmath>

#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

namespace sonalith {
namespace {

// Similarities within the same 0.05 step count as equal, halves rounding away from zero.
long bucket(float similarity) { return std::lround(similarity / 0.05f); }

// Passes on a value only when it is present and finite.
std::optional<float> finite(std::optional<float> x) {
  return x && std::isfinite(*x) ? x : std::nullopt;
}
// Used for the span times, which are doubles.
std::optional<double> finite(double x) { return std::isfinite(x) ? std::optional<double>(x) : std::nullopt; }

}  // namespace

// Greedy choice: a higher 0.05 similarity step first, then the shorter span, then the higher exact
// similarity. stable_sort keeps pending order on a full tie. For example, 0.91 and 0.89 both round
// to step 18, so an overlapping one-word span at 0.89 beats a two-word span at 0.91.
VocabularyRescorer::ReplacementArbitration VocabularyRescorer::arbitratePendingReplacements(
    const std::vector<PendingReplacement>& pending, const std::set<int64_t>& occupiedIndices) {
  std::vector<const PendingReplacement*> order;
  for (const auto& p : pending) order.push_back(&p);
  std::stable_sort(order.begin(), order.end(), [](const PendingReplacement* a, const PendingReplacement* b) {
    const long ba = bucket(a->similarity), bb = bucket(b->similarity);
    if (ba != bb) return ba > bb;
    // Within a step the shorter span wins: it disturbs fewer words.
    if (a->candidate.spanLength != b->candidate.spanLength) return a->candidate.spanLength < b->candidate.spanLength;
    return a->similarity > b->similarity;
  });
  // A copy, so a candidate is refused if it touches indices the caller has already replaced or an
  // earlier accepted candidate took, while the caller's set stays unchanged.
  std::set<int64_t> occupied = occupiedIndices;
  ReplacementArbitration arbitration;
  for (const PendingReplacement* p : order) {
    const auto& indices = p->candidate.spanIndices;
    if (std::any_of(indices.begin(), indices.end(), [&](int64_t i) { return occupied.contains(i); })) continue;
    occupied.insert(indices.begin(), indices.end());
    arbitration.accepted.push_back(*p);
  }
  return arbitration;
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::finalizeReplacements(
    const std::vector<PendingReplacement>& pendingReplacements, std::vector<WordTiming>& modifiedWords,
    std::set<int64_t>& replacedIndices, std::vector<RescoringResult>& replacements,
    CandidateEvidenceCollector* candidateEvidence) {
  // Accepted spans are checked again against the word list. An empty or out-of-range span is
  // skipped, and its ID is not counted as applied.
  const auto accepted = arbitratePendingReplacements(pendingReplacements, replacedIndices).accepted;
  std::set<int64_t> applied;
  const auto wordCount = static_cast<int64_t>(modifiedWords.size());
  for (const auto& entry : accepted) {
    const auto& indices = entry.candidate.spanIndices;
    if (indices.empty()) continue;
    if (std::any_of(indices.begin(), indices.end(), [&](int64_t i) { return i < 0 || i >= wordCount; })) continue;
    std::vector<std::string> spanWords;
    for (int64_t i : indices) spanWords.push_back(modifiedWords[static_cast<size_t>(i)].word);
    // "I use kubernetis." keeps its full stop: the words' own punctuation stays around the term.
    modifiedWords[static_cast<size_t>(indices.front())].word =
        wrapInSpanPunctuation(entry.result.replacement, spanWords);
    // The later words of the span are emptied, not erased, so indices stay valid and the join
    // below skips them.
    for (size_t k = 1; k < indices.size(); ++k) modifiedWords[static_cast<size_t>(indices[k])].word.clear();
    // The caller's set grows, so later passes treat these words as taken.
    replacedIndices.insert(indices.begin(), indices.end());
    // Appended to the caller's vector, which the output copies whole. wasModified is therefore
    // true also when only earlier entries exist.
    replacements.push_back({entry.candidate.originalPhrase, entry.result.originalScore, entry.result.replacement,
                            entry.result.boostedVocabScore, true, entry.result.reason});
    if (entry.candidateID) applied.insert(*entry.candidateID);
  }
  // Must run after every accepted span is applied, since it needs the full set of applied IDs.
  if (candidateEvidence) reconcileLegacyOutcomes(candidateEvidence->candidates, applied);

  RescoreOutput output;
  // Non-empty words are joined with single spaces.
  for (const auto& w : modifiedWords) {
    if (w.word.empty()) continue;
    if (!output.text.empty()) output.text += ' ';
    output.text += w.word;
  }
  output.replacements = replacements;
  output.wasModified = !replacements.empty();
  return output;
}

// The ID is the candidate's position in the collector, 0, 1, 2 and so on in recording order.
// reconcileLegacyOutcomes matches applied IDs against it.
std::optional<int64_t> VocabularyRescorer::recordCandidateEvidence(const CTCMatchCandidate& candidate,
                                                                   const CTCMatchResult& result,
                                                                   CandidateEvidenceCollector* collector) {
  if (!collector) return std::nullopt;
  const auto id = static_cast<int64_t>(collector->candidates.size());
  const auto& indices = candidate.spanIndices;

  // A word range is set only for consecutive indices; otherwise it stays default-constructed.
  Range wordRange;
  bool consecutive = !indices.empty();
  for (size_t k = 1; consecutive && k < indices.size(); ++k) consecutive = indices[k] == indices[k - 1] + 1;
  if (consecutive) wordRange = {indices.front(), indices.back() + 1};

  // A byte range is set only when every word in the range was placed in the base text and the text
  // from the first start to the last end normalizes like the phrase. For example, words placed at
  // [10,14) and [15,20) give [10,20).
  std::optional<Range> byteRange;
  if (!wordRange.empty() && wordRange.lower >= 0 &&
      wordRange.upper <= static_cast<int64_t>(collector->baseWordUTF8Ranges.size())) {
    const auto& ranges = collector->baseWordUTF8Ranges;
    const bool allPlaced = std::all_of(ranges.begin() + wordRange.lower, ranges.begin() + wordRange.upper,
                                       [](const auto& r) { return r.has_value(); });
    if (allPlaced) {
      const Range span{ranges[static_cast<size_t>(wordRange.lower)]->lower,
                       ranges[static_cast<size_t>(wordRange.upper - 1)]->upper};
      const auto text = substring(collector->baseText, span);
      if (text && normalizeForSimilarity(*text) == normalizeForSimilarity(candidate.originalPhrase)) byteRange = span;
    }
  }

  const bool passed = result.comparisonWasPerformed && result.shouldReplace;
  CandidateEvidence e;
  e.candidateID = id;
  e.origin = candidate.origin;
  e.basePhrase = candidate.originalPhrase;
  e.canonicalTerm = candidate.vocabTerm;
  e.matchedAlias = candidate.matchedAlias;
  e.similarity = candidate.similarity;
  e.rawVocabularyCTCScore = finite(result.rawVocabularyCTCScore);
  e.rawOriginalCTCScore = finite(result.rawOriginalCTCScore);
  e.effectiveBoost = finite(result.effectiveBoost);
  e.wordRange = wordRange;
  e.tokenRange = candidate.tokenRange;
  e.baseTextUTF8Range = byteRange;
  e.startTime = finite(candidate.spanStartTime);
  e.endTime = finite(candidate.spanEndTime);
  e.comparisonPassed = passed;
  // An outcome of applied is provisional here; reconcileLegacyOutcomes later turns it into applied
  // or supersededByOverlap.
  e.legacyOutcome = !result.comparisonWasPerformed ? LegacyApplicationOutcome::unavailableEvidence
                    : result.shouldReplace          ? LegacyApplicationOutcome::applied
                                                    : LegacyApplicationOutcome::rejectedByComparison;
  // The numeric reason is kept only when all three diagnostics are finite; otherwise it is
  // reworded without numbers.
  e.reason = e.rawVocabularyCTCScore && e.rawOriginalCTCScore && e.effectiveBoost
                 ? result.reason
                 : nonNumericComparisonReason(result.reason, result.comparisonWasPerformed, passed);
  collector->candidates.push_back(std::move(e));
  return id;
}

// Only candidates that passed the comparison are rewritten. A passed candidate not applied,
// whether it lost an overlap or was skipped as out of range, becomes supersededByOverlap.
void VocabularyRescorer::reconcileLegacyOutcomes(std::vector<CandidateEvidence>& candidates,
                                                 const std::set<int64_t>& appliedCandidateIDs) {
  for (auto& c : candidates) {
    if (!c.comparisonPassed) continue;
    c.legacyOutcome = appliedCandidateIDs.contains(c.candidateID) ? LegacyApplicationOutcome::applied
                                                                 : LegacyApplicationOutcome::supersededByOverlap;
  }
}

std::string VocabularyRescorer::nonNumericComparisonReason(std::string_view legacyReason,
                                                           bool comparisonWasPerformed, bool comparisonPassed) {
  // A reason without comparison markers, such as "No tokenizer available", is returned unchanged.
  if (legacyReason.find(" > ") == std::string_view::npos && legacyReason.find(" <= ") == std::string_view::npos) {
    return std::string(legacyReason);
  }
  if (!comparisonWasPerformed) return "CTC comparison unavailable: required finite score evidence was missing";
  return std::string("CTC comparison ") + (comparisonPassed ? "passed" : "rejected") +
         ": one or more finite diagnostic scores were unavailable";
}

}  // namespace sonalith
