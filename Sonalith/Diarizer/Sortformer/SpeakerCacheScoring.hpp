#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace sonalith {

// The choice of the frames an overfull speaker cache keeps: per-speaker log scores, disabling of
// weak frames, top-K boosts and a global top-K that reserves silence slots per speaker. Both the
// Sortformer and the Nemotron 3 speaker caches use it, each with its own settings.
struct SpeakerCacheScoring {
  int64_t numSpeakers = 4;
  int64_t preEncoderDims = 512;
  int64_t spkcacheLen = 188;
  int64_t silFramesPerSpk = 3;
  int64_t maxIndex = 99999;
  float predScoreThreshold = 0.25f;
  float scoresBoostLatest = 0.05f;
  float strongBoostRate = 0.75f;
  float weakBoostRate = 1.5f;
  float minPosScoresRate = 0.5f;
  // Sortformer clips p into [0, 1 − t] in the 1 − p terms; Nemotron 3 takes max(1 − p, t), which
  // differs only below 0.
  bool clipBelowZero = true;
  // Nemotron 3 boosts the frames that arrived since the last compression only by a positive amount.
  bool boostLatestOnlyWhenPositive = false;

  struct Compressed {
    std::vector<float> cache;       // spkcacheLen × preEncoderDims
    std::vector<float> cachePreds;  // spkcacheLen × numSpeakers
  };

  // Frame-major scores of frameCount × numSpeakers values; preds holds at least that many.
  std::vector<float> logPredScores(std::span<const float> preds, int64_t frameCount) const;
  void disableLowScores(std::span<const float> preds, std::vector<float>& scores, int64_t frameCount,
                        int64_t minPosScores) const;
  // Adds scaleFactor · ln 2 to each speaker's min(k, frameCount) best scores; nothing for k ≤ 0.
  void boostTopKScores(std::vector<float>& scores, int64_t frameCount, int64_t k, float scaleFactor) const;
  // k sorted frame indices with a silence flag each; empty lists for k < 1.
  std::pair<std::vector<int64_t>, std::vector<bool>> topKIndices(std::span<const float> scores, int64_t frameCount,
                                                                 int64_t k) const;
  // The spkcacheLen frames of `embs`/`preds` (frameCount frames) that stand best for each
  // speaker, speaker after speaker, with `silence` in the silence slots. Values past the end of
  // an input stay 0.
  Compressed compress(std::span<const float> embs, std::span<const float> preds, int64_t frameCount,
                      std::span<const float> silence) const;
};

}  // namespace sonalith
