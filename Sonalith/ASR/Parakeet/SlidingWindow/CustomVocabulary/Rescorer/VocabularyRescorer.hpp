#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "Sonalith/ASR/Parakeet/ASRTypes.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.hpp"

namespace sonalith {

// Whether a token text begins with the word-boundary mark U+2581 or a space, and the text
// without that first character (unchanged when it has neither).
bool isWordBoundary(std::string_view tokenText);
std::string_view stripWordBoundaryPrefix(std::string_view tokenText);

// Rewrites a transcript toward a custom vocabulary. Text similarity nominates spans of words;
// the constrained CTC scores of the same audio decide: a term replaces the words only where
// its boosted alignment beats theirs. An immutable value; share it between threads freely.
class VocabularyRescorer {
 public:
  // A half-open range [lower, upper) of indices or byte offsets.
  struct Range {
    int64_t lower = 0;
    int64_t upper = 0;
    bool empty() const { return upper <= lower; }
    bool operator==(const Range&) const = default;
  };

  struct Config {
    bool useAdaptiveThresholds = true;
    int64_t referenceTokenCount = 3;
    int64_t shortTermCbwTaperPivot = 1;  // tapers only from 2 on
    float shortTermCbwTaperExponent = 2.0f;
    float spotterRescueMinSimilarity = 0.0f;           // a detection over one word
    float spotterRescueMultiWordMinSimilarity = 0.0f;  // over two to four words
    bool spotterRescueEnabled = true;

    // The switches of the environment as they were at the first call; later changes are not seen.
    static const Config& defaultConfig();
    // The boost weight for a term of `tokenCount` CTC tokens: tapered below the pivot, raised
    // logarithmically above the reference count.
    float adaptiveCbw(float baseCbw, int64_t tokenCount) const;
    bool operator==(const Config&) const = default;
  };

  enum class CandidateOrigin { termCentricSingleWord, termCentricMultiWord, spotterRescue };
  enum class LegacyApplicationOutcome { applied, rejectedByComparison, unavailableEvidence, supersededByOverlap };
  static std::string_view rawValue(CandidateOrigin origin);
  static std::optional<CandidateOrigin> candidateOriginFromRawValue(std::string_view raw);
  static std::string_view rawValue(LegacyApplicationOutcome outcome);
  static std::optional<LegacyApplicationOutcome> legacyApplicationOutcomeFromRawValue(std::string_view raw);

  // One applied replacement.
  struct RescoringResult {
    std::string originalWord;
    float originalScore = 0;
    std::optional<std::string> replacementWord;  // the term, without the words' punctuation
    std::optional<float> replacementScore;
    bool shouldReplace = false;
    std::string reason;
    bool operator==(const RescoringResult&) const = default;
  };

  struct RescoreOutput {
    std::string text;
    std::vector<RescoringResult> replacements;  // in the order applied
    bool wasModified = false;
    std::vector<std::string> detectedTerms;  // filled by the boosting session
    bool operator==(const RescoreOutput&) const = default;
  };

  struct WordTiming {
    std::string word;
    double startTime = 0;
    double endTime = 0;
    std::optional<Range> tokenRange;  // into the token timings; none when tokens were skipped inside
    bool operator==(const WordTiming&) const = default;
  };

  // One evaluated candidate and its fate, for callers that inspect decisions.
  struct CandidateEvidence {
    int64_t candidateID = 0;
    CandidateOrigin origin = CandidateOrigin::termCentricSingleWord;
    std::string basePhrase;
    std::string canonicalTerm;
    std::optional<std::string> matchedAlias;
    float similarity = 0;
    std::optional<float> rawVocabularyCTCScore;
    std::optional<float> rawOriginalCTCScore;
    std::optional<float> effectiveBoost;
    Range wordRange;
    std::optional<Range> tokenRange;
    std::optional<Range> baseTextUTF8Range;
    std::optional<double> startTime;
    std::optional<double> endTime;
    bool comparisonPassed = false;
    LegacyApplicationOutcome legacyOutcome = LegacyApplicationOutcome::unavailableEvidence;
    std::string reason;
    bool operator==(const CandidateEvidence&) const = default;
  };

  struct CandidateEvidenceOutput {
    std::string baseText;
    std::vector<std::string> baseWords;
    std::vector<CandidateEvidence> candidates;
    bool operator==(const CandidateEvidenceOutput&) const = default;
  };

  // One normalized spelling of a term; no alias for the canonical text.
  struct NormalizedForm {
    std::string normalized;
    int64_t wordCount = 0;
    std::optional<std::string> matchedAlias;
    bool operator==(const NormalizedForm&) const = default;
  };

  struct CTCMatchCandidate {
    CandidateOrigin origin = CandidateOrigin::termCentricSingleWord;
    std::string originalPhrase;  // the span's words joined by single spaces
    std::string vocabTerm;       // the term's text, never an alias
    std::optional<std::string> matchedAlias;
    std::vector<int64_t> vocabTokens;
    float similarity = 0;
    int64_t spanLength = 0;
    std::vector<int64_t> spanIndices;
    std::optional<Range> tokenRange;
    double spanStartTime = 0;
    double spanEndTime = 0;
  };

  struct CTCMatchResult {
    bool shouldReplace = false;
    bool comparisonWasPerformed = false;
    float originalScore = 0;
    float boostedVocabScore = 0;
    std::optional<float> rawVocabularyCTCScore;
    std::optional<float> rawOriginalCTCScore;
    std::optional<float> effectiveBoost;
    std::string replacement;
    std::string reason;
  };

  struct PendingReplacement {
    std::optional<int64_t> candidateID;
    CTCMatchCandidate candidate;
    CTCMatchResult result;
    float similarity = 0;
  };

  struct ReplacementArbitration {
    std::vector<PendingReplacement> accepted;  // in arbitration order
  };

  struct CandidateEvidenceCollector {
    std::string baseText;
    std::vector<std::string> baseWords;
    std::vector<std::optional<Range>> baseWordUTF8Ranges;
    std::vector<CandidateEvidence> candidates;
  };

  struct StopwordDecision {
    bool shouldSkip = false;
    float adjustedMinSimilarity = 0;
  };

  struct NearestWord {
    int64_t index = 0;
    double distance = 0;
  };

  // `tokenizer` tokenizes original words for the comparison; without it no candidate wins.
  VocabularyRescorer(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                     std::optional<CtcTokenizer> tokenizer, Config config);

  // Loads the tokenizer from `ctcModelDirectory`, else from the folder the spotter's models came
  // from, else from the default CTC folder. Throws CtcTokenizer::Error.
  static VocabularyRescorer create(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary, Config config,
                                   const std::optional<std::filesystem::path>& ctcModelDirectory = std::nullopt);

  const CtcKeywordSpotter& spotter() const { return spotter_; }
  const CustomVocabularyContext& vocabulary() const { return vocabulary_; }
  const std::optional<CtcTokenizer>& ctcTokenizer() const { return tokenizer_; }
  const Config& config() const { return config_; }

  // --- Entries ---

  RescoreOutput ctcTokenRescore(std::string_view transcript, const std::vector<TokenTiming>& tokenTimings,
                                const CtcLogProbs& logProbs, double frameDuration, float cbw, double marginSeconds,
                                float minSimilarity) const;
  CandidateEvidenceOutput ctcTokenEvaluateCandidates(std::string_view transcript,
                                                     const std::vector<TokenTiming>& tokenTimings,
                                                     const CtcLogProbs& logProbs, double frameDuration, float cbw,
                                                     double marginSeconds, float minSimilarity) const;
  // The term-centric pass with the rescue and finalization; `candidateEvidence` may be null.
  RescoreOutput rescoreWithConstrainedCTCTermCentric(std::string_view transcript,
                                                     const std::vector<WordTiming>& wordTimings,
                                                     const CtcLogProbs& logProbs, double frameDuration, float cbw,
                                                     double marginSeconds, float minSimilarity,
                                                     CandidateEvidenceCollector* candidateEvidence) const;

  // --- Text utilities ---

  static std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokenTimings);
  // Lower-cased letters, marks, numbers, "'" and "-", words separated by single spaces.
  static std::string normalizeForSimilarity(std::string_view text);
  // 1 - edit distance / longer length, over lower-cased user-perceived characters.
  static float stringSimilarity(std::string_view a, std::string_view b);
  static std::vector<NormalizedForm> normalizedForms(std::string_view canonicalTerm,
                                                     const std::vector<std::string>& aliases);
  // With the aliases of every vocabulary term spelled like this one.
  std::vector<NormalizedForm> buildNormalizedForms(const CustomVocabularyTerm& term) const;
  std::unordered_set<std::string> buildVocabularyNormalizedSet() const;
  // Raises the replacement's first character when the original's is upper-case.
  static std::string preserveCapitalization(std::string_view original, std::string_view replacement);
  // Where each word's letters lie in the text as UTF-8 byte offsets, when the words place
  // in exactly one way.
  static std::vector<std::optional<Range>> alignBaseWordsToUTF8Ranges(std::string_view baseText,
                                                                      const std::vector<std::string>& baseWords);
  static std::optional<std::string> substring(std::string_view text, Range utf8Range);

  // --- Match evaluation ---

  // The span's range in the token timings, when its words are consecutive and their token
  // ranges follow each other exactly.
  static std::optional<Range> tokenRange(const std::vector<int64_t>& spanIndices,
                                         const std::vector<WordTiming>& wordTimings);
  CTCMatchResult evaluateCTCMatch(const CTCMatchCandidate& candidate, const CtcLogProbs& logProbs,
                                  double frameDuration, float cbw, double marginSeconds) const;
  static float checkLengthRatioRules(std::string_view normalizedWord, std::string_view vocabTerm,
                                     float currentSimilarity, float minSimilarity);
  static StopwordDecision checkStopwordRules(std::string_view normalizedWord, int64_t spanLength,
                                             const std::vector<std::string>& spanWords, std::string_view vocabTerm,
                                             float currentSimilarity);
  static const std::unordered_set<std::string>& stopwords();
  static const std::unordered_set<std::string>& multiWordStopwords();

  // --- Spotter-anchored rescue ---

  void collectSpotterAnchoredCandidates(const std::vector<WordTiming>& wordTimings, const CtcLogProbs& logProbs,
                                        double frameDuration, float cbw, double marginSeconds,
                                        const std::unordered_set<std::string>& vocabularyNormalizedSet,
                                        std::vector<PendingReplacement>& pendingReplacements,
                                        CandidateEvidenceCollector* candidateEvidence) const;
  static std::vector<int64_t> wordIndices(const std::vector<WordTiming>& wordTimings, double start, double end,
                                          double fallbackRadius);
  static std::optional<NearestWord> nearestWord(const std::vector<WordTiming>& wordTimings, double center);

  // --- Arbitration and finalization ---

  static ReplacementArbitration arbitratePendingReplacements(const std::vector<PendingReplacement>& pending,
                                                             const std::set<int64_t>& occupiedIndices);
  static RescoreOutput finalizeReplacements(const std::vector<PendingReplacement>& pendingReplacements,
                                            std::vector<WordTiming>& modifiedWords, std::set<int64_t>& replacedIndices,
                                            std::vector<RescoringResult>& replacements,
                                            CandidateEvidenceCollector* candidateEvidence);
  static std::optional<int64_t> recordCandidateEvidence(const CTCMatchCandidate& candidate,
                                                        const CTCMatchResult& result,
                                                        CandidateEvidenceCollector* candidateEvidence);
  static void reconcileLegacyOutcomes(std::vector<CandidateEvidence>& candidates,
                                      const std::set<int64_t>& appliedCandidateIDs);
  static std::string nonNumericComparisonReason(std::string_view legacyReason, bool comparisonWasPerformed,
                                                bool comparisonPassed);
  // The term with the punctuation that the span's first word begins with and its last word
  // ends with, each unless the term already has it, and the last word's possessive ("'s", "’s")
  // unless the term ends with one.
  static std::string wrapInSpanPunctuation(std::string_view term, const std::vector<std::string>& spanWords);

  // What the passes need of every term, prepared once per rescorer.
  struct Prepared;

 private:
  CtcKeywordSpotter spotter_;
  CustomVocabularyContext vocabulary_;
  std::optional<CtcTokenizer> tokenizer_;
  Config config_;
  std::shared_ptr<const Prepared> prepared_;
};

}  // namespace sonalith
