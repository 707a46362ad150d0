#include "Sonalith/Diarizer/Sortformer/SortformerStateUpdater.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace sonalith {

namespace {

constexpr float ln2 = 0.6931472f;

std::string shortBy(const std::string& text, int64_t needed, int64_t present) {
  return text + std::to_string(needed) + " > " + std::to_string(present);
}

}  // namespace

SortformerStateUpdater::SortformerStateUpdater(SortformerConfig config) : config_(std::move(config)) {}

std::vector<float> SortformerStateUpdater::applySigmoid(std::span<const float> values) {
  std::vector<float> out(values.size());
  std::transform(values.begin(), values.end(), out.begin(), [](float x) { return 1.0f / (1.0f + std::exp(-x)); });
  return out;
}

StreamingUpdateResult SortformerStateUpdater::streamingUpdate(SortformerStreamingState& state,
                                                              std::span<const float> chunk,
                                                              std::span<const float> preds, int64_t lc,
                                                              int64_t rc) const {
  const int64_t S = config_.numSpeakers;
  const int64_t D = config_.preEncoderDims;
  // A cleaned-up state has no silence mean to average into.
  if (static_cast<int64_t>(state.meanSilenceEmbedding.size()) != D) {
    throw SortformerError::invalidState("silence mean holds " + std::to_string(state.meanSilenceEmbedding.size()) +
                                        " values, not " + std::to_string(D) + "; re-create the state");
  }
  const int64_t l = state.spkcacheLength;
  const int64_t m = state.fifoLength;
  const auto count = static_cast<int64_t>(preds.size());
  if (m > 0) {
    if (count < S * (l + m)) {
      throw SortformerError::insufficientPredsLength(
          shortBy("Not enough predictions for FIFO in streaming update: ", S * (l + m), count));
    }
    state.fifoPreds.emplace(preds.begin() + S * l, preds.begin() + S * (l + m));
  }
  const int64_t d = static_cast<int64_t>(chunk.size()) / D;
  const int64_t c = d - lc - rc;
  if (static_cast<int64_t>(chunk.size()) < (lc + c) * D || c < 0) {
    throw SortformerError::insufficientChunkLength(shortBy("Not enough chunk embeddings for streaming update: ",
                                                           std::max<int64_t>(lc + c, lc) * D,
                                                           static_cast<int64_t>(chunk.size())));
  }
  const int64_t F = S * (l + m + lc);
  const int64_t G = S * (l + m + lc + c);
  const int64_t H = S * (l + m + d);
  if (count < G) {
    throw SortformerError::insufficientPredsLength(
        shortBy("Not enough predictions for chunk in streaming update: ", G, count));
  }
  if (count < H) {
    throw SortformerError::insufficientPredsLength(
        shortBy("Not enough predictions for tentative predictions in streaming update: ", H, count));
  }
  StreamingUpdateResult result;
  result.numSpeakers = S;
  result.confirmed.assign(preds.begin() + F, preds.begin() + G);
  result.tentative.assign(preds.begin() + G, preds.begin() + H);

  state.fifo.insert(state.fifo.end(), chunk.begin() + lc * D, chunk.begin() + (lc + c) * D);
  state.fifoLength = m + c;
  if (!state.fifoPreds) state.fifoPreds.emplace();
  state.fifoPreds->insert(state.fifoPreds->end(), result.confirmed.begin(), result.confirmed.end());

  if (state.fifoLength > config_.fifoLen) {
    const int64_t pop = std::min(state.fifoLength,
                                 std::max<int64_t>(state.fifoLength - config_.fifoLen, config_.spkcacheUpdatePeriod));
    if (!state.fifoPreds) {
      logger_.error("FIFO predictions are nil immediately after updating them during streaming update. THIS SHOULD NEVER HAPPEN!");
      return result;
    }
    const std::span<const float> poppedEmbs(state.fifo.data(), static_cast<size_t>(pop * D));
    const std::span<const float> poppedPreds(state.fifoPreds->data(), static_cast<size_t>(pop * S));
    updateSilenceProfile(state, poppedEmbs, poppedPreds, pop);
    state.spkcache.insert(state.spkcache.end(), poppedEmbs.begin(), poppedEmbs.end());
    const std::vector<float> popped(poppedPreds.begin(), poppedPreds.end());
    state.fifo.erase(state.fifo.begin(), state.fifo.begin() + pop * D);
    state.fifoPreds->erase(state.fifoPreds->begin(), state.fifoPreds->begin() + pop * S);
    state.fifoLength -= pop;
    state.spkcacheLength = l + pop;
    if (state.spkcachePreds) state.spkcachePreds->insert(state.spkcachePreds->end(), popped.begin(), popped.end());
    if (state.spkcacheLength > config_.spkcacheLen) {
      if (!state.spkcachePreds) {
        std::vector<float> all(preds.begin(), preds.begin() + S * l);
        all.insert(all.end(), popped.begin(), popped.end());
        state.spkcachePreds = std::move(all);
      }
      compressSpkcache(state);
    }
  }
  return result;
}

void SortformerStateUpdater::updateSilenceProfile(SortformerStreamingState& state, std::span<const float> embs,
                                                  std::span<const float> preds, int64_t frameCount) const {
  const int64_t S = config_.numSpeakers;
  const int64_t D = config_.preEncoderDims;
  auto& mean = state.meanSilenceEmbedding;
  for (int64_t i = 0; i < frameCount; ++i) {
    float sum = 0;
    for (int64_t s = 0; s < S; ++s) {
      const int64_t at = i * S + s;
      if (at < static_cast<int64_t>(preds.size())) sum += preds[static_cast<size_t>(at)];
    }
    if (!(config_.silenceThreshold > sum)) continue;
    const auto n = static_cast<float>(state.silenceFrameCount);
    for (int64_t j = 0; j < D && j < static_cast<int64_t>(mean.size()); ++j) {
      const int64_t at = i * D + j;
      if (at >= static_cast<int64_t>(embs.size())) break;
      mean[static_cast<size_t>(j)] = (mean[static_cast<size_t>(j)] * n + embs[static_cast<size_t>(at)]) / (n + 1);
    }
    ++state.silenceFrameCount;
  }
}

void SortformerStateUpdater::compressSpkcache(SortformerStreamingState& state) const {
  if (!state.spkcachePreds) return;
  const int64_t S = config_.numSpeakers;
  const int64_t D = config_.preEncoderDims;
  const int64_t n = state.spkcacheLength;
  const int64_t K = config_.spkcacheLen;
  const int64_t sil = config_.spkcacheSilFramesPerSpk;
  const auto perSpeaker = static_cast<float>(K / S - sil);
  const auto strongCount = static_cast<int64_t>(config_.strongBoostRate * perSpeaker);
  const auto weakCount = static_cast<int64_t>(config_.weakBoostRate * perSpeaker);
  const auto minPosCount = static_cast<int64_t>(config_.minPosScoresRate * perSpeaker);
  const auto& preds = *state.spkcachePreds;

  auto scores = getLogPredScores(preds, n);
  disableLowScores(preds, scores, n, minPosCount);
  for (int64_t f = K; f < n; ++f) {
    for (int64_t s = 0; s < S; ++s) scores[static_cast<size_t>(f * S + s)] += config_.scoresBoostLatest;
  }
  if (S >= 1 && n >= 1) {
    if (strongCount >= 1) boostTopKScores(scores, n, std::min(n, strongCount), 2.0f);
    if (weakCount >= 1) boostTopKScores(scores, n, std::min(n, weakCount), 1.0f);
  }
  scores.insert(scores.end(), static_cast<size_t>(sil * S), std::numeric_limits<float>::infinity());
  const auto [indices, isDisabled] = getTopKIndices(scores, n + sil, K);

  std::vector<float> cache(static_cast<size_t>(K * D), 0.0f);
  std::vector<float> cachePreds(static_cast<size_t>(K * S), 0.0f);
  for (int64_t j = 0; j < static_cast<int64_t>(indices.size()); ++j) {
    float* slot = cache.data() + j * D;
    if (isDisabled[static_cast<size_t>(j)]) {
      std::copy_n(state.meanSilenceEmbedding.begin(), std::min<int64_t>(D, state.meanSilenceEmbedding.size()), slot);
      continue;
    }
    const int64_t f = indices[static_cast<size_t>(j)];
    if (f >= n) continue;
    for (int64_t k = 0; k < D && f * D + k < static_cast<int64_t>(state.spkcache.size()); ++k) {
      slot[k] = state.spkcache[static_cast<size_t>(f * D + k)];
    }
    for (int64_t s = 0; s < S && f * S + s < static_cast<int64_t>(preds.size()); ++s) {
      cachePreds[static_cast<size_t>(j * S + s)] = preds[static_cast<size_t>(f * S + s)];
    }
  }
  state.spkcache = std::move(cache);
  state.spkcachePreds = std::move(cachePreds);
  state.spkcacheLength = K;
}

std::vector<float> SortformerStateUpdater::getLogPredScores(std::span<const float> preds, int64_t frameCount) const {
  const int64_t S = config_.numSpeakers;
  const float t = config_.predScoreThreshold;
  std::vector<float> scores(static_cast<size_t>(frameCount * S));
  std::vector<float> log1(static_cast<size_t>(S));
  for (int64_t f = 0; f < frameCount; ++f) {
    const float* p = preds.data() + f * S;
    float sum = 0;
    for (int64_t s = 0; s < S; ++s) {
      log1[static_cast<size_t>(s)] = std::log1p(-std::clamp(p[s], 0.0f, 1.0f - t));
      sum += log1[static_cast<size_t>(s)];
    }
    for (int64_t s = 0; s < S; ++s) {
      scores[static_cast<size_t>(f * S + s)] =
          std::log(std::max(p[s], t)) - log1[static_cast<size_t>(s)] + ln2 + sum;
    }
  }
  return scores;
}

void SortformerStateUpdater::disableLowScores(std::span<const float> preds, std::vector<float>& scores,
                                              int64_t frameCount, int64_t minPosScores) const {
  const int64_t S = config_.numSpeakers;
  std::vector<int64_t> positive(static_cast<size_t>(S), 0);
  for (int64_t f = 0; f < frameCount; ++f) {
    for (int64_t s = 0; s < S; ++s) {
      const auto i = static_cast<size_t>(f * S + s);
      if (preds[i] > 0.5f && scores[i] > 0) ++positive[static_cast<size_t>(s)];
    }
  }
  constexpr float off = -std::numeric_limits<float>::infinity();
  for (int64_t f = 0; f < frameCount; ++f) {
    for (int64_t s = 0; s < S; ++s) {
      const auto i = static_cast<size_t>(f * S + s);
      if (preds[i] <= 0.5f || (scores[i] <= 0 && positive[static_cast<size_t>(s)] >= minPosScores)) scores[i] = off;
    }
  }
}

void SortformerStateUpdater::boostTopKScores(std::vector<float>& scores, int64_t frameCount, int64_t k,
                                             float scaleFactor) const {
  const int64_t S = config_.numSpeakers;
  std::vector<int64_t> picked;
  picked.reserve(static_cast<size_t>(k));
  for (int64_t s = 0; s < S; ++s) {
    picked.clear();
    auto score = [&](int64_t f) { return scores[static_cast<size_t>(f * S + s)]; };
    // Sorted by score, highest first; equal scores keep scan order, so earlier frames win ties.
    for (int64_t f = 0; f < frameCount; ++f) {
      const float v = score(f);
      if (std::isinf(v) && v < 0) continue;
      if (static_cast<int64_t>(picked.size()) == k && !(v > score(picked.back()))) continue;
      auto at = std::upper_bound(picked.begin(), picked.end(), v, [&](float x, int64_t g) { return x > score(g); });
      picked.insert(at, f);
      if (static_cast<int64_t>(picked.size()) > k) picked.pop_back();
    }
    for (int64_t f : picked) scores[static_cast<size_t>(f * S + s)] += scaleFactor * ln2;
  }
}

std::pair<std::vector<int64_t>, std::vector<bool>> SortformerStateUpdater::getTopKIndices(std::span<const float> scores,
                                                                                          int64_t frameCount,
                                                                                          int64_t k) const {
  if (k < 1) return {};
  const int64_t S = config_.numSpeakers;
  const int64_t N = frameCount;
  const int64_t keep = std::min(N * S, k);
  std::vector<std::pair<float, int64_t>> selected;  // (score, flat index), highest first
  selected.reserve(static_cast<size_t>(keep) + 1);
  for (int64_t s = 0; s < S; ++s) {
    for (int64_t f = 0; f < N; ++f) {
      const float v = scores[static_cast<size_t>(f * S + s)];
      if (static_cast<int64_t>(selected.size()) == keep && !(v > selected.back().first)) continue;
      auto at = std::upper_bound(selected.begin(), selected.end(), v,
                                 [](float x, const std::pair<float, int64_t>& e) { return x > e.first; });
      selected.insert(at, {v, s * N + f});
      if (static_cast<int64_t>(selected.size()) > keep) selected.pop_back();
    }
  }
  std::vector<int64_t> indices(static_cast<size_t>(k), config_.maxIndex);
  size_t filled = 0;
  for (const auto& [v, flat] : selected) {
    if (std::isinf(v) && v < 0) continue;
    indices[filled++] = flat;
  }
  std::sort(indices.begin(), indices.end());
  std::vector<bool> disabled(indices.size(), false);
  for (size_t j = 0; j < indices.size(); ++j) {
    if (indices[j] == config_.maxIndex) {
      disabled[j] = true;
    } else {
      indices[j] %= N;
      if (indices[j] >= N - config_.spkcacheSilFramesPerSpk) disabled[j] = true;
    }
    if (disabled[j]) indices[j] = 0;
  }
  return {std::move(indices), std::move(disabled)};
}

}  // namespace sonalith
