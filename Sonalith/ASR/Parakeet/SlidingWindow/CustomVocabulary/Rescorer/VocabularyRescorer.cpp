// The rescorer itself: configuration, creation and the term-centric pass.
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

#include <algorithm>
#include <cmath>

#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/RescorerPrepared.hpp"
#include "Base/UnicodeText.hpp"

namespace sonalith {
namespace {

// Least similarity accepted for multi-word spans and merged compounds. Lower thresholds are raised
// to it.
constexpr float kMultiWordFloor = 0.55f;
// A following word that alone reaches this similarity to a single-word form counts as its own
// match, so it is not merged into a compound.
constexpr float kCompoundPieceMatch = 0.9f;
// The spotter rescue pass runs only for vocabularies with at most this many terms.
constexpr size_t kMaxRescueVocabulary = 10;

// Joins pieces[first] through pieces[first + count - 1] with single spaces. The caller must keep
// first + count within pieces.
std::string joined(const std::vector<std::string>& pieces, size_t first, size_t count) {
  std::string out;
  for (size_t k = first; k < first + count; ++k) {
    if (!out.empty()) out += ' ';
    out += pieces[k];
  }
  return out;
}

// Builds one Prepared::Term per vocabulary term, in vocabulary order. Both the term-centric pass
// and the spotter rescue pair the two lists by index. Each term's forms are split into index lists
// by word count.
std::shared_ptr<const VocabularyRescorer::Prepared> prepare(const VocabularyRescorer& rescorer) {
  auto prepared = std::make_shared<VocabularyRescorer::Prepared>();
  for (const auto& term : rescorer.vocabulary().terms) {
    VocabularyRescorer::Prepared::Term t;
    t.forms = rescorer.buildNormalizedForms(term);
    for (size_t k = 0; k < t.forms.size(); ++k) {
      t.formTexts.push_back(similarityText(t.forms[k].normalized));
      t.formSet.insert(t.forms[k].normalized);
      (t.forms[k].wordCount >= 2 ? t.multiWordForms : t.singleWordForms).push_back(k);
    }
    t.normalizedText = VocabularyRescorer::normalizeForSimilarity(term.text());
    // CTC token ids take precedence over tokenIds. A term with neither keeps empty tokens, and the
    // term-centric pass then skips it.
    const auto& tokens = term.ctcTokenIds() ? term.ctcTokenIds() : term.tokenIds();
    if (tokens) t.tokens = *tokens;
    t.characterCount = static_cast<int64_t>(graphemeCount(term.text()));
    prepared->terms.push_back(std::move(t));
  }
  prepared->vocabularyNormalizedSet = rescorer.buildVocabularyNormalizedSet();
  return prepared;
}

// The best form among `forms` for a text: only a strictly greater similarity replaces it.
struct BestForm {
  // Starts at zero, so a text that scores zero against every form leaves matchedAlias empty.
  float similarity = 0;
  std::optional<std::string> matchedAlias;

  void consider(const VocabularyRescorer::Prepared::Term& term, const std::vector<size_t>& forms,
                const SimilarityText& text) {
    for (size_t k : forms) {
      const float s = sonalith::similarity(text, term.formTexts[k]);
      if (s > similarity) {
        similarity = s;
        matchedAlias = term.forms[k].matchedAlias;
      }
    }
  }
};

// Checks only single-word forms. It tells whether a neighbouring word already matches the term on
// its own.
bool anyFormReaches(const VocabularyRescorer::Prepared::Term& term, const SimilarityText& text, float level) {
  return std::any_of(term.singleWordForms.begin(), term.singleWordForms.end(),
                     [&](size_t k) { return similarity(text, term.formTexts[k]) >= level; });
}

}  // namespace

// String names for CandidateOrigin. candidateOriginFromRawValue maps them back, and an unknown
// string gives nullopt.
std::string_view VocabularyRescorer::rawValue(CandidateOrigin origin) {
  switch (origin) {
    case CandidateOrigin::termCentricSingleWord: return "termCentricSingleWord";
    case CandidateOrigin::termCentricMultiWord: return "termCentricMultiWord";
    case CandidateOrigin::spotterRescue: return "spotterRescue";
  }
  return {};
}

// Tries each origin in turn and returns the one whose rawValue equals raw.
std::optional<VocabularyRescorer::CandidateOrigin> VocabularyRescorer::candidateOriginFromRawValue(
    std::string_view raw) {
  for (auto origin : {CandidateOrigin::termCentricSingleWord, CandidateOrigin::termCentricMultiWord,
                      CandidateOrigin::spotterRescue}) {
    if (rawValue(origin) == raw) return origin;
  }
  return std::nullopt;
}

// String names for LegacyApplicationOutcome. legacyApplicationOutcomeFromRawValue maps them back.
std::string_view VocabularyRescorer::rawValue(LegacyApplicationOutcome outcome) {
  switch (outcome) {
    case LegacyApplicationOutcome::applied: return "applied";
    case LegacyApplicationOutcome::rejectedByComparison: return "rejectedByComparison";
    case LegacyApplicationOutcome::unavailableEvidence: return "unavailableEvidence";
    case LegacyApplicationOutcome::supersededByOverlap: return "supersededByOverlap";
  }
  return {};
}

std::optional<VocabularyRescorer::LegacyApplicationOutcome> VocabularyRescorer::legacyApplicationOutcomeFromRawValue(
    std::string_view raw) {
  for (auto outcome : {LegacyApplicationOutcome::applied, LegacyApplicationOutcome::rejectedByComparison,
                       LegacyApplicationOutcome::unavailableEvidence, LegacyApplicationOutcome::supersededByOverlap}) {
    if (rawValue(outcome) == raw) return outcome;
  }
  return std::nullopt;
}

// Built once on first call. The values are positional, so their order must follow the order of
// Config's fields.
const VocabularyRescorer::Config& VocabularyRescorer::Config::defaultConfig() {
  namespace C = ContextBiasingConstants;
  static const Config config{C::defaultUseAdaptiveThresholds,
                             C::defaultReferenceTokenCount,
                             C::defaultShortTermCbwTaperPivot(),
                             C::defaultShortTermCbwTaperExponent(),
                             C::defaultSpotterRescueMinSimilarity(),
                             C::defaultSpotterRescueMultiWordMinSimilarity(),
                             C::defaultSpotterRescueEnabled()};
  return config;
}

// Scales the base weight by how many tokens the term has. Short-term taper example: with pivot 4,
// exponent 1 and 2 tokens, the ratio is 0.5 and the weight is halved. Long-term boost example:
// with reference 5 and 10 tokens, the weight is multiplied by 1 + 0.3·log2(2) = 1.3. A pivot below
// 2 turns the taper off, and a token count of zero is treated as one.
float VocabularyRescorer::Config::adaptiveCbw(float baseCbw, int64_t tokenCount) const {
  if (!useAdaptiveThresholds) return baseCbw;
  if (shortTermCbwTaperPivot >= 2 && tokenCount < shortTermCbwTaperPivot) {
    const float ratio = static_cast<float>(std::max<int64_t>(tokenCount, 1)) / static_cast<float>(shortTermCbwTaperPivot);
    return baseCbw * std::pow(ratio, shortTermCbwTaperExponent);
  }
  // A reference below one token would divide by zero; one token is the least a term has.
  const int64_t reference = std::max<int64_t>(referenceTokenCount, 1);
  if (tokenCount > reference) {
    return baseCbw * (1.0f + 0.3f * std::log2(static_cast<float>(tokenCount) / static_cast<float>(reference)));
  }
  return baseCbw;
}

VocabularyRescorer::VocabularyRescorer(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                                       std::optional<CtcTokenizer> tokenizer, Config config)
    : spotter_(std::move(spotter)),
      vocabulary_(std::move(vocabulary)),
      tokenizer_(std::move(tokenizer)),
      config_(config) {
  // prepare reads vocabulary() and the rescorer's helpers, so it runs only after every member has
  // been initialized.
  prepared_ = prepare(*this);
}

// The tokenizer comes from the explicit directory if one is given, otherwise from the spotter's
// model directory if that is non-empty, otherwise from CtcTokenizer's default load.
VocabularyRescorer VocabularyRescorer::create(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                                              Config config,
                                              const std::optional<std::filesystem::path>& ctcModelDirectory) {
  // The tokenizer belongs to the models it came with, wherever they were loaded from.
  std::optional<std::filesystem::path> folder = ctcModelDirectory;
  if (!folder && !spotter.models().directory.empty()) folder = spotter.models().directory;
  CtcTokenizer tokenizer = folder ? CtcTokenizer::load(*folder) : CtcTokenizer::load();
  return VocabularyRescorer(std::move(spotter), std::move(vocabulary), std::move(tokenizer), config);
}

// Runs the term-centric pass on word timings built from the token timings, with no evidence
// collection.
VocabularyRescorer::RescoreOutput VocabularyRescorer::ctcTokenRescore(
    std::string_view transcript, const std::vector<TokenTiming>& tokenTimings, const CtcLogProbs& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity) const {
  return rescoreWithConstrainedCTCTermCentric(transcript, buildWordTimings(tokenTimings), logProbs, frameDuration,
                                              cbw, marginSeconds, minSimilarity, nullptr);
}

// Runs the same pass with a collector and discards the rescored text. It returns the base text,
// the base words (aligned to their UTF-8 ranges in the transcript) and every evaluated candidate.
VocabularyRescorer::CandidateEvidenceOutput VocabularyRescorer::ctcTokenEvaluateCandidates(
    std::string_view transcript, const std::vector<TokenTiming>& tokenTimings, const CtcLogProbs& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity) const {
  const auto wordTimings = buildWordTimings(tokenTimings);
  CandidateEvidenceCollector collector;
  collector.baseText = std::string(transcript);
  for (const auto& w : wordTimings) collector.baseWords.push_back(w.word);
  collector.baseWordUTF8Ranges = alignBaseWordsToUTF8Ranges(transcript, collector.baseWords);
  (void)rescoreWithConstrainedCTCTermCentric(transcript, wordTimings, logProbs, frameDuration, cbw, marginSeconds,
                                             minSimilarity, &collector);
  return {collector.baseText, collector.baseWords, std::move(collector.candidates)};
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreWithConstrainedCTCTermCentric(
    std::string_view transcript, const std::vector<WordTiming>& wordTimings, const CtcLogProbs& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity,
    CandidateEvidenceCollector* candidateEvidence) const {
  // Without words or log probabilities the transcript comes back unchanged, with the flag false
  // and no replacements.
  if (wordTimings.empty() || logProbs.empty()) return {std::string(transcript), {}, false, {}};

  const size_t n = wordTimings.size();
  // These four containers are filled by the passes below and handed to finalizeReplacements, which
  // settles the candidates.
  std::vector<WordTiming> modifiedWords = wordTimings;
  std::set<int64_t> replacedIndices;
  std::vector<PendingReplacement> pending;
  std::vector<RescoringResult> replacements;
  const Prepared& prepared = *prepared_;
  const auto& vocabularySet = prepared.vocabularyNormalizedSet;

  // Every word and every span of two to four words, normalized once for all terms. A span's
  // normalized text is its normalized words joined by spaces, as normalizing the joined words
  // gives.
  std::vector<std::string> words, normalized;
  std::vector<SimilarityText> normalizedTexts;
  for (const auto& w : wordTimings) {
    words.push_back(w.word);
    normalized.push_back(normalizeForSimilarity(w.word));
    normalizedTexts.push_back(similarityText(normalized.back()));
  }
  struct Span {
    std::string normalized;
    SimilarityText text;
  };
  // Indexed by span length, so slots 0 and 1 stay empty. spans[length][s] is the span of that
  // length starting at word s. Empty normalized words are left out of the join, so a span made
  // only of empty words has empty text and is skipped later.
  std::vector<std::vector<Span>> spans(5);  // by length
  for (size_t length = 2; length <= 4 && length <= n; ++length) {
    for (size_t s = 0; s + length <= n; ++s) {
      std::string p;
      for (size_t k = s; k < s + length; ++k) {
        if (normalized[k].empty()) continue;
        if (!p.empty()) p += ' ';
        p += normalized[k];
      }
      SimilarityText text = similarityText(p);
      spans[length].push_back({std::move(p), std::move(text)});
    }
  }

  // Builds a candidate for words first through first + length - 1, evaluates it against the log
  // probabilities, and records evidence. It queues the candidate only when evaluation says to
  // replace, keeping the similarity alongside.
  auto propose = [&](CandidateOrigin origin, const CustomVocabularyTerm& term, const Prepared::Term& t,
                     const BestForm& best, size_t first, size_t length) {
    CTCMatchCandidate candidate;
    candidate.origin = origin;
    candidate.originalPhrase = joined(words, first, length);
    candidate.vocabTerm = term.text();
    candidate.matchedAlias = best.matchedAlias;
    candidate.vocabTokens = t.tokens;
    candidate.similarity = best.similarity;
    candidate.spanLength = static_cast<int64_t>(length);
    for (size_t k = first; k < first + length; ++k) candidate.spanIndices.push_back(static_cast<int64_t>(k));
    candidate.tokenRange = tokenRange(candidate.spanIndices, wordTimings);
    candidate.spanStartTime = wordTimings[first].startTime;
    candidate.spanEndTime = wordTimings[first + length - 1].endTime;
    CTCMatchResult result = evaluateCTCMatch(candidate, logProbs, frameDuration, cbw, marginSeconds);
    const auto id = recordCandidateEvidence(candidate, result, candidateEvidence);
    if (result.shouldReplace) pending.push_back({id, std::move(candidate), std::move(result), best.similarity});
  };

  for (size_t index = 0; index < vocabulary_.terms.size(); ++index) {
    const CustomVocabularyTerm& term = vocabulary_.terms[index];
    const Prepared::Term& t = prepared.terms[index];
    if (t.characterCount < vocabulary_.minTermLength) continue;
    if (t.tokens.empty() || t.forms.empty()) continue;
    // A term's own minSimilarity overrides the caller's value.
    const float threshold = term.minSimilarity().value_or(minSimilarity);
    // True when the text is exactly a form of some other vocabulary term.
    auto spellsAnotherTerm = [&](const std::string& p) {
      return vocabularySet.contains(p) && !t.formSet.contains(p);
    };

    if (!t.multiWordForms.empty()) {
      int64_t fewest = INT64_MAX, most = 0;
      for (size_t k : t.multiWordForms) {
        fewest = std::min(fewest, t.forms[k].wordCount);
        most = std::max(most, t.forms[k].wordCount);
      }
      // Span lengths run from the fewest form words up to one more than the most, kept within
      // 2..4. Example: forms of 2 and 3 words search lengths 2, 3 and 4. A form of only 5 words
      // gives lo 5 > hi 4.
      const auto lo = static_cast<size_t>(std::max<int64_t>(2, fewest));
      const auto hi = static_cast<size_t>(std::min<int64_t>(most + 1, 4));
      if (lo > hi) continue;  // only phrases of five or more words: nothing to search for
      const float floor = threshold <= kMultiWordFloor ? kMultiWordFloor : threshold;
      for (size_t length = lo; length <= hi && length <= n; ++length) {
        for (size_t s = 0; s + length <= n; ++s) {
          const Span& span = spans[length][s];
          if (span.normalized.empty()) continue;
          BestForm best;
          best.consider(t, t.multiWordForms, span.text);
          // Spans that already read as the term, or that spell another term, are not proposed.
          if (span.normalized == t.normalizedText || spellsAnotherTerm(span.normalized)) continue;
          if (best.similarity >= floor) propose(CandidateOrigin::termCentricMultiWord, term, t, best, s, length);
        }
      }
    }

    if (t.singleWordForms.empty()) continue;
    // Each word is tried alone, then possibly merged with the next one or two words to catch a
    // term split into pieces.
    for (size_t i = 0; i < n; ++i) {
      const std::string& w = normalized[i];
      if (w.empty() || w == t.normalizedText || spellsAnotherTerm(w)) continue;
      BestForm best;
      best.consider(t, t.singleWordForms, normalizedTexts[i]);
      size_t pieces = 1;
      const bool hasNext = i + 1 < n && !normalized[i + 1].empty();
      const bool hasNext2 = hasNext && i + 2 < n && !normalized[i + 2].empty();
      const bool nextMatches = hasNext && anyFormReaches(t, normalizedTexts[i + 1], kCompoundPieceMatch);
      // A two-word merge is tried only for terms of four or more characters, and only when the
      // next word is not already a match by itself. For example, two pieces that together spell
      // the term compare as one word.
      if (hasNext && t.characterCount >= 4 && !nextMatches) {
        const float before = best.similarity;
        best.consider(t, t.singleWordForms,
                      concatenated(normalizedTexts[i], normalizedTexts[i + 1], w + normalized[i + 1]));
        // The span grows only if merging strictly raises the similarity.
        if (best.similarity > before) pieces = 2;
      }
      // A three-word merge needs eight or more characters and neither following word matching on
      // its own. It is compared against the best score so far, which may come from the two-word
      // merge.
      if (hasNext2 && t.characterCount >= 8 && !nextMatches &&
          !anyFormReaches(t, normalizedTexts[i + 2], kCompoundPieceMatch)) {
        const std::string two = w + normalized[i + 1];
        const SimilarityText twoText = concatenated(normalizedTexts[i], normalizedTexts[i + 1], two);
        const float before = best.similarity;
        best.consider(t, t.singleWordForms,
                      concatenated(twoText, normalizedTexts[i + 2], two + normalized[i + 2]));
        if (best.similarity > before) pieces = 3;
      }
      float needed = threshold;
      // Merged compounds need at least the multi-word floor.
      if (pieces > 1 && threshold <= kMultiWordFloor) needed = kMultiWordFloor;
      // The length-ratio rules apply only to a candidate that is a single word.
      if (pieces == 1) needed = checkLengthRatioRules(w, term.text(), best.similarity, needed);
      const std::vector<std::string> spanWords(normalized.begin() + static_cast<std::ptrdiff_t>(i),
                                               normalized.begin() + static_cast<std::ptrdiff_t>(i + pieces));
      // The stopword rules can drop the candidate outright or replace the needed similarity.
      const auto stopword = checkStopwordRules(w, static_cast<int64_t>(pieces), spanWords, term.text(), needed);
      if (stopword.shouldSkip) continue;
      needed = stopword.adjustedMinSimilarity;
      if (best.similarity >= needed) propose(CandidateOrigin::termCentricSingleWord, term, t, best, i, pieces);
    }
  }

  // Rescue candidates join the same pending list, so finalizeReplacements resolves them together
  // with the term-centric ones.
  if (config_.spotterRescueEnabled && vocabulary_.terms.size() <= kMaxRescueVocabulary) {
    collectSpotterAnchoredCandidates(wordTimings, logProbs, frameDuration, cbw, marginSeconds, vocabularySet, pending,
                                     candidateEvidence);
  }
  return finalizeReplacements(pending, modifiedWords, replacedIndices, replacements, candidateEvidence);
}

}  // namespace sonalith
