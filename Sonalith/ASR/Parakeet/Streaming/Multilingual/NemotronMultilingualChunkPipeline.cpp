// The per-chunk road: gate, mel, cache-aware encoder (or the previous call's prefetch), decoding,
// then one commit of everything the chunk produced.
#include <chrono>
#include <cmath>
#include <exception>
#include <map>
#include <utility>

#include "Sonalith/ASR/Parakeet/Streaming/Multilingual/NemotronMultilingualDecoding.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Multilingual/NemotronMultilingualLookAhead.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/StreamingAsrUtils.hpp"
#include "Sonalith/Shared/AudioInputCheck.hpp"
#include "Base/Environment.hpp"
#include "Platform/NeuralRuntime/StageTimer.hpp"

namespace sonalith {

using platform::MultiArray;
using platform::MultiArrayDataType;

namespace {

// Steady-clock nanoseconds for the stage timings in stats_.
uint64_t nowNanos() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// An empty span counts as quiet, which also keeps the division below from dividing by zero.
bool isQuiet(std::span<const float> samples, float threshold) {
  if (samples.empty()) return true;
  double sum = 0;
  for (float s : samples) sum += static_cast<double>(s) * s;
  return std::sqrt(sum / static_cast<double>(samples.size())) < threshold;
}

// A one-element int32 array for the scalar encoder inputs; the value is narrowed to 32 bits.
MultiArray scalarInt(int64_t value) {
  MultiArray a({1}, MultiArrayDataType::Int32);
  a.data<int32_t>()[0] = static_cast<int32_t>(value);
  return a;
}

// What the next chunk's mel and encoder left: its outputs and the caches after it.
struct PrefetchResult {
  MultiArray encoded;
  // Absent when the encoder has no encoder_proj output.
  std::optional<MultiArray> encoderProj;
  MultiArray cacheChannel, cacheTime, cacheLen, melCache;
};

// Everything runPrefetch reads, built before the job is posted, so the job reads nothing from the
// manager while the chunk decodes.
struct PrefetchInput {
  std::vector<float> samples;
  MultiArray cacheChannel, cacheTime, cacheLen;
  std::optional<MultiArray> melCache;
  std::shared_ptr<const NemotronMelExtractor> mel;
  std::shared_ptr<const platform::Model> encoder;
  int32_t promptId = 0;
  int64_t totalMelFrames = 0, melFeatures = 0, preEncodeCache = 0;
  // The VAD threshold at posting time; zero or below turns the quiet check off.
  float gate = 0;
};

// Runs the stateless encoder steps of processChunkLocked on the next chunk. A quiet chunk or a
// missing output gives nullopt, and the next chunk is then computed in the ordinary way.
std::optional<PrefetchResult> runPrefetch(const PrefetchInput& in) {
  if (in.gate > 0 && isQuiet(in.samples, in.gate)) return std::nullopt;
  const MultiArray mel = [&] {
    const platform::StageScope timed(platform::Stage::melFrontEnd);
    return in.mel->melSpectrogram(in.samples);
  }();
  platform::DictionaryFeatureProvider features;
  // The mel cache of the chunk just encoded goes in front, as in processChunkLocked.
  features.set("mel", StreamingNemotronMultilingualAsrManager::prependMelCache(
                          in.melCache, mel, in.totalMelFrames, in.melFeatures, in.preEncodeCache));
  features.set("mel_length", scalarInt(in.totalMelFrames));
  features.set("cache_channel", in.cacheChannel);
  features.set("cache_time", in.cacheTime);
  features.set("cache_len", in.cacheLen);
  features.set("prompt_id", scalarInt(in.promptId));
  const auto out = in.encoder->prediction(features);
  auto encoded = out.multiArray("encoded");
  auto channel = out.multiArray("cache_channel_out");
  auto time = out.multiArray("cache_time_out");
  auto len = out.multiArray("cache_len_out");
  if (!encoded || !channel || !time || !len) return std::nullopt;
  // The mel cache is taken from this mel, so a prefetch holds all the state the next chunk would
  // leave behind.
  return PrefetchResult{std::move(*encoded), out.multiArray("encoder_proj"), std::move(*channel), std::move(*time),
                        std::move(*len),
                        StreamingNemotronMultilingualAsrManager::extractMelCache(mel, in.melFeatures,
                                                                                 in.preEncodeCache)};
}

// What the look-ahead job hands back: its result or its failure.
struct PrefetchOutcome {
  std::optional<PrefetchResult> result;
  std::exception_ptr error;
};

// Settles a posted look-ahead on every way out of the chunk: a chunk that fails drops it.
class PostedLookAhead {
 public:
  explicit PostedLookAhead(NemotronLookAheadWorker* worker) : worker_(worker) {}
  // Cancels a job that was posted but never finished, as when decoding throws.
  ~PostedLookAhead() {
    if (worker_) worker_->cancel();
  }
  PostedLookAhead(const PostedLookAhead&) = delete;
  PostedLookAhead& operator=(const PostedLookAhead&) = delete;
  bool posted() const { return worker_ != nullptr; }
  // Clears worker_ before finishing, so the destructor does not also cancel; call only when
  // posted() is true.
  void finish() {
    std::exchange(worker_, nullptr)->finish();
  }

 private:
  NemotronLookAheadWorker* worker_;
};

// The contents of a model state, put back when the chunk that changed it does not commit.
class StateSnapshot {
 public:
  // Copies every named state buffer; it must be built before the prediction that changes the
  // state.
  explicit StateSnapshot(std::shared_ptr<platform::ModelState> state) : state_(std::move(state)) {
    for (const auto& name : state_->stateNames()) copies_.emplace(name, state_->stateBuffer(name).contiguousCopy());
  }
  void restore() {
    // Writes the copies back into the same buffers, so holders of state_ see the old contents
    // without a new object.
    for (const auto& [name, copy] : copies_) state_->stateBuffer(name).copyElementsFrom(copy);
  }

 private:
  std::shared_ptr<platform::ModelState> state_;
  std::map<std::string, MultiArray> copies_;
};

}  // namespace

// deliver is declared before operation, so its scope ends after operationMutex_ is released.
void StreamingNemotronMultilingualAsrManager::processChunk(std::span<const float> chunk,
                                                           std::optional<std::span<const float>> next) {
  requireFiniteSamples(chunk, 16000.0);
  if (next) requireFiniteSamples(*next, 16000.0);
  DeferredCalls::Scope deliver(partials_);
  std::lock_guard operation(operationMutex_);
  // rescueDecode calls the locked variant directly for each padded chunk.
  processChunkLocked(chunk, next);
}

void StreamingNemotronMultilingualAsrManager::processChunkLocked(std::span<const float> chunk,
                                                                 std::optional<std::span<const float>> next) {
  // Everything the chunk reads, taken at its start; fields change only at the commit. The
  // configuration and the prediction options are written only by loads, which wait for
  // operationMutex_ (held here), so they are read in place rather than copied per chunk.
  std::shared_ptr<const NemotronMelExtractor> melExtractor, prefetchMel;
  std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;
  std::shared_ptr<platform::ModelState> encoderState;
  const NemotronMultilingualStreamingConfig& c = config_;
  const PredictionOptionsSet& options = options_;
  Models models;
  StreamState stream;
  std::optional<Prefetch> prefetched;
  int32_t promptId = 0;
  ChunkWork work;
  {
    std::lock_guard lock(mutex_);
    // Every model and stream array must be loaded, or notInitialized is thrown before any counter
    // moves.
    if (!melExtractor_ || !models_.encoder || !stream_.cacheChannel || !stream_.cacheTime || !stream_.cacheLen ||
        !stream_.hState || !stream_.cState || !tokenizer_)
      throw ASRError::notInitialized();
    // Both chunk lengths are checked against the configured size before anything is taken.
    StreamingAsrUtils::requireChunkLength(chunk.size(), c.chunkSamples());
    if (next) StreamingAsrUtils::requireChunkLength(next->size(), c.chunkSamples());
    melExtractor = melExtractor_;
    prefetchMel = prefetchMelExtractor_;
    tokenizer = tokenizer_;
    models = models_;
    stream = stream_;
    encoderState = stream_.encoderState;
    promptId = currentPromptId_;
    // The look-ahead holds only while what it was computed with holds: a callback between the
    // chunks may have set another prompt (or load another encoder, which drops it anyway).
    if (prefetch_.encoded && prefetch_.encoder == models_.encoder && prefetch_.promptId == promptId)
      prefetched = prefetch_;
    // Decoding runs on work; stream_ changes only at the commit below.
    work.h = *stream_.hState;
    work.c = *stream_.cState;
    work.token = stream_.lastToken;
    work.frameBase = absoluteFrameBase_;
    work.bias = vocabularyBias_;

    // The count includes chunks the gate skips.
    stats_.chunkCount += 1;
    if (const float gate = vadRmsThreshold(); gate > 0) {
      if (isQuiet(chunk, gate)) {
        vadConsecutiveLowChunks_ += 1;
        // With a hangover of 3, quiet chunks 1 and 2 in a row are still decoded, and every one
        // from the third on is skipped.
        if (vadConsecutiveLowChunks_ >= vadHangoverChunks()) {
          stats_.vadSkipCount += 1;
          // A skipped chunk still moves the frame base by one frame per 1280 samples, so later
          // timings stay aligned; the look-ahead is dropped because it assumed this chunk was
          // encoded.
          absoluteFrameBase_ += static_cast<int64_t>(chunk.size()) / 1280;
          prefetch_ = {};
          return;
        }
      } else {
        vadConsecutiveLowChunks_ = 0;
      }
    }
  }

  const uint64_t t0 = nowNanos();
  // A stateful encoder keeps the channel and time caches in encoderState, so only mel, lengths,
  // cache_len and prompt go in, and no look-ahead is used.
  const bool stateful = encoderState != nullptr;
  std::optional<StateSnapshot> stateBefore;
  MultiArray encoded;
  std::optional<MultiArray> encoderProj;
  StreamState after = stream;  // caches and mel cache once this chunk is taken over
  // A matching prefetch stands in for mel and encoder; its caches are the ones this chunk would
  // have produced.
  if (prefetched) {
    encoded = *prefetched->encoded;
    encoderProj = prefetched->encoderProj;
    after.cacheChannel = prefetched->cacheChannel;
    after.cacheTime = prefetched->cacheTime;
    after.cacheLen = prefetched->cacheLen;
    after.melCache = prefetched->melCache;
    std::lock_guard lock(mutex_);
    stats_.prepNanos += nowNanos() - t0;
  } else {
    const MultiArray mel = [&] {
      const platform::StageScope timed(platform::Stage::melFrontEnd);
      return melExtractor->melSpectrogram(chunk);
    }();
    const uint64_t t1 = nowNanos();
    {
      std::lock_guard lock(mutex_);
      stats_.prepNanos += t1 - t0;
    }
    platform::DictionaryFeatureProvider in;
    in.set("mel", prependMelCache(stream.melCache, mel, c.totalMelFrames, c.melFeatures, c.preEncodeCache));
    in.set("mel_length", scalarInt(c.totalMelFrames));
    in.set("cache_len", *stream.cacheLen);
    in.set("prompt_id", scalarInt(promptId));
    static const platform::PredictionOptions noOptions;
    const platform::PredictionOptions& encoderOptions = options.encoder ? *options.encoder : noOptions;
    platform::DictionaryFeatureProvider out;
    if (stateful) {
      // Taken just before the prediction, so any failure from here up to the commit can put the
      // state back.
      stateBefore.emplace(encoderState);
      try {
        out = models.encoder->prediction(in, *encoderState, encoderOptions);
      } catch (...) {
        stateBefore->restore();
        throw;
      }
    } else {
      in.set("cache_channel", *stream.cacheChannel);
      in.set("cache_time", *stream.cacheTime);
      out = models.encoder->prediction(in, encoderOptions);
    }
    try {
      if (!stateful) {
        // A missing cache output leaves the previous cache in place.
        if (auto v = out.multiArray("cache_channel_out")) after.cacheChannel = v->contiguousCopy();
        if (auto v = out.multiArray("cache_time_out")) after.cacheTime = v->contiguousCopy();
      }
      if (auto v = out.multiArray("cache_len_out")) after.cacheLen = v->contiguousCopy();
      auto enc = out.multiArray("encoded");
      if (!enc) throw ASRError::processingFailed("Encoder failed to produce output");
      // Backed outputs are overwritten by the next encoder run; the chunk keeps its own copy.
      encoded = enc->contiguousCopy();
      if (auto proj = out.multiArray("encoder_proj")) encoderProj = proj->contiguousCopy();
      {
        std::lock_guard lock(mutex_);
        stats_.encNanos += nowNanos() - t1;
      }
      // The next chunk's mel cache comes from this chunk's mel, and only after the encoder
      // succeeded.
      after.melCache = extractMelCache(mel, c.melFeatures, c.preEncodeCache);
    } catch (...) {
      if (stateBefore) stateBefore->restore();
      throw;
    }
  }

  try {
    // encoded is read as [1, width, frames]: shape[2] gives the frame count, and shape[1] must fit
    // the step buffer.
    if (encoded.rank() < 3)
      throw ASRError::processingFailed("Encoder output \"encoded\" has fewer than three dimensions");
    const int64_t frames = encoded.shape()[2];
    if (buffers_.encoderStep && encoded.shape()[1] > buffers_.encoderStep->count())
      throw ASRError::processingFailed("Encoder output \"encoded\" is wider than the encoder step buffer");
    // encoder_proj needs kEncoderProjWidth in dimension 2 and at least as many frames as encoded
    // in dimension 1.
    if (encoderProj && (encoderProj->rank() < 3 || encoderProj->shape()[2] != kEncoderProjWidth ||
                        encoderProj->shape()[1] < frames))
      throw ASRError::processingFailed("Encoder output \"encoder_proj\" is not [1, T, 640]");

    // The next chunk's mel and encoder on the look-ahead thread while this chunk decodes.
    PrefetchOutcome ahead;
    NemotronLookAheadWorker* worker = nullptr;
    // Look-ahead needs a next chunk, a stateless encoder, a prefetch mel extractor and
    // SONALITH_DISABLE_TRIPLE_STAGE unset; the worker is made on first use and kept.
    if (next && !stateful && !Environment::get("SONALITH_DISABLE_TRIPLE_STAGE") && prefetchMel) {
      if (!lookAhead_) lookAhead_ = std::make_unique<NemotronLookAheadWorker>();
      // The input is built from after, the caches and mel cache this chunk will commit.
      lookAhead_->post([&ahead, input = PrefetchInput{{next->begin(), next->end()},
                                                      *after.cacheChannel,
                                                      *after.cacheTime,
                                                      *after.cacheLen,
                                                      after.melCache,
                                                      prefetchMel,
                                                      models.encoder,
                                                      promptId,
                                                      c.totalMelFrames,
                                                      c.melFeatures,
                                                      c.preEncodeCache,
                                                      vadRmsThreshold()}] {
        try {
          // Failures are caught inside the job and carried back in ahead, so a failing look-ahead
          // does not fail this chunk.
          ahead.result = runPrefetch(input);
        } catch (...) {
          ahead.error = std::current_exception();
        }
      });
      worker = lookAhead_.get();
    }
    // Declared after ahead, so it is destroyed first and settles the job while ahead still exists.
    PostedLookAhead prefetch(worker);

    const uint64_t t2 = nowNanos();
    DecodeContext context{models, options, tokenizer, c, encoded, encoderProj, frames};
    {
      std::lock_guard lock(mutex_);
      // K is at least 1, even when jointNoEncProjBatchedK_ is zero or negative.
      context.windowLength = std::max<int64_t>(1, jointNoEncProjBatchedK_);
      context.biasPrefersLogits = vocabularyBiasPrefersLogitsLocked();
    }
    // Speculative decoding needs the batched joint, the bare decoder and encoder_proj; otherwise
    // frames are decoded one by one, and a chunk with no frames decodes nothing.
    if (smartSpeculativeEnabled() && models.jointNoEncProjBatched && models.decoder && encoderProj)
      decodeSpeculative(context, work);
    else if (frames > 0)
      decodeFrames(context, work);
    const uint64_t decodeNanos = nowNanos() - t2;

    if (prefetch.posted()) {
      // Waits for the job before ahead is read; a failure is only logged.
      prefetch.finish();
      if (ahead.error) {
        // The chunk itself is complete; the next one is computed in the ordinary way.
        ahead.result.reset();
        try {
          std::rethrow_exception(ahead.error);
        } catch (const std::exception& e) {
          logger_.warning("Next-chunk prefetch failed: " + std::string(e.what()));
        } catch (...) {
          logger_.warning("Next-chunk prefetch failed");
        }
      }
    }

    {
      // The single commit: tokens, timings, decoder state, caches and look-ahead change together,
      // so a throw above leaves them as they were; only the counters and timings in stats_ have
      // moved.
      std::lock_guard lock(mutex_);
      stats_.decNanos += decodeNanos;
      accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), work.newTokens.begin(), work.newTokens.end());
      accumulatedTokenTimings_.insert(accumulatedTokenTimings_.end(), work.timings.begin(), work.timings.end());
      // Only the first language tag of the stream is kept.
      if (work.language && !firstDetectedLanguage_) firstDetectedLanguage_ = work.language;
      if (work.bias) vocabularyBias_ = std::move(work.bias);
      stream_.hState = work.h;
      stream_.cState = work.c;
      stream_.lastToken = work.token;
      stream_.cacheChannel = after.cacheChannel;
      stream_.cacheTime = after.cacheTime;
      stream_.cacheLen = after.cacheLen;
      stream_.melCache = after.melCache;
      // The old prefetch is always cleared; a new one is tagged with the encoder and prompt it was
      // computed with, which the next chunk checks.
      prefetch_ = {};
      if (auto& next = ahead.result) {
        prefetch_.encoded = std::move(next->encoded);
        prefetch_.encoderProj = std::move(next->encoderProj);
        prefetch_.cacheChannel = std::move(next->cacheChannel);
        prefetch_.cacheTime = std::move(next->cacheTime);
        prefetch_.cacheLen = std::move(next->cacheLen);
        prefetch_.melCache = std::move(next->melCache);
        prefetch_.encoder = models.encoder;
        prefetch_.promptId = promptId;
      }
      // Advances the base by the encoder's frame count, so the next chunk's timings continue from
      // here.
      absoluteFrameBase_ += frames;
      processedChunks_ += 1;
      // A partial is queued only when the chunk emitted tokens, and it holds the text of the whole
      // stream so far.
      if (!work.newTokens.empty() && partialCallback_) {
        partials_.add([callback = partialCallback_, text = tokenizer->decode(accumulatedTokenIds_).text] {
          callback(text);
        });
      }
    }
  } catch (...) {
    // Puts the encoder state back after a throw from any later step, decoding included, since
    // stream_ has not been committed.
    if (stateBefore) stateBefore->restore();
    throw;
  }
}

}  // namespace sonalith
