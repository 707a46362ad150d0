// Candidates where the keyword spotter heard a term that the transcript's words do not resemble.
#include <algorithm>
#include <cmath>

#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/RescorerPrepared.hpp"
#include "Base/UnicodeText.hpp"

namespace sonalith {
namespace {

// Lowest score passed to the spotter when asking for detections.
constexpr float kRescueMinScore = -10.0f;
// A detection that overlaps no word may still attach to the nearest word, but only if that word's
// centre lies within this many seconds of the detection's centre.
constexpr double kFallbackRadiusSeconds = 0.5;
// Detections that cover more than four words are dropped.
constexpr size_t kMaxSpanWords = 4;

}  // namespace

// Turns each spotter detection into a candidate for the words under it. Detections are skipped
// when the span already reads as the term, spells a different vocabulary term, is all stopwords,
// or is not similar enough to any of the term's forms. Every surviving candidate goes through
// evaluateCTCMatch and is recorded as evidence. Only those with shouldReplace join
// pendingReplacements, which the caller resolves together with the term-centric candidates.
void VocabularyRescorer::collectSpotterAnchoredCandidates(
    const std::vector<WordTiming>& wordTimings, const CtcLogProbs& logProbs, double frameDuration, float cbw,
    double marginSeconds, const std::unordered_set<std::string>& vocabularyNormalizedSet,
    std::vector<PendingReplacement>& pendingReplacements, CandidateEvidenceCollector* candidateEvidence) const {
  auto detections =
      spotter_.spotKeywordsFromLogProbs(logProbs, frameDuration, vocabulary_, kRescueMinScore).detections;
  if (detections.empty()) return;
  // With the highest score first, the first detection of a term over a given span is the one kept.
  // The stable sort keeps the spotter's order among equal scores.
  std::stable_sort(detections.begin(), detections.end(),
                   [](const auto& a, const auto& b) { return a.score > b.score; });

  std::unordered_set<std::string> seen;
  for (const auto& detection : detections) {
    const CustomVocabularyTerm& term = detection.term;
    if (static_cast<int64_t>(graphemeCount(term.text())) < vocabulary_.minTermLength) continue;
    const auto indices = wordIndices(wordTimings, detection.startTime, detection.endTime, kFallbackRadiusSeconds);
    if (indices.empty() || indices.size() > kMaxSpanWords) continue;
    // The key is the lowercased term, the first word index and the span length, e.g. "term:3:2". A
    // second detection of the same term over the same words is skipped.
    const std::string key =
        term.textLowercased() + ":" + std::to_string(indices.front()) + ":" + std::to_string(indices.size());
    if (!seen.insert(key).second) continue;

    std::vector<std::string> spanWords;
    std::string phrase;
    for (int64_t i : indices) {
      // spanWords holds each word normalized separately, for the stopword test. phrase joins the
      // raw words with spaces and becomes the candidate's originalPhrase.
      spanWords.push_back(normalizeForSimilarity(wordTimings[static_cast<size_t>(i)].word));
      if (!phrase.empty()) phrase += ' ';
      phrase += wordTimings[static_cast<size_t>(i)].word;
    }
    const std::string p = normalizeForSimilarity(phrase);

    // The spotter hands back its own copy of the term: find its prepared forms by value.
    const auto found = std::find(vocabulary_.terms.begin(), vocabulary_.terms.end(), term);
    // prepare builds prepared_->terms in the same order as vocabulary_.terms, so the found
    // position indexes it directly. Forms are built here only when the detected term is not among
    // the vocabulary terms.
    std::optional<Prepared::Term> own;
    if (found == vocabulary_.terms.end()) {
      own.emplace();
      own->forms = buildNormalizedForms(term);
      for (const auto& f : own->forms) {
        own->formTexts.push_back(similarityText(f.normalized));
        own->formSet.insert(f.normalized);
      }
    }
    const Prepared::Term& t =
        own ? *own : prepared_->terms[static_cast<size_t>(found - vocabulary_.terms.begin())];

    // A span that is exactly another vocabulary term's form is left alone, so one term never
    // overwrites another.
    if (vocabularyNormalizedSet.contains(p) && !t.formSet.contains(p)) continue;
    // The span already reads as this term, so there is nothing to replace.
    if (p == normalizeForSimilarity(term.text()) || t.formSet.contains(p)) continue;
    const auto& tokens = term.ctcTokenIds() ? term.ctcTokenIds() : term.tokenIds();
    if (!tokens || tokens->empty()) continue;
    if (std::all_of(spanWords.begin(), spanWords.end(), [](const auto& w) { return stopwords().contains(w); })) {
      continue;
    }

    const SimilarityText pText = similarityText(p);
    float best = 0;
    std::optional<std::string> matchedAlias;
    // best starts at zero and only a strictly greater score replaces it. On a tie the earlier
    // form's alias is kept, and if every form scores zero matchedAlias stays empty.
    for (size_t k = 0; k < t.forms.size(); ++k) {
      const float s = similarity(pText, t.formTexts[k]);
      if (s > best) {
        best = s;
        matchedAlias = t.forms[k].matchedAlias;
      }
    }
    float floor = indices.size() == 1 ? config_.spotterRescueMinSimilarity : config_.spotterRescueMultiWordMinSimilarity;
    // A term's own minSimilarity can raise the floor but never lower it.
    if (term.minSimilarity() && *term.minSimilarity() > floor) floor = *term.minSimilarity();
    if (best < floor) continue;

    CTCMatchCandidate candidate;
    candidate.origin = CandidateOrigin::spotterRescue;
    candidate.originalPhrase = phrase;
    candidate.vocabTerm = term.text();
    candidate.matchedAlias = matchedAlias;
    candidate.vocabTokens = *tokens;
    candidate.similarity = best;
    candidate.spanLength = static_cast<int64_t>(indices.size());
    candidate.spanIndices = indices;
    candidate.tokenRange = tokenRange(indices, wordTimings);
    candidate.spanStartTime = wordTimings[static_cast<size_t>(indices.front())].startTime;
    candidate.spanEndTime = wordTimings[static_cast<size_t>(indices.back())].endTime;
    // Evidence is recorded for every evaluated candidate, including those that are not replaced.
    CTCMatchResult result = evaluateCTCMatch(candidate, logProbs, frameDuration, cbw, marginSeconds);
    const auto id = recordCandidateEvidence(candidate, result, candidateEvidence);
    if (result.shouldReplace) pendingReplacements.push_back({id, std::move(candidate), std::move(result), best});
  }
}

// Returns the indices of the words whose time range touches [start, end], with endpoints
// inclusive. Only the leading consecutive run of indices is kept. Example: for a detection from
// 1.0 to 1.6 with words at 0.2–0.8, 0.9–1.2, 1.3–1.7 and 1.8–2.1, the result is {1, 2}. An empty
// word list, or an interval with start not before end, yields nothing.
std::vector<int64_t> VocabularyRescorer::wordIndices(const std::vector<WordTiming>& wordTimings, double start,
                                                     double end, double fallbackRadius) {
  if (wordTimings.empty() || !(start < end)) return {};
  std::vector<int64_t> collected;
  for (size_t i = 0; i < wordTimings.size(); ++i) {
    const auto& w = wordTimings[i];
    if (w.endTime < start) continue;
    // The scan stops at the first word starting after the interval, which relies on the words
    // being in time order.
    if (w.startTime > end) break;
    collected.push_back(static_cast<int64_t>(i));
  }
  if (!collected.empty()) {
    size_t run = 1;
    while (run < collected.size() && collected[run] == collected[run - 1] + 1) ++run;
    collected.resize(run);
    return collected;
  }
  // Fallback when nothing overlaps. For a detection from 2.0 to 2.2 the centre is 2.1, and the
  // nearest word is used only if its centre is within fallbackRadius of 2.1.
  const auto nearest = nearestWord(wordTimings, (start + end) / 2);
  if (nearest && nearest->distance <= fallbackRadius) return {nearest->index};
  return {};
}

// Linear scan by distance between word centres. The strict comparison makes the earliest word win
// ties, and an empty list gives nullopt.
std::optional<VocabularyRescorer::NearestWord> VocabularyRescorer::nearestWord(
    const std::vector<WordTiming>& wordTimings, double center) {
  std::optional<NearestWord> best;
  for (size_t i = 0; i < wordTimings.size(); ++i) {
    const double distance = std::abs((wordTimings[i].startTime + wordTimings[i].endTime) / 2 - center);
    if (!best || distance < best->distance) best = NearestWord{static_cast<int64_t>(i), distance};
  }
  return best;
}

}  // namespace sonalith
