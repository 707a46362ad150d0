/*
 * Picks which frames an overfull speaker cache keeps. compress scores every frame per speaker and
 * disables weak entries by setting them to minus infinity. It raises the newest frames and each
 * speaker's best ones, then appends silFramesPerSpk always-chosen silence frames per speaker and
 * takes a global top spkcacheLen through topKIndices. The surviving indices, grouped speaker after
 * speaker, pick embeddings and predictions, and silence slots get the silence embedding. Score
 * arrays are frame-major, numSpeakers values a frame.
 */
#include "Sonalith/Diarizer/Sortformer/SpeakerCacheScoring.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sonalith {

namespace {

constexpr float ln2 = 0.6931472f;
// Minus infinity marks a disabled entry; the +infinity of the silence frames is never off.
constexpr float off = -std::numeric_limits<float>::infinity();

bool isOff(float v) { return std::isinf(v) && v < 0; }

}  // namespace

// Each score is log p_s plus every other speaker's log(1 − p), plus ln 2: sum holds all speakers'
// log(1 − p) and the speaker's own term is taken back out, and t keeps both logs finite. With t =
// 0.25 and p = (0.9, 0.1), sum ≈ −1.491, so speaker 0 scores −0.105 + 1.386 + 0.693 − 1.491 ≈
// 0.483 and speaker 1 about −2.079.
std::vector<float> SpeakerCacheScoring::logPredScores(std::span<const float> preds, int64_t frameCount) const {
  const int64_t S = numSpeakers;
  const float t = predScoreThreshold;
  std::vector<float> scores(static_cast<size_t>(frameCount * S));
  std::vector<float> log1(static_cast<size_t>(S));
  for (int64_t f = 0; f < frameCount; ++f) {
    const float* p = preds.data() + f * S;
    float sum = 0;
    for (int64_t s = 0; s < S; ++s) {
      log1[static_cast<size_t>(s)] = clipBelowZero ? std::log1p(-std::clamp(p[s], 0.0f, 1.0f - t))
                                                   : std::log(std::max(1.0f - p[s], t));
      sum += log1[static_cast<size_t>(s)];
    }
    for (int64_t s = 0; s < S; ++s) {
      scores[static_cast<size_t>(f * S + s)] = std::log(std::max(p[s], t)) - log1[static_cast<size_t>(s)] + ln2 + sum;
    }
  }
  return scores;
}

// The first pass counts each speaker's frames that are predicted active (p > 0.5) and score
// positive. Non-positive scores are disabled only for speakers with at least minPosScores such
// frames, so a speaker with few good frames keeps its weak ones.
void SpeakerCacheScoring::disableLowScores(std::span<const float> preds, std::vector<float>& scores,
                                           int64_t frameCount, int64_t minPosScores) const {
  const int64_t S = numSpeakers;
  std::vector<int64_t> positive(static_cast<size_t>(S), 0);
  for (int64_t f = 0; f < frameCount; ++f) {
    for (int64_t s = 0; s < S; ++s) {
      const auto i = static_cast<size_t>(f * S + s);
      if (preds[i] > 0.5f && scores[i] > 0) ++positive[static_cast<size_t>(s)];
    }
  }
  for (int64_t f = 0; f < frameCount; ++f) {
    for (int64_t s = 0; s < S; ++s) {
      const auto i = static_cast<size_t>(f * S + s);
      if (preds[i] <= 0.5f || (scores[i] <= 0 && positive[static_cast<size_t>(s)] >= minPosScores)) scores[i] = off;
    }
  }
}

// Each speaker gets an insertion-sorted list of at most k frames; a full list admits a frame only
// when it beats the last one. Disabled entries are never boosted, so fewer than k frames rise when
// fewer are enabled.
void SpeakerCacheScoring::boostTopKScores(std::vector<float>& scores, int64_t frameCount, int64_t k,
                                          float scaleFactor) const {
  k = std::min(k, frameCount);
  if (k <= 0) return;
  const int64_t S = numSpeakers;
  std::vector<int64_t> picked;
  picked.reserve(static_cast<size_t>(k) + 1);
  for (int64_t s = 0; s < S; ++s) {
    picked.clear();
    auto score = [&](int64_t f) { return scores[static_cast<size_t>(f * S + s)]; };
    // Sorted by score, highest first; equal scores keep scan order, so earlier frames win ties.
    for (int64_t f = 0; f < frameCount; ++f) {
      const float v = score(f);
      if (isOff(v)) continue;
      if (static_cast<int64_t>(picked.size()) == k && !(v > score(picked.back()))) continue;
      auto at = std::upper_bound(picked.begin(), picked.end(), v, [&](float x, int64_t g) { return x > score(g); });
      picked.insert(at, f);
      if (static_cast<int64_t>(picked.size()) > k) picked.pop_back();
    }
    for (int64_t f : picked) scores[static_cast<size_t>(f * S + s)] += scaleFactor * ln2;
  }
}

// Ranks speaker-major flat indices s·N + f and keeps the best min(N·S, k), earlier indices winning
// ties. Disabled winners are dropped, so their places stay maxIndex. After sorting, mod N turns
// each index into a frame, and the last silFramesPerSpk frames of a speaker's block are the
// silence frames appended by compress, flagged disabled with index 0.
std::pair<std::vector<int64_t>, std::vector<bool>> SpeakerCacheScoring::topKIndices(std::span<const float> scores,
                                                                                    int64_t frameCount,
                                                                                    int64_t k) const {
  if (k < 1) return {};
  const int64_t S = numSpeakers;
  const int64_t N = frameCount;
  const int64_t keep = std::min(N * S, k);
  std::vector<std::pair<float, int64_t>> selected;  // (score, flat index), highest first
  selected.reserve(static_cast<size_t>(std::max<int64_t>(keep, 0)) + 1);
  for (int64_t s = 0; s < S && keep > 0; ++s) {
    for (int64_t f = 0; f < N; ++f) {
      const float v = scores[static_cast<size_t>(f * S + s)];
      if (static_cast<int64_t>(selected.size()) == keep && !(v > selected.back().first)) continue;
      auto at = std::upper_bound(selected.begin(), selected.end(), v,
                                 [](float x, const std::pair<float, int64_t>& e) { return x > e.first; });
      selected.insert(at, {v, s * N + f});
      if (static_cast<int64_t>(selected.size()) > keep) selected.pop_back();
    }
  }
  std::vector<int64_t> indices(static_cast<size_t>(k), maxIndex);
  size_t filled = 0;
  for (const auto& [v, flat] : selected) {
    if (isOff(v)) continue;
    indices[filled++] = flat;
  }
  std::sort(indices.begin(), indices.end());
  std::vector<bool> disabled(indices.size(), false);
  for (size_t j = 0; j < indices.size(); ++j) {
    if (indices[j] == maxIndex) {
      disabled[j] = true;
    } else {
      indices[j] %= N;
      if (indices[j] >= N - silFramesPerSpk) disabled[j] = true;
    }
    if (disabled[j]) indices[j] = 0;
  }
  return {std::move(indices), std::move(disabled)};
}

// With the defaults perSpeaker = 188 / 4 − 3 = 44. The strong boost lifts each speaker's 33 best
// frames by 2 ln 2, then the weak boost lifts its 66 best, as scored after that, by ln 2;
// non-positive scores are disabled once a speaker has 22 positive frames.
SpeakerCacheScoring::Compressed SpeakerCacheScoring::compress(std::span<const float> embs,
                                                              std::span<const float> preds, int64_t n,
                                                              std::span<const float> silence) const {
  const int64_t S = numSpeakers;
  const int64_t D = preEncoderDims;
  const int64_t K = spkcacheLen;
  const int64_t sil = silFramesPerSpk;
  const auto perSpeaker = static_cast<float>(K / S - sil);
  const auto strongCount = static_cast<int64_t>(strongBoostRate * perSpeaker);
  const auto weakCount = static_cast<int64_t>(weakBoostRate * perSpeaker);
  const auto minPosCount = static_cast<int64_t>(minPosScoresRate * perSpeaker);

  auto scores = logPredScores(preds, n);
  disableLowScores(preds, scores, n, minPosCount);
  // Frames from index spkcacheLen on get scoresBoostLatest; with boostLatestOnlyWhenPositive only
  // a positive amount is added.
  if (!boostLatestOnlyWhenPositive || scoresBoostLatest > 0) {
    for (int64_t f = K; f < n; ++f) {
      for (int64_t s = 0; s < S; ++s) {
        float& v = scores[static_cast<size_t>(f * S + s)];
        if (!isOff(v)) v += scoresBoostLatest;
      }
    }
  }
  if (S >= 1 && n >= 1) {
    boostTopKScores(scores, n, strongCount, 2.0f);
    boostTopKScores(scores, n, weakCount, 1.0f);
  }
  // These +infinity frames n … n + sil − 1 outrank every real frame, which reserves sil silence
  // slots per speaker when K leaves room.
  scores.insert(scores.end(), static_cast<size_t>(sil * S), std::numeric_limits<float>::infinity());
  const auto [indices, isDisabled] = topKIndices(scores, n + sil, K);

  // A disabled slot gets the silence embedding but keeps zero predictions.
  Compressed out{std::vector<float>(static_cast<size_t>(K * D), 0.0f),
                 std::vector<float>(static_cast<size_t>(K * S), 0.0f)};
  for (int64_t j = 0; j < static_cast<int64_t>(indices.size()); ++j) {
    float* slot = out.cache.data() + j * D;
    if (isDisabled[static_cast<size_t>(j)]) {
      std::copy_n(silence.begin(), std::min<int64_t>(D, static_cast<int64_t>(silence.size())), slot);
      continue;
    }
    const int64_t f = indices[static_cast<size_t>(j)];
    if (f >= n) continue;
    for (int64_t k = 0; k < D && f * D + k < static_cast<int64_t>(embs.size()); ++k) {
      slot[k] = embs[static_cast<size_t>(f * D + k)];
    }
    for (int64_t s = 0; s < S && f * S + s < static_cast<int64_t>(preds.size()); ++s) {
      out.cachePreds[static_cast<size_t>(j * S + s)] = preds[static_cast<size_t>(f * S + s)];
    }
  }
  return out;
}

}  // namespace sonalith
