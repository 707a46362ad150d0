/*
 * Drains segmentation chunks from a channel, copies each chunk's window of audio, and batches
 * those windows through the filter-bank model. Each batch result goes to processChunk, which
 * builds a frame mask per local speaker, embeds it with the embedding model (or reuses a cached
 * embedding when masks are similar), and queues it. runPldaBatch turns queued embeddings into
 * TimedEmbedding records through PLDA. One RunState carries the queues, cache, counters and
 * timings through a single extractEmbeddings call. After the stream ends, leftover audio is
 * flushed before leftover embeddings, because the filter-bank flush is what fills the PLDA queue.
 */
#include "Sonalith/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Sonalith/Diarizer/Offline/Core/OfflineVectorMath.hpp"
#include "Sonalith/Diarizer/Offline/Extraction/WeightInterpolation.hpp"
#include "Base/CancellationError.hpp"
#include "Base/NumberFormat.hpp"

namespace sonalith {

namespace {

using Clock = std::chrono::steady_clock;
// A frame counts as active for a speaker only when its weight is above this; used both to detect
// overlap and to trim a mask's first and last frames.
constexpr float kActivityThreshold = 0.001f;
// Fraction of the chunk's frames the overlap-cleaned mask must sum to; with 100 frames a speaker
// needs a cleaned weight sum of at least 20 or it is counted as empty.
constexpr float kMinimumPresence = 0.2f;
// 2^63 as a double; products at or beyond ±this are rejected so the cast to int64_t stays defined.
constexpr double kInt64Bound = 9223372036854775808.0;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

const AppLogger& profilingLogger() {
  static const AppLogger instance("OfflineEmbedding");
  return instance;
}

// seconds × rate rounded half away from zero, when finite and within the 64-bit range.
std::optional<int64_t> sampleAt(double seconds, int rate) {
  // For example, 1.5 s at 16000 Hz gives 24000, and 0.00003 s at 16000 Hz gives round(0.48) = 0.
  const double product = std::round(seconds * static_cast<double>(rate));
  if (!std::isfinite(product) || product <= -kInt64Bound || product >= kInt64Bound) return std::nullopt;
  return static_cast<int64_t>(product);
}

// A speaker's last computed mask and the embedding it produced, kept in RunState::cache under the
// local speaker index so a later chunk's mask can be compared against it.
struct CachedSpeakerEmbedding {
  std::vector<float> mask;
  std::vector<float> embedding;
};

float cosine(const std::vector<float>& a, const std::vector<float>& b) {
  return cosineSimilarity(std::span<const float>(a), std::span<const float>(b));
}

}  // namespace

// What processChunk needs from a chunk while its audio waits in the filter-bank batch;
// pendingInfo[i] always pairs with pendingAudio[i].
struct OfflineEmbeddingExtractor::ChunkBatchInfo {
  int64_t chunkIndex = 0;
  double chunkOffsetSeconds = 0;
  double frameDuration = 0;
  FrameRows speakerWeights;
};

// State for one extractEmbeddings call; pendingRecords[i] pairs with pendingEmbeddings[i] until
// runPldaBatch joins them with PLDA row i.
struct OfflineEmbeddingExtractor::RunState {
  struct Pending {
    int64_t chunkIndex, speakerIndex, startFrame, endFrame;
    std::vector<float> frameWeights;
    double startTime, endTime;
  };
  std::vector<platform::MultiArray> pendingAudio;
  std::vector<ChunkBatchInfo> pendingInfo;
  std::vector<std::vector<float>> pendingEmbeddings;
  std::vector<Pending> pendingRecords;
  // Keyed by local speaker index, and cleared after every filter-bank batch, so reuse only spans
  // chunks of the same batch.
  std::map<int64_t, CachedSpeakerEmbedding> cache;
  std::vector<TimedEmbedding> results;
  // Placeholders; extractEmbeddings overwrites both from the model batch limit and the configured
  // batch size.
  int fbankBatchSize = 32;
  int embeddingBatchSize = 32;
  int64_t windows = 0, evaluated = 0, valid = 0, emptyMasks = 0, fallbackMasks = 0, skipped = 0;
  int64_t fbankBatches = 0, pldaBatches = 0, projected = 0;
  double activeTotal = 0;
  double fbankTotal = 0, maskPrepTotal = 0, resampleTotal = 0, embeddingTotal = 0, pldaTotal = 0;
  double embeddingModelSeconds = 0;
  OfflineStageTimings plda;
};

// Projects every queued embedding in one transform call, then moves each embedding, its PLDA row
// and its pending record into one result, keeping queue order.
void OfflineEmbeddingExtractor::runPldaBatch(RunState& run, std::stop_token stop) const {
  const auto start = Clock::now();
  auto rows = pldaTransform_.transform(run.pendingEmbeddings, stop, &run.plda);
  run.pldaTotal += secondsSince(start);
  ++run.pldaBatches;
  run.projected += static_cast<int64_t>(rows.size());
  // A count mismatch throws before any record is appended, so results never hold a partly joined
  // batch.
  if (rows.size() != run.pendingRecords.size()) {
    throw OfflineDiarizationError::processingFailed("PldaRho batch size mismatch (expected " +
                                                    std::to_string(run.pendingRecords.size()) + ", got " +
                                                    std::to_string(rows.size()) + ")");
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto& p = run.pendingRecords[i];
    run.results.push_back(TimedEmbedding{p.chunkIndex, p.speakerIndex, p.startFrame, p.endFrame,
                                         std::move(p.frameWeights), p.startTime, p.endTime,
                                         std::move(run.pendingEmbeddings[i]), std::move(rows[i])});
  }
  // The moved-from entries are dropped here; leaving them would misalign the next batch with its
  // records.
  run.pendingEmbeddings.clear();
  run.pendingRecords.clear();
}

// Runs all queued windows through the filter-bank model at once; features[i] belongs to
// pendingInfo[i], which runFbankBatch guarantees by throwing on a count mismatch.
void OfflineEmbeddingExtractor::runFbankPending(RunState& run, std::stop_token stop) const {
  const auto start = Clock::now();
  const auto features = runFbankBatch(run.pendingAudio);
  run.fbankTotal += secondsSince(start);
  ++run.fbankBatches;
  for (std::size_t i = 0; i < features.size(); ++i) processChunk(run, run.pendingInfo[i], features[i], stop);
  if (config_.embedding.skipStrategy.kind == OfflineDiarizerConfig::EmbeddingSkipStrategy::Kind::maskSimilarity) {
    run.cache.clear();
  }
  run.pendingAudio.clear();
  run.pendingInfo.clear();
}

// Turns one chunk's speaker weights into masks and queued embeddings; a chunk with no frames or no
// speakers adds nothing, not even to the evaluated count.
void OfflineEmbeddingExtractor::processChunk(RunState& run, const ChunkBatchInfo& info,
                                             const platform::MultiArray& fbankFeatures, std::stop_token stop) const {
  const auto& rows = info.speakerWeights;
  const int64_t frames = rows.rows;
  const int64_t speakers = rows.width;
  if (frames == 0 || speakers == 0) return;
  const auto& embeddingConfig = config_.embedding;
  // Minimum clean weight, in frames, for the overlap-free mask to be used; for example 0.5 s over
  // 0.02 s frames gives ceil(25) = 25.
  const int64_t minFrames =
      info.frameDuration > 0
          ? std::max<int64_t>(1, static_cast<int64_t>(std::ceil(embeddingConfig.minSegmentDurationSeconds / info.frameDuration)))
          : 1;

  // A frame is marked as overlap when two or more speakers exceed the activity threshold; with
  // excludeOverlap off nothing is marked, so the cleaned mask equals the raw one.
  std::vector<bool> overlap(static_cast<std::size_t>(frames), false);
  if (embeddingConfig.excludeOverlap) {
    for (int64_t f = 0; f < frames; ++f) {
      int active = 0;
      for (float v : rows.row(f)) active += v > kActivityThreshold;
      overlap[static_cast<std::size_t>(f)] = active >= 2;
    }
  }
  // Frame by frame, then speaker by speaker: each slot's mask is one contiguous row.
  auto rowMajor = memoryOptimizer_->getPooledBuffer(
      "offline_embedding_row_major_" + std::to_string(frames) + "_" + std::to_string(speakers), {frames, speakers},
      platform::MultiArrayDataType::Float32);
  auto transposed = memoryOptimizer_->getPooledBuffer(
      "offline_embedding_transposed_" + std::to_string(speakers) + "_" + std::to_string(frames), {speakers, frames},
      platform::MultiArrayDataType::Float32);
  float* rm = rowMajor.data<float>();
  float* tr = transposed.data<float>();
  const int64_t rmStride = rowMajor.strides()[0];
  const int64_t trStride = transposed.strides()[0];
  // Only `speakers` floats are copied per frame; the pooled buffer's row stride may be wider.
  for (int64_t f = 0; f < frames; ++f) std::memcpy(rm + f * rmStride, rows.row(f).data(), speakers * sizeof(float));
  for (int64_t f = 0; f < frames; ++f) {
    for (int64_t s = 0; s < speakers; ++s) tr[s * trStride + f] = rm[f * rmStride + s];
  }

  const bool reuse = embeddingConfig.skipStrategy.kind == OfflineDiarizerConfig::EmbeddingSkipStrategy::Kind::maskSimilarity;
  for (int64_t s = 0; s < speakers; ++s) {
    auto timer = Clock::now();
    std::vector<float> raw(tr + s * trStride, tr + s * trStride + frames);
    float rawSum = 0;
    for (float v : raw) rawSum += v;
    // A mask with no weight at all is counted as empty and skipped without resampling or
    // embedding.
    if (rawSum <= 0) {
      run.maskPrepTotal += secondsSince(timer);
      ++run.emptyMasks;
      continue;
    }
    std::vector<float> clean = raw;
    float cleanSum = 0;
    for (int64_t f = 0; f < frames; ++f) {
      if (overlap[static_cast<std::size_t>(f)]) clean[static_cast<std::size_t>(f)] = 0;
      cleanSum += clean[static_cast<std::size_t>(f)];
    }
    // Presence is judged on the cleaned sum, so a speaker heard mostly during overlap is dropped
    // even when its raw mask is large.
    if (cleanSum < kMinimumPresence * static_cast<float>(frames)) {
      run.maskPrepTotal += secondsSince(timer);
      ++run.emptyMasks;
      continue;
    }
    std::vector<float> selected;
    float active = 0;
    // Example with 100 frames and minFrames 25: a cleaned sum of 22 passes presence (20) but not
    // 25, so the raw mask including overlap frames is used and counted as a fallback.
    if (cleanSum >= static_cast<float>(minFrames)) {
      selected = std::move(clean);
      active = cleanSum;
    } else {
      ++run.fallbackMasks;
      selected = std::move(raw);
      active = rawSum;
    }
    run.maskPrepTotal += secondsSince(timer);
    timer = Clock::now();
    // The model gets weights resampled to its own frame count when the chunk's differs, while the
    // record keeps `selected` at the chunk's frame resolution.
    std::vector<float> weights =
        frames == weightFrameCount_
            ? selected
            : WeightInterpolation::InterpolationCoefficients(static_cast<int>(frames), static_cast<int>(weightFrameCount_))
                  .interpolate(selected);
    float weightsSum = 0;
    for (float v : weights) weightsSum += v;
    run.resampleTotal += secondsSince(timer);
    // Mask preparation time was already added above, so this skip only counts the mask as empty.
    if (weightsSum <= 0) {
      ++run.emptyMasks;
      continue;
    }

    std::vector<float> embedding;
    // Reuse compares the new mask with the cached mask of the same speaker index; masks of
    // different lengths score 0 through cosineSimilarity, and a score at or above the threshold
    // copies the cached embedding instead of running the model.
    const auto cached = reuse ? run.cache.find(s) : run.cache.end();
    if (cached != run.cache.end() && cosine(selected, cached->second.mask) >= embeddingConfig.skipStrategy.threshold) {
      embedding = cached->second.embedding;
      ++run.skipped;
    } else {
      const auto start = Clock::now();
      const auto weightsArray = prepareWeightsInput(weights);
      const auto modelStart = Clock::now();
      embedding = runEmbeddingModel(fbankFeatures, weightsArray);
      run.embeddingModelSeconds += secondsSince(modelStart);
      run.embeddingTotal += secondsSince(start);
      // The cache is refreshed only when the model runs, so later masks keep being compared
      // against the mask that produced the reused embedding.
      if (reuse) run.cache[s] = CachedSpeakerEmbedding{selected, embedding};
    }

    // Trims to the first and last frames above the activity threshold; for 10 frames active from 3
    // to 6 this gives first 3 and last 6.
    int64_t first = 0, last = frames - 1;
    while (first < frames && !(selected[static_cast<std::size_t>(first)] > kActivityThreshold)) ++first;
    while (last > first && !(selected[static_cast<std::size_t>(last)] > kActivityThreshold)) --last;
    ++run.valid;
    run.activeTotal += active;
    run.pendingEmbeddings.push_back(std::move(embedding));
    // endFrame is inclusive but endTime uses last + 1; with offset 10 s, 0.02 s frames, first 3
    // and last 6 the record spans 10.06 s to 10.14 s.
    run.pendingRecords.push_back({info.chunkIndex, s, first, last, std::move(selected),
                                  info.chunkOffsetSeconds + info.frameDuration * static_cast<double>(first),
                                  info.chunkOffsetSeconds + info.frameDuration * static_cast<double>(last + 1)});
    // PLDA can run mid-chunk once enough embeddings are queued, so records flow in production
    // order across chunk and batch boundaries.
    if (static_cast<int>(run.pendingEmbeddings.size()) >= run.embeddingBatchSize) runPldaBatch(run, stop);
  }
  // Counts every local speaker of the chunk, including those skipped as empty, as the divisor of
  // the per-evaluation timing.
  run.evaluated += speakers;
}

std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(const AudioSampleSource& source,
                                                                         Channel<SegmentationChunk>& stream,
                                                                         std::stop_token stop,
                                                                         OfflineStageTimings* timings) const {
  const auto runStart = Clock::now();
  RunState run;
  // modelBatchLimit_ is already at most 32, so this keeps the filter-bank batch at the model
  // limit.
  run.fbankBatchSize = std::min(modelBatchLimit_, 32);
  // Clamped into [1, modelBatchLimit_] so a zero or negative configured batch size still flushes
  // after each embedding.
  run.embeddingBatchSize = std::max(1, std::min(modelBatchLimit_, config_.embedding.batchSize));
  // One window of samples, zeroed before every chunk so a window cut short by the end of the audio
  // is zero-padded.
  std::vector<float> buffer(static_cast<std::size_t>(windowSamples_), 0.0f);
  const int64_t totalSamples = source.sampleCount();
  const auto& seg = config_.segmentation;

  const auto warmStart = Clock::now();
  // A failing warmup only logs; its time still counts as model time below.
  try {
    performEmbeddingWarmup();
  } catch (const std::exception& e) {
    logger_.debug(std::string("Embedding warmup skipped due to error: ") + e.what());
  }
  const double warmSeconds = secondsSince(warmStart);

  while (true) {
    // Cancellation is checked both before the pop, which may wait, and after it, before any work
    // on the new chunk.
    throwIfCancelled(stop);
    auto chunk = stream.pop();
    // An empty result means the stream has ended; the remaining partial batches are flushed below.
    if (!chunk) break;
    throwIfCancelled(stop);
    const int64_t frames = chunk->speakerWeights.rows;
    // A chunk with no frames is skipped without counting as a window.
    if (frames == 0) continue;
    // Without a positive frame duration the window length is spread over the frames; for example 5
    // s over 250 frames gives 0.02 s.
    const double frameDuration =
        chunk->frameDuration > 0 ? chunk->frameDuration : seg.windowDurationSeconds / static_cast<double>(frames);
    // A non-finite offset falls back to index × window duration, placing windows back to back.
    const double offset = std::isfinite(chunk->chunkOffsetSeconds)
                              ? chunk->chunkOffsetSeconds
                              : seg.windowDurationSeconds * static_cast<double>(chunk->chunkIndex);
    // A start whose sample number is not representable lies outside any recording: skipped.
    const auto startSample = sampleAt(offset, seg.sampleRate);
    if (!startSample) continue;
    // Example: 100000 samples in total, an 80000-sample window and a start of 60000 give end
    // 100000, so 40000 samples are copied and the rest of the buffer stays zero.
    const int64_t start = std::clamp<int64_t>(*startSample, 0, totalSamples);
    const int64_t end = std::min(totalSamples, start + std::min(windowSamples_, totalSamples - start));
    // A start at or past the end of the audio leaves nothing to copy and the chunk is skipped.
    if (end <= start) continue;

    std::fill(buffer.begin(), buffer.end(), 0.0f);
    source.copySamples(buffer.data(), start, end - start);
    run.pendingAudio.push_back(prepareFbankInput(buffer.data(), end - start));
    ++run.windows;
    // The speaker weights are moved out of the chunk; the chunk's log-probabilities are not used
    // by this stage.
    run.pendingInfo.push_back({chunk->chunkIndex, offset, frameDuration, std::move(chunk->speakerWeights)});
    if (static_cast<int>(run.pendingAudio.size()) >= run.fbankBatchSize) runFbankPending(run, stop);
  }
  // The filter-bank flush must come first, since it is what queues the last embeddings for PLDA.
  if (!run.pendingAudio.empty()) runFbankPending(run, stop);
  if (!run.pendingEmbeddings.empty()) runPldaBatch(run, stop);

  if (run.valid < 1) {
    logger_.debug("Embedding extractor produced no valid speaker masks");
  } else {
    logger_.debug("Embedding masks generated: " + std::to_string(run.results.size()) + " (meanActiveFrames=" +
                  formatFixed(run.activeTotal / static_cast<double>(run.valid), 2) +
                  ", fallbackMasks=" + std::to_string(run.fallbackMasks) + ", emptyMasks=" + std::to_string(run.emptyMasks) +
                  ")");
  }
  // The timing line is logged and sent to the profiling log only when the run did any work.
  if (run.windows != 0 || run.evaluated != 0 || run.projected != 0) {
    const auto ms = [](double seconds) { return formatFixed(seconds * 1000, 2); };
    const auto avg = [](double seconds, int64_t n) { return formatFixed(n > 0 ? seconds * 1000 / n : 0, 3); };
    std::string line = "Embedding timings: fbankTotal=" + ms(run.fbankTotal) + "ms (perWindow=" +
                       avg(run.fbankTotal, run.windows) + "ms), maskPrepTotal=" + ms(run.maskPrepTotal) + "ms (perEval=" +
                       avg(run.maskPrepTotal, run.evaluated) + "ms), resampleTotal=" + ms(run.resampleTotal) +
                       "ms (perValid=" + avg(run.resampleTotal, run.valid) + "ms), embeddingTotal=" +
                       ms(run.embeddingTotal) + "ms (perValid=" + avg(run.embeddingTotal, run.valid) +
                       "ms), pldaTotal=" + ms(run.pldaTotal) + "ms (perValid=" + avg(run.pldaTotal, run.valid) +
                       "ms), batches(fbank=" + std::to_string(run.fbankBatches) + ", plda=" +
                       std::to_string(run.pldaBatches) + ")";
    if (run.skipped >= 1) line += ", skipped=" + std::to_string(run.skipped) + "/" + std::to_string(run.valid);
    logger_.debug(line);
    emitOfflineProfileLog(profilingLogger(), line);
  }
  // Timings are added, not assigned, so one timings object can sum several runs; model time is
  // warmup, the whole filter-bank calls, the embedding model calls and the PLDA model time.
  if (timings) {
    timings->modelSeconds += warmSeconds + run.fbankTotal + run.embeddingModelSeconds + run.plda.modelSeconds;
    timings->totalSeconds += secondsSince(runStart);
    timings->windows += run.windows;
  }
  return std::move(run.results);
}

// Replays a finished segmentation as a closed stream: chunks without speaker weights or with zero
// rows are left out, and a missing offset falls back to index × window duration before the
// streaming overload runs.
std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(const std::vector<float>& audio,
                                                                         const SegmentationOutput& segmentation,
                                                                         std::stop_token stop) const {
  const ArrayAudioSampleSource source(audio);
  Channel<SegmentationChunk> stream;
  for (int64_t i = 0; i < segmentation.numChunks; ++i) {
    const auto index = static_cast<std::size_t>(i);
    if (index >= segmentation.speakerWeights.size() || segmentation.speakerWeights[index].rows == 0) continue;
    stream.send(SegmentationChunk{
        i,
        index < segmentation.chunkOffsets.size() ? segmentation.chunkOffsets[index]
                                                 : config_.segmentation.windowDurationSeconds * static_cast<double>(i),
        segmentation.frameDuration, index < segmentation.logProbs.size() ? segmentation.logProbs[index] : FrameRows{},
        segmentation.speakerWeights[index]});
  }
  stream.close();
  return extractEmbeddings(source, stream, stop);
}

// Embeds one span with no PLDA: the span is clipped to the audio and capped at one window, and the
// weights mark a leading run of frames in proportion to the samples used.
std::vector<float> OfflineEmbeddingExtractor::embedSpan(const AudioSampleSource& source, double startSeconds,
                                                        double endSeconds) const {
  const int rate = config_.segmentation.sampleRate;
  const auto first = sampleAt(startSeconds, rate);
  const auto last = sampleAt(endSeconds, rate);
  int64_t length = 0;
  int64_t start = 0;
  if (first && last) {
    start = std::max<int64_t>(0, *first);
    const int64_t end = std::min(source.sampleCount(), *last);
    length = end > start ? std::min(end - start, windowSamples_) : 0;
  }
  // Throws when either end is not representable as a sample number or nothing is left after
  // clipping.
  if (length < 1) {
    throw OfflineDiarizationError::processingFailed("embedSpan: empty span [" + formatDouble(startSeconds) + "s, " +
                                                    formatDouble(endSeconds) + "s)");
  }
  std::vector<float> buffer(static_cast<std::size_t>(windowSamples_), 0.0f);
  source.copySamples(buffer.data(), start, length);
  const auto features = runFbankModel(prepareFbankInput(buffer.data(), length));
  // Example: 40000 of 80000 samples with 589 weight frames gives 294.5, which rounds away from
  // zero to 295 frames of weight 1 followed by zeros.
  const double share = static_cast<double>(length) / static_cast<double>(windowSamples_) * static_cast<double>(weightFrameCount_);
  const int64_t active = std::clamp<int64_t>(static_cast<int64_t>(std::round(share)), 1, weightFrameCount_);
  std::vector<float> weights(static_cast<std::size_t>(weightFrameCount_), 0.0f);
  std::fill(weights.begin(), weights.begin() + active, 1.0f);
  return runEmbeddingModel(features, prepareWeightsInput(weights));
}

}  // namespace sonalith
