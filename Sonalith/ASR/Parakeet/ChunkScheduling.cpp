/*
 * Splits the recording into chunks along a start schedule, decodes them in parallel on a pool of
 * AsrManager workers, and joins the per-chunk tokens into one ASRResult. The calling thread walks
 * the schedule and works out each chunk's read window, warmup prefix and mel context. It hands
 * each chunk to a free worker thread and blocks on a completion channel whenever no worker is
 * free. Each completion lands in a slot indexed by chunk order, so merging sees the chunks in
 * schedule order however they finished. The merged tokens then pass through mergeChunks, timestamp
 * ordering, seam duplicate collapse and optional seam gap repair before buildResult.
 */
#include <algorithm>
#include <cmath>
#include <deque>
#include <exception>
#include <thread>

#include "Sonalith/ASR/Parakeet/AsrManager.hpp"
#include "Sonalith/ASR/Parakeet/ChunkProcessor.hpp"
#include "Sonalith/Shared/ASRConstants.hpp"
#include "Base/AsciiText.hpp"
#include "Base/CancellationError.hpp"
#include "Base/Channel.hpp"

namespace sonalith {
namespace {

constexpr int64_t kFrame = ASRConstants::samplesPerEncoderFrame;
constexpr int64_t kWindow = ASRConstants::maxModelSamples;

}  // namespace

// Returns an empty list when there are no tokens or the encoder produced no frames. Throws when
// tokens, timestamps and confidences differ in length. Each duration is 0 unless the durations
// array has exactly one entry per token.
ChunkTokens chunkTokensFrom(const TdtHypothesis& h, int64_t encoderSequenceLength) {
  ChunkTokens out;
  if (h.ySequence.empty() || encoderSequenceLength == 0) return out;
  if (h.ySequence.size() != h.timestamps.size() || h.ySequence.size() != h.tokenConfidences.size()) {
    throw ASRError::processingFailed("Token, timestamp, and confidence arrays are misaligned");
  }
  const bool durations = h.tokenDurations.size() == h.ySequence.size();
  out.reserve(h.ySequence.size());
  for (size_t j = 0; j < h.ySequence.size(); ++j) {
    out.push_back({h.ySequence[j], h.timestamps[j], h.tokenConfidences[j], durations ? h.tokenDurations[j] : 0});
  }
  return out;
}

ASRResult ChunkProcessor::buildResult(AsrManager& manager, const ChunkTokens& tokens,
                                      std::chrono::steady_clock::time_point startTime) const {
  // Taken before text conversion and timing work, so the time covers decoding up to this call.
  const double processingTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count();
  std::vector<int> ids, timestamps, durations;
  std::vector<float> confidences;
  for (const auto& t : tokens) {
    ids.push_back(t.token);
    timestamps.push_back(static_cast<int>(t.timestamp));
    confidences.push_back(t.confidence);
    durations.push_back(static_cast<int>(t.duration));
  }
  ASRResult result;
  result.text = manager.convertTokensToText(ids);
  result.confidence = manager.calculateConfidence(static_cast<int64_t>(ids.size()),
                                                  ascii::trimmed(result.text).empty(), confidences);
  // The whole recording's length, not the span the tokens cover; for example, 480000 samples at
  // 16000 Hz gives 30.0.
  result.duration = static_cast<double>(totalSamples) / static_cast<double>(manager.config().sampleRate);
  result.processingTime = processingTime;
  result.tokenTimings = ids.empty() ? std::vector<TokenTiming>{}
                                    : manager.createTokenTimings(ids, timestamps, confidences, durations);
  return result;
}

ASRResult ChunkProcessor::process(AsrManager& manager, std::chrono::steady_clock::time_point startTime,
                                  const ProgressHandler& progressHandler, std::optional<Language> language,
                                  std::stop_token stop) const {
  const ASRConfig config = manager.config();
  const std::optional<AsrModels> models = manager.asrModels();
  const std::optional<AsrModelVersion> version = models ? std::optional(models->version) : std::nullopt;
  // Any version other than tdtCtc110m, including no loaded models, gets a two-layer decoder state.
  const int decoderLayers = version == AsrModelVersion::tdtCtc110m ? 1 : 2;

  // Worker pool: the manager plus copies sharing its loaded models.
  std::vector<std::unique_ptr<AsrManager>> copies;
  // Index 0 is always the caller's manager, and seam repair later runs on pool.front(). Copies are
  // made only when more than one worker is asked for and models are loaded. A concurrency of 0 or
  // below counts as 1.
  std::vector<AsrManager*> pool{&manager};
  const int64_t wanted = std::max<int64_t>(config.parallelChunkConcurrency, 1);
  if (wanted > 1 && models) {
    for (int64_t i = 1; i < wanted; ++i) {
      copies.push_back(std::make_unique<AsrManager>(config, models));
      pool.push_back(copies.back().get());
    }
    logger.debug("ChunkProcessor using worker pool of size " + std::to_string(pool.size()));
  }

  // Mel chunk context is on by default for every version except v3, including an unknown version.
  // The override wins when it is set.
  const bool melChunkContext = config.melChunkContextOverride.value_or(version != AsrModelVersion::v3);
  // For v3 without mel context, arbitration replaces the whole pipeline below.
  if (config.dualDecodeArbitration && !melChunkContext && version == AsrModelVersion::v3) {
    return processWithDualDecodeArbitration(manager, pool, 2, kWindow, AsrModelVersion::v3, startTime,
                                            progressHandler, language, stop);
  }

  const ChunkLayout layout = chunkLayout(melChunkContext, version);
  const int64_t C = layout.chunkSamples, S = layout.strideSamples, M = layout.melContextSamples,
                W = layout.warmupPrefixSamples;
  // Silence-aligned starts are used for v3 without mel context, or whenever the layout has a
  // warmup prefix. The scheduler is asked for warmup entries only when W is positive.
  const bool silenceAligned = (!melChunkContext && version == AsrModelVersion::v3) || W >= 1;
  const std::vector<ChunkStartDecision> schedule =
      silenceAligned ? silenceAlignedChunkStarts(C, S, W > 0) : regularChunkStarts(S);
  const int64_t T = totalSamples;
  const bool trimming = version == AsrModelVersion::v3 || version == AsrModelVersion::tdtJa;
  // For v3 and tdtJa, E marks where speech ends, and the last chunk stops reading there; other
  // versions read to the end.
  const int64_t E = trimming ? speechEndSamples() : T;

  // One message is sent per dispatched chunk. index picks its slot, workerIndex returns to the
  // free list, and error carries any exception thrown on the worker thread.
  struct Completion {
    int64_t index = 0;
    ChunkTokens tokens;
    size_t workerIndex = 0;
    std::exception_ptr error;
  };
  Channel<Completion> completions;
  std::stop_source taskStop;
  // Forwards an outer cancel to the workers' token; taskStop is also stopped directly when the
  // calling thread fails.
  std::stop_callback linkStop(stop, [&taskStop] { taskStop.request_stop(); });
  // Declared after the channel so that the threads are joined before it goes away.
  std::vector<std::jthread> tasks;

  // Workers are handed out first in, first out, and one is pushed back only when its completion is
  // collected.
  std::deque<size_t> freeWorkers;
  for (size_t i = 0; i < pool.size(); ++i) freeWorkers.push_back(i);
  int64_t inFlight = 0;
  // Slots are appended and filled only on the calling thread, so they need no lock.
  std::vector<std::optional<ChunkTokens>> slots;

  // Blocks until one worker finishes, rethrows its error here, stores its tokens at the chunk's
  // index and frees the worker. With nothing in flight it returns at once, so it never waits on an
  // idle channel.
  auto collectNextResult = [&] {
    if (inFlight < 1) return;
    std::optional<Completion> done = completions.pop();
    if (!done) throw ASRError::processingFailed("Chunk results ended early");
    if (done->error) std::rethrow_exception(done->error);
    slots[static_cast<size_t>(done->index)] = std::move(done->tokens);
    freeWorkers.push_back(done->workerIndex);
    --inFlight;
  };

  // The channel and stop source are captured by reference, which holds because every thread is
  // joined before this function returns or rethrows.
  auto startChunk = [&](std::vector<float> samples, int64_t contextSamples, int64_t sampleOffset, bool isLastChunk,
                        size_t workerIndex, std::optional<int64_t> emitAfterFrame, int64_t index) {
    AsrManager* worker = pool[workerIndex];
    tasks.emplace_back([&completions, &taskStop, worker, samples = std::move(samples), contextSamples, sampleOffset,
                        isLastChunk, workerIndex, emitAfterFrame, index, language, decoderLayers]() mutable {
      // A completion is sent on every path, including empty samples and exceptions, so inFlight
      // always counts back to zero.
      Completion done{index, {}, workerIndex, nullptr};
      try {
        if (!samples.empty()) {
          TdtDecoderState state = TdtDecoderState::make(decoderLayers);
          state.clear();
          const auto count = static_cast<int64_t>(samples.size());
          // Audio shorter than the model window is zero-padded to kWindow; originalLength keeps
          // the real count.
          if (count < kWindow) samples.resize(static_cast<size_t>(kWindow), 0.0f);
          AsrManager::InferenceOptions options;
          options.originalLength = count;
          // Counts frames of new audio after the mel context and rounds up, so 2.5 frames' worth
          // of samples counts as 3. The context is counted in whole frames, rounding down.
          options.actualAudioFrames = static_cast<int>(
              std::ceil(static_cast<double>(count - contextSamples) / static_cast<double>(kFrame)));
          options.contextFrameAdjustment = static_cast<int>(contextSamples / kFrame);
          options.isLastChunk = isLastChunk;
          options.globalFrameOffset = static_cast<int>(sampleOffset / kFrame);
          options.language = language;
          // With a prefix, only tokens past frame s / kFrame are kept, and decoding starts at time
          // index 0 of the window.
          if (emitAfterFrame) {
            options.emitTokensAfterGlobalFrame = static_cast<int>(*emitAfterFrame);
            options.initialTimeIndexOverride = 0;
          }
          auto result = worker->executeMLInferenceWithTimings(samples, state, options, taskStop.get_token());
          done.tokens = chunkTokensFrom(result.hypothesis, result.encoderSequenceLength);
        }
      } catch (...) {
        done.error = std::current_exception();
      }
      completions.send(std::move(done));
    });
  };

  std::optional<float> speechRmsThreshold;
  try {
    // s is the chunk's nominal start, w says whether its schedule entry wants a warmup prefix, and
    // i is its index.
    int64_t s = schedule.front().start;
    bool w = schedule.front().useWarmupPrefix;
    int64_t i = 0;
    while (s < T) {
      throwIfCancelled(stop);
      // R is audio before s that is decoded and then dropped. The first chunk never has any, and
      // capping R at s keeps the read from starting before sample 0.
      int64_t R = (i > 0 && w) ? std::min(s, W) : 0;
      if (trimming) {
        const int64_t remaining = std::min(T, E) - s;
        // For a chunk that reaches the end, the prefix is widened so the window fills with earlier
        // audio instead of padding. For example, with C of 100 frames and 30 frames of speech
        // left, k is 70. R then grows to 70 frames, or to s rounded down to a frame if that is
        // smaller.
        if (s >= 1 && s + std::max<int64_t>(C - R, kFrame) >= T && remaining >= 1) {
          const int64_t k = (C - remaining) / kFrame;
          if (k >= 1) R = std::max(R, std::min(k * kFrame, (s / kFrame) * kFrame));
        }
      }
      // Every chunk carries at least one frame of new audio, even when the prefix takes the whole
      // window.
      const int64_t L = std::max<int64_t>(C - R, kFrame);
      const int64_t e = s + L;
      const int64_t eC = std::min(e, T);
      if (s >= eC) break;
      // Under trimming, the last chunk stops reading at the speech end; a chunk that starts at or
      // past that point ends the loop.
      const int64_t rE = (trimming && e >= T) ? std::min(E, eC) : eC;
      if (s >= rE) break;
      // Mel context goes only to later chunks without a prefix, and those chunks get a context
      // length instead of an emit-after frame.
      const int64_t c = (R < 1 && i > 0) ? M : 0;
      const int64_t rS = s - std::max(R, c);
      std::vector<float> samples = read(rS, rE - rS);

      // With every worker busy, waits for one to finish. The slot for chunk i is appended before
      // its thread starts.
      if (freeWorkers.empty()) collectNextResult();
      size_t worker = 0;
      if (!freeWorkers.empty()) {
        worker = freeWorkers.front();
        freeWorkers.pop_front();
      }
      slots.emplace_back();
      // The window's first frame is rS / 1280 also with mel context, so that timestamps stay
      // true frames (counting from s would put every token of the chunk one frame late).
      startChunk(std::move(samples), c, rS, e >= T, worker,
                 R < 1 ? std::nullopt : std::optional<int64_t>(s / kFrame), i);
      ++inFlight;
      ++i;
      // Reports the share of the recording dispatched so far, and only for chunks before the last,
      // so 1.0 is never reported here.
      if (progressHandler && e < T) {
        progressHandler(std::clamp(static_cast<double>(eC) / static_cast<double>(T), 0.0, 1.0));
      }
      if (e >= T) break;
      // Past the end of the schedule, starts go on one stride apart without warmup.
      ChunkStartDecision next = i < static_cast<int64_t>(schedule.size()) ? schedule[static_cast<size_t>(i)]
                                                                           : ChunkStartDecision{s + S, false};
      if (freeWorkers.empty() && inFlight > 0) collectNextResult();
      s = next.start;
      w = next.useWarmupPrefix;
    }
    // The seam repair's speech threshold reads the whole recording: worked out here, while the
    // last chunks decode, rather than after them, when every worker would wait for it.
    if (config.seamGapRepair) speechRmsThreshold = adaptiveSpeechRmsThreshold();
    while (inFlight > 0) {
      throwIfCancelled(stop);
      collectNextResult();
    }
  } catch (...) {
    // On any failure, the running decodes are stopped and joined before the exception leaves, so
    // no thread outlives the channel or the slots.
    taskStop.request_stop();
    tasks.clear();  // waits for every chunk still running
    throw;
  }
  tasks.clear();

  std::vector<ChunkTokens> chunks;
  // Slots are in schedule order, which the left-to-right merge below depends on.
  for (auto& slot : slots) {
    if (slot) chunks.push_back(std::move(*slot));
  }
  ChunkTokens merged;
  // A single chunk needs no seam handling, only ordered timestamps; with no chunks the result is
  // empty.
  if (chunks.size() == 1) {
    merged = enforceMonotonicTimestamps(std::move(chunks.front()));
  } else if (chunks.size() > 1) {
    const auto vocabulary = manager.vocabulary();
    const SpliceSafeIds spliceSafe = spliceSafeTokenIds(*vocabulary);
    const CaseVariantIds caseVariants = caseVariantCanonicalIds(*vocabulary);
    merged = chunks.front();
    for (size_t k = 1; k < chunks.size(); ++k) merged = mergeChunks(merged, chunks[k], spliceSafe, caseVariants);
    merged = enforceMonotonicTimestamps(std::move(merged));
    merged = collapseSeamWordDuplicates(merged, *vocabulary);
    if (merged.size() > 1 && config.seamGapRepair) {
      RepairOptions repair;
      repair.decoderLayers = decoderLayers;
      repair.maxModelSamples = kWindow;
      repair.minGapSeconds = config.seamGapRepairMinGapSeconds;
      // Falls back to computing the threshold here if it was not made during decoding.
      repair.speechRmsThreshold = speechRmsThreshold ? *speechRmsThreshold : adaptiveSpeechRmsThreshold();
      repair.spliceSafeTokenIds = spliceSafeTokenIds(*vocabulary);
      repair.language = language;
      merged = repairSeamGaps(merged, *pool.front(), repair, *vocabulary, stop);
    }
  }
  return buildResult(manager, merged, startTime);
}

}  // namespace sonalith
