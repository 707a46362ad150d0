/*
 * Applies one model step's output to the streaming state. streamingUpdate slices the flat
 * prediction array into FIFO, confirmed and tentative parts, then appends the chunk's core frames
 * to the FIFO. When the FIFO overflows, its oldest frames move into the speaker cache. Frames
 * leaving the FIFO first update the running silence mean, which compressSpkcache passes to the
 * cache scorer once the cache grows past spkcacheLen. The scoring helpers each build a
 * SpeakerCacheScoring from the configuration and delegate to it.
 */
#include "Sonalith/Diarizer/Sortformer/SortformerStateUpdater.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace sonalith {

namespace {

// Formats the error text as the prefix followed by 'needed > present'.
std::string shortBy(const std::string& text, int64_t needed, int64_t present) {
  return text + std::to_string(needed) + " > " + std::to_string(present);
}

}  // namespace

SortformerStateUpdater::SortformerStateUpdater(SortformerConfig config) : config_(std::move(config)) {}

std::vector<float> SortformerStateUpdater::applySigmoid(std::span<const float> values) {
  std::vector<float> out(values.size());
  // Logistic function per value; a very negative input overflows exp to infinity and yields 0.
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
  // With a non-empty FIFO, its slice of preds (after the l cache rows) replaces the stored FIFO
  // probabilities with this step's values.
  if (m > 0) {
    if (count < S * (l + m)) {
      throw SortformerError::insufficientPredsLength(
          shortBy("Not enough predictions for FIFO in streaming update: ", S * (l + m), count));
    }
    state.fifoPreds.emplace(preds.begin() + S * l, preds.begin() + S * (l + m));
  }
  // Frame count of the chunk; a trailing remainder shorter than D values is dropped by the integer
  // division.
  const int64_t d = static_cast<int64_t>(chunk.size()) / D;
  const int64_t c = d - lc - rc;
  if (static_cast<int64_t>(chunk.size()) < (lc + c) * D || c < 0) {
    throw SortformerError::insufficientChunkLength(shortBy("Not enough chunk embeddings for streaming update: ",
                                                           std::max<int64_t>(lc + c, lc) * D,
                                                           static_cast<int64_t>(chunk.size())));
  }
  // Offsets into preds, which hold cache, FIFO and then chunk rows of S values each. With S 4, l
  // 2, m 3, lc 1, c 6 and rc 7 (d 14), F is 24, G is 48 and H is 76. confirmed then holds the 6
  // core frames and tentative the 7 right-context frames.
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
  // A step that began with an empty FIFO stored no probabilities, so an empty vector is created to
  // append to.
  if (!state.fifoPreds) state.fifoPreds.emplace();
  state.fifoPreds->insert(state.fifoPreds->end(), result.confirmed.begin(), result.confirmed.end());

  if (state.fifoLength > config_.fifoLen) {
    // At least spkcacheUpdatePeriod frames move at once, but never more than the FIFO holds. With
    // fifoLen 40, a period of 30 and 46 frames, 30 move and 16 remain.
    const int64_t pop = std::min(state.fifoLength,
                                 std::max<int64_t>(state.fifoLength - config_.fifoLen, config_.spkcacheUpdatePeriod));
    if (!state.fifoPreds) {
      logger_.error("FIFO predictions are nil immediately after updating them during streaming update. THIS SHOULD NEVER HAPPEN!");
      return result;
    }
    // These spans point into the FIFO vectors, so they are read before the erases below. The
    // silence update and the cache append consume them, and the probabilities are copied out
    // first.
    const std::span<const float> poppedEmbs(state.fifo.data(), static_cast<size_t>(pop * D));
    const std::span<const float> poppedPreds(state.fifoPreds->data(), static_cast<size_t>(pop * S));
    updateSilenceProfile(state, poppedEmbs, poppedPreds, pop);
    state.spkcache.insert(state.spkcache.end(), poppedEmbs.begin(), poppedEmbs.end());
    const std::vector<float> popped(poppedPreds.begin(), poppedPreds.end());
    state.fifo.erase(state.fifo.begin(), state.fifo.begin() + pop * D);
    state.fifoPreds->erase(state.fifoPreds->begin(), state.fifoPreds->begin() + pop * S);
    state.fifoLength -= pop;
    // Set from l, the length on entry, plus the frames moved.
    state.spkcacheLength = l + pop;
    if (state.spkcachePreds) state.spkcachePreds->insert(state.spkcachePreds->end(), popped.begin(), popped.end());
    if (state.spkcacheLength > config_.spkcacheLen) {
      if (!state.spkcachePreds) {
        // Without stored cache probabilities, they are rebuilt from this step's predictions for
        // the l cache rows plus the moved FIFO rows, giving one row per cache frame.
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
    // A frame is silent when its speaker probabilities sum below silenceThreshold; because the
    // comparison is negated, a NaN sum counts as not silent.
    if (!(config_.silenceThreshold > sum)) continue;
    // Running mean over every silent frame so far: with n 3, mean 0.5 and a new value 0.9, the
    // mean becomes (1.5 + 0.9) / 4 = 0.6.
    const auto n = static_cast<float>(state.silenceFrameCount);
    for (int64_t j = 0; j < D && j < static_cast<int64_t>(mean.size()); ++j) {
      const int64_t at = i * D + j;
      if (at >= static_cast<int64_t>(embs.size())) break;
      mean[static_cast<size_t>(j)] = (mean[static_cast<size_t>(j)] * n + embs[static_cast<size_t>(at)]) / (n + 1);
    }
    // The count grows for each silent frame even when embs runs out before its values are read.
    ++state.silenceFrameCount;
  }
}

SpeakerCacheScoring SortformerStateUpdater::scoring() const {
  SpeakerCacheScoring c;
  c.numSpeakers = config_.numSpeakers;
  c.preEncoderDims = config_.preEncoderDims;
  c.spkcacheLen = config_.spkcacheLen;
  c.silFramesPerSpk = config_.spkcacheSilFramesPerSpk;
  c.maxIndex = config_.maxIndex;
  c.predScoreThreshold = config_.predScoreThreshold;
  c.scoresBoostLatest = config_.scoresBoostLatest;
  c.strongBoostRate = config_.strongBoostRate;
  c.weakBoostRate = config_.weakBoostRate;
  c.minPosScoresRate = config_.minPosScoresRate;
  return c;
}

void SortformerStateUpdater::compressSpkcache(SortformerStreamingState& state) const {
  // Without cache probabilities there is nothing to score, and the cache stays overfull.
  if (!state.spkcachePreds) return;
  auto compressed =
      scoring().compress(state.spkcache, *state.spkcachePreds, state.spkcacheLength, state.meanSilenceEmbedding);
  state.spkcache = std::move(compressed.cache);
  state.spkcachePreds = std::move(compressed.cachePreds);
  // Recorded as spkcacheLen, the size that compression brings the cache back to.
  state.spkcacheLength = config_.spkcacheLen;
}

// These wrappers expose the compression steps one by one, each delegating to a freshly built
// scorer.
std::vector<float> SortformerStateUpdater::getLogPredScores(std::span<const float> preds, int64_t frameCount) const {
  return scoring().logPredScores(preds, frameCount);
}

void SortformerStateUpdater::disableLowScores(std::span<const float> preds, std::vector<float>& scores,
                                              int64_t frameCount, int64_t minPosScores) const {
  scoring().disableLowScores(preds, scores, frameCount, minPosScores);
}

void SortformerStateUpdater::boostTopKScores(std::vector<float>& scores, int64_t frameCount, int64_t k,
                                             float scaleFactor) const {
  scoring().boostTopKScores(scores, frameCount, k, scaleFactor);
}

std::pair<std::vector<int64_t>, std::vector<bool>> SortformerStateUpdater::getTopKIndices(std::span<const float> scores,
                                                                                          int64_t frameCount,
                                                                                          int64_t k) const {
  return scoring().topKIndices(scores, frameCount, k);
}

}  // namespace sonalith
