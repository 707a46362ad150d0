/*
 * Applies one model step's output to the streaming state. It first checks the state's arrays and
 * the model outputs against the layout of cache, FIFO and chunk, and every check runs before
 * anything is written, so a throwing call leaves the state unchanged. It returns the chunk core's
 * high-resolution probabilities and appends the core's embeddings and predictions to the FIFO.
 * When the FIFO overflows, or the chunk has no valid frames, its oldest rows move into the speaker
 * cache. When those rows would overflow the cache, the old cache and the moved rows are compressed
 * back to the cache's length by the SpeakerCacheScoring filled in the constructor.
 */
#include "Sonalith/Diarizer/Nemotron3/Nemotron3StateUpdater.hpp"

#include <algorithm>
#include <string>

namespace sonalith {

namespace {

// Spans longer than needed are accepted; only a shortfall throws, with both sizes in the message.
void requireLength(const char* name, std::span<const float> values, int64_t needed) {
  if (static_cast<int64_t>(values.size()) < needed) {
    throw Nemotron3Error::invalidState(std::string(name) + " holds " + std::to_string(values.size()) +
                                       " values, the layout needs " + std::to_string(needed));
  }
}

}  // namespace

Nemotron3StateUpdater::Nemotron3StateUpdater(Nemotron3Config config, std::vector<float> silenceEmbedding)
    : config_(std::move(config)), silenceEmbedding_(std::move(silenceEmbedding)) {
  // Copies the preset's scoring parameters once, so every compression uses the same settings; the
  // last two flags are fixed here rather than read from the config.
  scoring_.numSpeakers = Nemotron3Config::numSpeakers;
  scoring_.preEncoderDims = Nemotron3Config::preEncoderDims;
  scoring_.spkcacheLen = config_.spkcacheLen;
  scoring_.silFramesPerSpk = config_.spkcacheSilFramesPerSpk;
  scoring_.maxIndex = Nemotron3Config::maxIndex;
  scoring_.predScoreThreshold = config_.predScoreThreshold;
  scoring_.scoresBoostLatest = config_.scoresBoostLatest;
  scoring_.strongBoostRate = config_.strongBoostRate;
  scoring_.weakBoostRate = config_.weakBoostRate;
  scoring_.minPosScoresRate = config_.minPosScoresRate;
  scoring_.clipBelowZero = false;
  scoring_.boostLatestOnlyWhenPositive = true;
}

SpeakerCacheScoring::Compressed Nemotron3StateUpdater::compressSpkcache(std::span<const float> embs,
                                                                         std::span<const float> preds,
                                                                         int64_t frameCount) const {
  // Every compression receives this updater's one silence embedding.
  return scoring_.compress(embs, preds, frameCount, silenceEmbedding_);
}

Nemotron3ChunkResult Nemotron3StateUpdater::update(Nemotron3StreamingState& state,
                                                   std::span<const float> chunkEmbeddings, int64_t chunkEncLength,
                                                   std::span<const float> predictions,
                                                   std::span<const float> highResPredictions, int64_t lc,
                                                   int64_t rc) const {
  constexpr int64_t S = Nemotron3Config::numSpeakers;
  constexpr int64_t D = Nemotron3Config::preEncoderDims;
  constexpr int64_t U = Nemotron3Config::upsampleFactor;
  const int64_t l = state.spkcacheLength;
  const int64_t C = state.fifoLength;
  // core counts the chunk's encoder frames between its left and right context.
  const int64_t core = config_.chunkEncFrames() - lc - rc;
  // valid counts the core frames that hold real audio: the encoder length minus the left context,
  // clamped to 0..core. With chunkEncLength 10, lc 1 and core 6 it is 6; with chunkEncLength 3 it
  // is 2.
  const int64_t valid = std::max<int64_t>(std::min(std::max<int64_t>(chunkEncLength - lc, 0), core), 0);
  // A negative lc counts as no left context in the row offsets below.
  lc = std::max<int64_t>(lc, 0);

  // Every read below stays inside the arrays, and the state's own arrays have their full sizes.
  const auto fullSize = [](const char* name, const std::vector<float>& v, int64_t rows, int64_t width) {
    if (static_cast<int64_t>(v.size()) != rows * width) {
      throw Nemotron3Error::invalidState(std::string(name) + " holds " + std::to_string(v.size()) + " values, not " +
                                         std::to_string(rows * width));
    }
  };
  fullSize("spkcache", state.spkcache, config_.spkcacheLen, D);
  fullSize("spkcachePreds", state.spkcachePreds, config_.spkcacheLen, S);
  fullSize("fifo", state.fifo, config_.fifoLen, D);
  fullSize("fifoPreds", state.fifoPreds, config_.fifoLen, S);
  // Lengths out of range would make the row offsets below point outside the arrays.
  if (l < 0 || l > config_.spkcacheLen || C < 0 || C > config_.fifoLen) {
    throw Nemotron3Error::invalidState("lengths " + std::to_string(l) + " and " + std::to_string(C) +
                                       " exceed the cache and FIFO");
  }
  // Model outputs are row-major: l cache rows, C FIFO rows, lc left-context rows, then the core
  // rows, with U high-resolution rows for each of these frames.
  requireLength("predictions", predictions, S * (l + C + lc + valid));
  requireLength("highResPredictions", highResPredictions, U * S * (l + C + lc + valid));
  requireLength("chunkEmbeddings", chunkEmbeddings, (lc + valid) * D);
  if (static_cast<int64_t>(silenceEmbedding_.size()) < D) {
    throw Nemotron3Error::invalidState("silenceEmbedding holds " + std::to_string(silenceEmbedding_.size()) +
                                       " values, not " + std::to_string(D));
  }

  Nemotron3ChunkResult result;
  result.numSpeakers = S;
  result.frameCount = U * valid;
  // Only the valid core's rows are returned; context and padding rows are dropped, so frameCount
  // is U × valid.
  const auto hiFrom = highResPredictions.begin() + U * S * (l + C + lc);
  result.probabilities.assign(hiFrom, hiFrom + U * S * valid);

  // The combined FIFO: valid FIFO rows, then the chunk's valid core rows.
  const int64_t K = C + valid;
  std::vector<float> embs(state.fifo.begin(), state.fifo.begin() + C * D);
  embs.insert(embs.end(), chunkEmbeddings.begin() + lc * D, chunkEmbeddings.begin() + (lc + valid) * D);
  // FIFO predictions come from this step's outputs for the FIFO rows, not from the stored
  // fifoPreds.
  std::vector<float> preds(predictions.begin() + S * l, predictions.begin() + S * (l + C));
  preds.insert(preds.end(), predictions.begin() + S * (l + C + lc), predictions.begin() + S * (l + C + lc + valid));

  int64_t pop = 0;
  // With fifoLen 188, C 188, valid 6 and spkcacheUpdatePeriod 144, K is 194, so 144 rows pop and
  // 50 stay. Popping at least K − fifoLen keeps the kept rows within the FIFO, and popping at
  // least the period moves rows to the cache in steps of that size.
  if (valid == 0) {
    pop = C;  // a chunk without valid frames flushes the FIFO into the cache
  } else if (K > config_.fifoLen) {
    pop = std::min(K, std::max(config_.spkcacheUpdatePeriod, K - config_.fifoLen));
  }
  const int64_t kept = K - pop;
  // Zeroing first leaves every row past fifoLength at zero.
  std::fill(state.fifo.begin(), state.fifo.end(), 0.0f);
  std::fill(state.fifoPreds.begin(), state.fifoPreds.end(), 0.0f);
  std::copy(embs.begin() + pop * D, embs.end(), state.fifo.begin());
  std::copy(preds.begin() + pop * S, preds.end(), state.fifoPreds.begin());
  state.fifoLength = kept;

  // Popped rows go to the cache oldest first, after its l existing rows.
  const int64_t W = l + pop;
  if (W > config_.spkcacheLen) {
    std::vector<float> cacheEmbs(state.spkcache.begin(), state.spkcache.begin() + l * D);
    cacheEmbs.insert(cacheEmbs.end(), embs.begin(), embs.begin() + pop * D);
    // Before the first compression the cache rows' predictions are this step's model outputs;
    // after it, the probabilities that compression stored are used.
    std::vector<float> cachePreds = state.spkcacheCompressed
                                        ? std::vector<float>(state.spkcachePreds.begin(), state.spkcachePreds.begin() + S * l)
                                        : std::vector<float>(predictions.begin(), predictions.begin() + S * l);
    cachePreds.insert(cachePreds.end(), preds.begin(), preds.begin() + pop * S);
    const auto compressed = compressSpkcache(cacheEmbs, cachePreds, W);
    std::fill(state.spkcache.begin(), state.spkcache.end(), 0.0f);
    std::fill(state.spkcachePreds.begin(), state.spkcachePreds.end(), 0.0f);
    // Copies are clipped to the arrays' sizes, and the cache then counts as full.
    std::copy_n(compressed.cache.begin(), std::min(compressed.cache.size(), state.spkcache.size()),
                state.spkcache.begin());
    std::copy_n(compressed.cachePreds.begin(), std::min(compressed.cachePreds.size(), state.spkcachePreds.size()),
                state.spkcachePreds.begin());
    state.spkcacheLength = config_.spkcacheLen;
    state.spkcacheCompressed = true;
  } else if (pop > 0) {
    // Without overflow the popped rows are appended after the l existing cache rows.
    std::copy(embs.begin(), embs.begin() + pop * D, state.spkcache.begin() + l * D);
    std::copy(preds.begin(), preds.begin() + pop * S, state.spkcachePreds.begin() + l * S);
    state.spkcacheLength = W;
  }
  return result;
}

}  // namespace sonalith
