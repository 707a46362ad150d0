#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Sonalith/ASR/Parakeet/ASRTypes.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModels.hpp"
#include "Base/AppLogger.hpp"

namespace sonalith {

// One vocabulary bound to one loaded CTC model set: rewrites every transcript a recognizer
// produces toward the vocabulary and reports the terms heard in its audio. Immutable after
// creation; copy and share it freely.
class VocabularyBoostingSession {
 public:
  // Encodes the terms that have no CTC tokens with the tokenizer of the folder the models came
  // from (terms left without tokens are dropped). Throws CtcTokenizer::Error.
  VocabularyBoostingSession(CustomVocabularyContext vocabulary, const CtcModels& ctcModels,
                            std::optional<VocabularyRescorer::Config> config = std::nullopt);

  // `tokenTimings` are in seconds from the start of `audioSamples` (16 kHz mono). Nothing to
  // report gives no result; failures are logged, never thrown.
  std::optional<VocabularyRescorer::RescoreOutput> rescore(std::string_view text,
                                                           const std::vector<TokenTiming>& tokenTimings,
                                                           std::span<const float> audioSamples) const;

  const CustomVocabularyContext& vocabulary() const { return vocabulary_; }

  // The configuration of recognizers that boost without one of their own; the environment is
  // read at the first call.
  static const VocabularyRescorer::Config& itnDefaultConfig();
  // Each detected term once, in the order first heard, spelled as in the vocabulary.
  static std::vector<std::string> detectedTermTexts(std::vector<CtcKeywordSpotter::KeywordDetection> detections);

 private:
  AppLogger logger_;
  CustomVocabularyContext vocabulary_;
  CtcKeywordSpotter spotter_;
  VocabularyRescorer rescorer_;
  ContextBiasingConstants::VocabSizeConfig vocabSizeConfig_;
};

}  // namespace sonalith
