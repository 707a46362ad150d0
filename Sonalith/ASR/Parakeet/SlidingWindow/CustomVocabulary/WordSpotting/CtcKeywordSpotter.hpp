#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <utility>
#include <vector>

#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcDPAlgorithm.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModels.hpp"

namespace sonalith {

// Finds where vocabulary terms were spoken: the CTC models turn 16 kHz audio into per-frame
// log-probabilities, and CTC dynamic programming spots each term's tokens in them. An
// immutable value; use it from any thread.
class CtcKeywordSpotter {
 public:
  struct CtcLogProbResult {
    CtcLogProbs logProbs;
    double frameDuration = 0;  // seconds per row
    int64_t totalFrames = 0;
    int64_t audioSamplesUsed = 0;
  };

  struct KeywordDetection {
    CustomVocabularyTerm term;
    float score = 0;
    int64_t totalFrames = 0;
    int64_t startFrame = 0;
    int64_t endFrame = 0;  // one past the last emitting frame
    double startTime = 0;
    double endTime = 0;
  };

  struct SpotKeywordsResult {
    std::vector<KeywordDetection> detections;
    CtcLogProbs logProbs;  // kept for scoring candidate spans later
    double frameDuration = 0;
    int64_t totalFrames = 0;
  };

  static constexpr int64_t sampleRate = 16000;
  static constexpr int64_t maxModelSamples = 240000;   // one model window, 15 s
  static constexpr int64_t chunkOverlapSamples = 32000;  // between windows of long audio, 2 s

  CtcKeywordSpotter(CtcModels models, int64_t blankId);

  int64_t blankId() const { return blankId_; }
  const CtcModels& models() const { return models_; }

  // One window for up to 15 s, overlapping windows merged into one matrix beyond; no samples
  // give an empty result. A NaN or infinite sample is AudioInputError, then a spotter without its
  // two models throws ASRError::notInitialized. Model failures and unexpected outputs throw
  // ASRError::processingFailed.
  CtcLogProbResult computeLogProbs(std::span<const float> audioSamples, std::stop_token stop = {}) const;

  // Detections term by term in vocabulary order, each term's in ascending start order. Without
  // `minScore` every term must reach -15; with it, terms of more than three tokens may score
  // one point lower per further token.
  SpotKeywordsResult spotKeywordsWithLogProbs(std::span<const float> audioSamples,
                                              const CustomVocabularyContext& customVocabulary,
                                              std::optional<float> minScore = std::nullopt,
                                              std::stop_token stop = {}) const;
  SpotKeywordsResult spotKeywordsFromLogProbs(CtcLogProbs logProbs, double frameDuration,
                                              const CustomVocabularyContext& customVocabulary,
                                              std::optional<float> minScore = std::nullopt) const;

  // The best score of the term inside frames [searchStartFrame, searchEndFrame), without a
  // threshold; (-inf, s, s) when the window cannot hold it.
  CtcSpot ctcWordSpotConstrained(const CtcLogProbs& logProbs, const std::vector<int64_t>& keywordTokens,
                                 int64_t searchStartFrame, int64_t searchEndFrame) const;

  // Log-softmax per row (logits divided by the temperature first), then `blankBias` taken off
  // the blank's column.
  static CtcLogProbs applyLogSoftmax(const CtcLogProbs& rawLogits, int64_t blankId, float temperature,
                                     float blankBias);

 private:
  CtcLogProbResult computeWithStagedModels(std::span<const float> audioSamples, platform::MultiArray& window) const;
  CtcLogProbResult computeLogProbsChunked(std::span<const float> audioSamples, platform::MultiArray& window,
                                          std::stop_token stop) const;

  CtcModels models_;
  int64_t blankId_;
  float temperature_ = 1.0f;
  float blankBias_ = 0.0f;
};

// The pieces of long-audio handling, for tests.
namespace CtcChunking {
// [start, end) of each model window over n samples.
std::vector<std::pair<int64_t, int64_t>> chunkRanges(int64_t sampleCount);
// Rows of a window that hold real audio: all when the window is full.
int64_t validFrameCount(int64_t frames, int64_t realSamples);
// The log of the mean of two probabilities given as logs.
float logMeanProbability(float a, float b);
}  // namespace CtcChunking

}  // namespace sonalith
