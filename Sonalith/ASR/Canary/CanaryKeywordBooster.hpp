#pragma once

#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.hpp"

namespace sonalith {

// Corrects a finished Canary transcript toward a vocabulary: a CTC spotter hears which terms
// were spoken in the same audio and when; each heard term replaces the run of words most like
// it, or, when none is close enough, is inserted where its time falls. Works on words between
// spaces. A value without mutable state; copies share the loaded models.
struct CanaryKeywordBooster {
  struct Result {
    std::string text;
    std::vector<std::string> detected;  // every heard term once, in code-point order
    std::vector<std::string> applied;   // terms written into the text, in order
    bool operator==(const Result&) const = default;
  };
  // What the spotter heard of one term.
  struct Detection {
    CustomVocabularyTerm term;
    float score = 0;
    double startTime = 0;  // seconds
  };

  std::shared_ptr<const CtcKeywordSpotter> spotter;
  std::shared_ptr<const CtcTokenizer> tokenizer;
  float minScore = 0;          // spotter scale: the higher, the surer
  float minSimilarity = 0;     // lowest similarity of a run that may be replaced
  float maxSimilarity = 0.97f;  // from here a run counts as already right
  bool insertOnMiss = false;
  float insertScoreFloor = 0;  // lowest score of a term that may be inserted

  // The 110M CTC models and tokenizer from the default folder (downloaded when missing), blank
  // 1024, `maxSimilarity` 0.97.
  static CanaryKeywordBooster load(float minScore, float minSimilarity, bool insertOnMiss, float insertScoreFloor,
                                   std::stop_token stop = {});

  // Spots the vocabulary's terms in 16 kHz mono samples and writes them into the transcript.
  // The spotter's errors pass through.
  Result boost(const std::string& transcript, std::span<const float> audioSamples,
               const CustomVocabularyContext& vocabulary, std::stop_token stop = {}) const;

  // The writing step over given detections, for `sampleCount` samples of audio.
  Result apply(const std::string& transcript, int64_t sampleCount, std::span<const Detection> detections) const;

  // Terms without CTC token ids get their text's encoding (word boundary first).
  CustomVocabularyContext tokenized(const CustomVocabularyContext& vocabulary) const;
  // Lower-cased, punctuation dropped.
  static std::string normalize(std::string_view text);
};

}  // namespace sonalith
