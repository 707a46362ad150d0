#pragma once

#include <cstdint>

namespace sonalith::ContextBiasingConstants {

// A token id that matches any frames at no cost.
inline constexpr int64_t wildcardTokenId = -1;
// The CTC model's 1024 tokens are followed by the blank.
inline constexpr int64_t defaultBlankId = 1024;
inline constexpr float defaultMinSpotterScore = -15.0f;
inline constexpr float defaultMinVocabCtcScore = -12.0f;
inline constexpr float ctcTemperature = 1.0f;
inline constexpr float blankBias = 0.0f;
inline constexpr float minSimilarityFloor = 0.5f;
inline constexpr float defaultMinSimilarity = 0.52f;
inline constexpr float defaultMinCombinedConfidence = 0.54f;
inline constexpr float lengthRatioThreshold = 0.75f;
inline constexpr float shortWordSimilarity = 0.80f;
inline constexpr float stopwordSpanSimilarity = 0.85f;
inline constexpr float defaultCbw = 3.0f;
inline constexpr float defaultAlpha = 0.5f;
inline constexpr double defaultMarginSeconds = 0.1;
inline constexpr int64_t largeVocabThreshold = 10;
inline constexpr int64_t extraLargeVocabThreshold = 100;
inline constexpr int64_t baselineTokenCountForThreshold = 3;
inline constexpr float thresholdRelaxationPerToken = 1.0f;
inline constexpr int64_t defaultReferenceTokenCount = 3;
inline constexpr bool defaultUseAdaptiveThresholds = true;
inline constexpr int64_t shortWordMaxLength = 4;
inline constexpr bool useBkTree = false;
inline constexpr int64_t bkTreeMaxDistance = 3;
inline constexpr int64_t defaultMinTermLength = 3;

struct VocabSizeConfig {
  float minSimilarity = minSimilarityFloor;
  float cbw = 4.5f;
  bool operator==(const VocabSizeConfig&) const = default;
};

// Larger vocabularies demand closer matches: 0.50 up to 10 terms, 0.55 up to 100, 0.60 above.
VocabSizeConfig rescorerConfig(int64_t vocabSize);

// Tuning switches, read from the environment at every call; an unset or unparsable value
// gives the default.
int64_t defaultShortTermCbwTaperPivot();           // SONAL_CBW_TAPER_PIVOT, 1
float defaultShortTermCbwTaperExponent();          // SONAL_CBW_TAPER_EXP, 2.0
float defaultSpotterRescueMinSimilarity();         // SONAL_SPOTTER_MIN_SIM, 0.0
float defaultSpotterRescueMultiWordMinSimilarity();  // SONAL_SPOTTER_MIN_SIM_MULTI, 0.0
bool defaultSpotterRescueEnabled();                // SONAL_SPOTTER_RESCUE, true

}  // namespace sonalith::ContextBiasingConstants
