// The acoustic decision: does the term, boosted, align better in the span's window than the
// transcript's own words? Plus the similarity rules applied before it.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"
#include "Base/UnicodeText.hpp"

namespace sonalith {
namespace {

// The original score of a comparison that was not made; finite() then leaves its raw diagnostic
// absent.
constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();

// Keeps only finite values, so an infinite or NaN score becomes an absent diagnostic rather than a
// number.
std::optional<float> finite(float x) { return std::isfinite(x) ? std::optional<float>(x) : std::nullopt; }

// A frame index from seconds, truncated toward zero; times that are not finite or a frame
// duration that is not positive give frame 0, so the window comes out empty or short.
int64_t frameOf(double seconds, double frameDuration) {
  // The negated comparison also sends a NaN frame duration to frame 0.
  if (!(frameDuration > 0) || !std::isfinite(seconds) || !std::isfinite(frameDuration)) return 0;
  const double frames = seconds / frameDuration;
  // Clamping before the cast keeps a huge quotient inside int64_t. For example, 1e300 seconds
  // becomes 1e15 frames, and windowEnd is later cut to the log-prob count.
  constexpr double limit = 1e15;
  return static_cast<int64_t>(std::clamp(frames, -limit, limit));
}

// Renders the scores in the reason text with two decimals, for example -9.00.
std::string twoDecimals(float x) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", static_cast<double>(x));
  return buffer;
}

// The phrase without the non-letters its first word begins with and its last word ends with.
std::string withoutSpanPunctuation(std::string_view phrase) {
  // Works on grapheme clusters, so a letter with a combining accent stays whole. Inner punctuation
  // is kept: "(c.d)." becomes "c.d". A phrase with no word character becomes empty.
  const auto characters = graphemeClusters(phrase);
  size_t first = 0, end = characters.size();
  while (first < end && !isWordCharacter(characters[first])) ++first;
  while (end > first && !isWordCharacter(characters[end - 1])) --end;
  std::string out;
  for (size_t k = first; k < end; ++k) out += characters[k];
  return out;
}

std::unordered_set<std::string> wordSet(std::initializer_list<const char*> words) {
  std::unordered_set<std::string> set;
  for (const char* w : words) set.insert(w);
  return set;
}

}  // namespace

// Built once on the first call. checkStopwordRules looks up one-word spans here as given.
const std::unordered_set<std::string>& VocabularyRescorer::stopwords() {
  static const auto set = wordSet(
      {"a",      "an",    "the",     "some",  "any",   "no",     "every",   "each",  "all",   "and",   "or",
       "but",    "so",    "if",      "then",  "than",  "as",     "in",      "on",    "at",    "to",    "for",
       "of",     "with",  "by",      "from",  "up",    "down",   "out",     "about", "into",  "over",  "after",
       "before", "between", "under", "is",    "are",   "was",    "were",    "be",    "been",  "being", "am",
       "have",   "has",   "had",     "do",    "does",  "did",    "will",    "would", "can",   "could", "go",
       "goes",   "went",  "come",    "comes", "came",  "get",    "got",     "take",  "took",  "make",  "made",
       "say",    "said",  "see",     "saw",   "know",  "knew",   "think",   "thought", "i",   "you",   "he",
       "she",    "it",    "we",      "they",  "me",    "him",    "her",     "us",    "them",  "my",    "your",
       "his",    "its",   "our",     "their", "this",  "that",   "these",   "those", "who",   "what",  "which",
       "where",  "when",  "how",     "why",   "just",  "also",   "only",    "even",  "still", "now",   "here",
       "there",  "very",  "well",    "back",  "way",   "own",    "new",     "old",   "good",  "great", "first",
       "last"});
  return set;
}

// A copy of stopwords() with the listed verbs, adverbs and adjectives erased. Only the remaining
// words raise the required similarity of a multi-word span.
const std::unordered_set<std::string>& VocabularyRescorer::multiWordStopwords() {
  static const auto set = [] {
    auto s = stopwords();
    for (const char* w : {"go",    "goes", "went", "come", "comes", "came", "get",   "got",  "take",  "took",
                          "make",  "made", "say",  "said", "see",   "saw",  "know",  "knew", "think", "thought",
                          "just",  "also", "only", "even", "still", "now",  "here",  "there", "very", "well",
                          "back",  "way",  "own",  "new",  "old",   "good", "great", "first", "last"}) {
      s.erase(w);
    }
    return s;
  }();
  return set;
}

// The span's indices must be consecutive and in range, and each word needs a token range that
// starts where the previous one ended. For example, words 3,4 with ranges [10,12) and [12,15) give
// [10,15). Ranges [10,12) and [13,15), or indices 3,5, give nothing.
std::optional<VocabularyRescorer::Range> VocabularyRescorer::tokenRange(const std::vector<int64_t>& spanIndices,
                                                                        const std::vector<WordTiming>& wordTimings) {
  if (spanIndices.empty()) return std::nullopt;
  std::optional<Range> range;
  for (size_t k = 0; k < spanIndices.size(); ++k) {
    const int64_t index = spanIndices[k];
    if (index < 0 || index >= static_cast<int64_t>(wordTimings.size())) return std::nullopt;
    if (k > 0 && index != spanIndices[k - 1] + 1) return std::nullopt;
    const auto& own = wordTimings[static_cast<size_t>(index)].tokenRange;
    if (!own) return std::nullopt;
    if (!range) {
      range = *own;
    } else {
      if (own->lower != range->upper) return std::nullopt;
      range->upper = own->upper;
    }
  }
  return range;
}

VocabularyRescorer::CTCMatchResult VocabularyRescorer::evaluateCTCMatch(const CTCMatchCandidate& candidate,
                                                                        const CtcLogProbs& logProbs,
                                                                        double frameDuration, float cbw,
                                                                        double marginSeconds) const {
  // Span times become frames, widened by the margin on each side and clamped to [0,
  // logProbs.size()). For example, a frame of 0.25 s, a margin of 0.5 s and a span of 1.0–2.5 s
  // give frames 4 and 10, a margin of 2 and the window [2,12).
  const int64_t margin = frameOf(marginSeconds, frameDuration);
  const int64_t windowStart = std::max<int64_t>(0, frameOf(candidate.spanStartTime, frameDuration) - margin);
  const int64_t windowEnd = std::min<int64_t>(frameOf(candidate.spanEndTime, frameDuration) + margin,
                                              static_cast<int64_t>(logProbs.size()));
  auto score = [&](const std::vector<int64_t>& tokens) {
    return spotter_.ctcWordSpotConstrained(logProbs, tokens, windowStart, windowEnd).score;
  };
  // The term is scored before the tokenizer check, so even an unperformed result reports a raw
  // vocabulary score.
  const float vocabScore = score(candidate.vocabTokens);

  // The result of a comparison not made. It carries an original score of minus infinity, the
  // term's unboosted score as its boosted score, and the term without capitalization applied.
  auto unperformed = [&](float termScore, const char* reason) {
    CTCMatchResult r;
    r.originalScore = kMinusInfinity;
    r.boostedVocabScore = termScore;
    r.rawVocabularyCTCScore = finite(termScore);
    r.replacement = candidate.vocabTerm;
    r.reason = reason;
    return r;
  };
  if (!tokenizer_) return unperformed(vocabScore, "No tokenizer available");

  const BpeTokenizer& bpe = tokenizer_->bpeTokenizer();
  const std::vector<int64_t>* chosen = &candidate.vocabTokens;
  float bestVocab = vocabScore;
  // The recognizer's tokenizer may spell the term differently from the given tokens. Only a
  // different spelling that aligns better is used, and the chosen spelling's length feeds the
  // boost.
  const auto secondSpelling = bpe.encode(candidate.vocabTerm, false, false);
  if (!secondSpelling.empty() && secondSpelling != candidate.vocabTokens) {
    const float s = score(secondSpelling);
    if (s > bestVocab) {
      bestVocab = s;
      chosen = &secondSpelling;
    }
  }

  // The words are scored without the punctuation around the span, as the term is: marks the
  // CTC vocabulary lacks would otherwise count against the words.
  const std::string bareWords = withoutSpanPunctuation(candidate.originalPhrase);
  // A phrase that is only punctuation is not encoded. With no tokens, the result is unperformed
  // and keeps the best term score.
  const auto originalTokens = bareWords.empty() ? std::vector<int64_t>{} : bpe.encode(bareWords, false, true);
  if (originalTokens.empty()) return unperformed(bestVocab, "Empty tokens for original phrase");
  const float originalScore = score(originalTokens);

  // The comparison is strict, so a tie keeps the original words. For example, a best term score of
  // -12.0 with a boost of 3.0 gives -9.0, which beats an original score of -10.5.
  const float effectiveBoost = config_.adaptiveCbw(cbw, static_cast<int64_t>(chosen->size()));
  const float boosted = bestVocab + effectiveBoost;
  const bool shouldReplace = originalScore < boosted;

  // The phrase's first word, found by skipping leading spaces and reading up to the next space. It
  // only decides the capitalization, so "Kubernetis" makes the term start uppercase. A phrase of
  // only spaces stays as it is.
  std::string firstWord = candidate.originalPhrase;
  const size_t begin = firstWord.find_first_not_of(' ');
  if (begin != std::string::npos) firstWord = firstWord.substr(begin, firstWord.find(' ', begin) - begin);

  CTCMatchResult r;
  r.shouldReplace = shouldReplace;
  r.comparisonWasPerformed = true;
  r.originalScore = originalScore;
  r.boostedVocabScore = boosted;
  r.rawVocabularyCTCScore = finite(bestVocab);
  r.rawOriginalCTCScore = finite(originalScore);
  r.effectiveBoost = finite(effectiveBoost);
  r.replacement = preserveCapitalization(firstWord, candidate.vocabTerm);
  // For example: "CTC-vs-CTC: 'Kubernetes'=-9.00 > 'kubernetis'=-10.50".
  // nonNumericComparisonReason looks for the " > " and " <= " markers.
  r.reason = std::string(candidate.spanLength <= 1 ? "CTC-vs-CTC" : "CTC-vs-CTC (multi-word)") + ": '" +
             candidate.vocabTerm + "'=" + twoDecimals(boosted) + (shouldReplace ? " > '" : " <= '") +
             candidate.originalPhrase + "'=" + twoDecimals(originalScore);
  return r;
}

// Raises the threshold for a short word much shorter than the term. When word graphemes divided by
// term graphemes is below lengthRatioThreshold and the word has at most shortWordMaxLength
// graphemes, the result is at least shortWordSimilarity. An empty term gives an infinite ratio, so
// the threshold is never raised for it.
float VocabularyRescorer::checkLengthRatioRules(std::string_view normalizedWord, std::string_view vocabTerm,
                                                float currentSimilarity, float minSimilarity) {
  (void)currentSimilarity;
  const auto wordLength = static_cast<float>(graphemeCount(normalizedWord));
  const auto termLength = static_cast<float>(graphemeCount(vocabTerm));
  const float ratio = termLength > 0 ? wordLength / termLength : std::numeric_limits<float>::infinity();
  if (ratio < ContextBiasingConstants::lengthRatioThreshold &&
      wordLength <= static_cast<float>(ContextBiasingConstants::shortWordMaxLength)) {
    return std::max(minSimilarity, ContextBiasingConstants::shortWordSimilarity);
  }
  return minSimilarity;
}

// For one word, the flag is whether normalizedWord, looked up as given, is a stopword, and the
// similarity is unchanged. For two or more words, any word that normalizes to a multi-word
// stopword raises the similarity to at least stopwordSpanSimilarity. A span length below 1 changes
// nothing.
VocabularyRescorer::StopwordDecision VocabularyRescorer::checkStopwordRules(std::string_view normalizedWord,
                                                                            int64_t spanLength,
                                                                            const std::vector<std::string>& spanWords,
                                                                            std::string_view vocabTerm,
                                                                            float currentSimilarity) {
  (void)vocabTerm;
  if (spanLength == 1) {
    return {stopwords().contains(std::string(normalizedWord)), currentSimilarity};
  }
  if (spanLength >= 2) {
    for (const auto& w : spanWords) {
      if (multiWordStopwords().contains(normalizeForSimilarity(w))) {
        return {false, std::max(currentSimilarity, ContextBiasingConstants::stopwordSpanSimilarity)};
      }
    }
  }
  return {false, currentSimilarity};
}

}  // namespace sonalith
