/*
 * Runs live recognition over a cache-aware transducer: appended audio is converted and buffered,
 * cut into chunks of the loaded geometry, turned into log-mel frames with the previous chunk's
 * last frames in front, passed through the streaming encoder with its three caches, and decoded
 * greedily frame by frame. The greedy step uses either the separate decoder and joint models or a
 * single fused decoder_joint model when the folder has one. decodeChunk copies the committed
 * state, models and config out under mutex_, works without it, and writes everything back only
 * after the whole chunk succeeded. decodeMutex_ lets one decoding operation run at a time; mutex_
 * guards the shared fields; partial-transcript callbacks are queued in callbacks_ and run between
 * chunks with decodeMutex_ released. loadModels builds and probes a complete model set before
 * swapping it in.
 */
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "Sonalith/ASR/Parakeet/Streaming/EOU/RnntDecoder.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/EncoderCacheManager.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/StreamingAsrUtils.hpp"
#include "Sonalith/Catalog/ModelNames.hpp"
#include "Sonalith/ASR/Shared/LogitsArgmax.hpp"
#include "Sonalith/Shared/ASRError.hpp"
#include "Sonalith/Shared/AudioInputCheck.hpp"
#include "Sonalith/Download/ModelHub.hpp"
#include "Sonalith/Shared/MLModelConfigurationUtils.hpp"
#include "Sonalith/Shared/MultiArrayHelpers.hpp"
#include "Platform/NeuralRuntime/StageTimer.hpp"

namespace sonalith {

namespace fs = std::filesystem;
using platform::MultiArray;
using platform::MultiArrayDataType;

namespace {

// Message of the ASRError::encoderInstantiationFailed that loadModels throws when the probe sees
// an all-zero encoder output.
const char* const kProbeFailure =
    "Nemotron int8 encoder returned all-zero output on a load-time probe \u2014 the ANE program did not instantiate "
    "(see CoreML ANEProgramProcessRequestDirect status=0x12). This is the iPadOS cold-start failure in issue #739; "
    "re-download or update the encoder model.";

// Only element 0 is written, so callers pass one-element shapes such as {1} and {1, 1}.
MultiArray intArray(std::vector<int64_t> shape, int32_t value) {
  MultiArray a(std::move(shape), MultiArrayDataType::Int32);
  a.data<int32_t>()[0] = value;
  return a;
}

// The names the step loop looks up, made once rather than at every step.
const std::string kEncoder = "encoder", kDecoder = "decoder", kHIn = "h_in", kCIn = "c_in",
                  kHOut = "h_out", kCOut = "c_out", kLogits = "logits", kDecoderOut = "decoder_out";

// Returns the named output of a prediction, or throws ASRError::processingFailed with `failure`
// when the model did not produce it.
MultiArray required(const platform::DictionaryFeatureProvider& out, const std::string& name, const char* failure) {
  auto a = out.multiArray(name);
  if (!a) throw ASRError::processingFailed(failure);
  return *a;
}

}  // namespace

// One loaded model set, held by shared_ptr: decodeChunk takes its own reference, so a chunk keeps
// the set it started with. decoderJoint is null when the folder has no fused model, and the step
// loop then uses decoder plus joint.
struct StreamingNemotronAsrManager::Models {
  std::shared_ptr<const NemotronMelExtractor> melExtractor;
  std::shared_ptr<const platform::Model> encoder, decoder, joint, decoderJoint;
  std::shared_ptr<const Tokenizer> tokenizer;
};

StreamingNemotronAsrManager::StreamingNemotronAsrManager(std::optional<platform::ModelConfiguration> configuration,
                                                         std::optional<NemotronChunkSize> requestedChunkSize)
    : requestedChunkSize_(requestedChunkSize),
      mlConfiguration_(configuration.value_or(
          MLModelConfigurationUtils::defaultConfiguration(platform::ComputeUnits::cpuAndNeuralEngine))) {}

// A state output goes into a set of arrays nobody holds: never the committed state, which a failed
// chunk leaves as it was, nor the one being decoded from.
// The inputs are kept too, refilled at every chunk and step: each prediction has read them when it
// returns.
struct StreamingNemotronAsrManager::StepArrays {
  // The set these buffers were made for; decodeChunk compares it with the current set and rebuilds
  // the whole StepArrays on a mismatch, e.g. after loadModels.
  std::shared_ptr<const Models> models;
  // The encoder buffers take the three cache outputs and "encoded"; the decoder buffers take h_out
  // and c_out plus "logits" for the fused model or "decoder_out" for the plain one.
  StepOutputBuffers encoder, decoder;
  std::optional<StepOutputBuffers> joint;
  platform::DictionaryFeatureProvider encoderIn, step, jointIn;
  // Set into encoderIn and step once here; decodeChunk then writes their first element before
  // predictions instead of setting those inputs again.
  MultiArray melLength = intArray({1}, 0), token = intArray({1, 1}, 0);
  // Made in decodeChunk once the hidden size is known, and remade when a model reports another
  // size.
  std::optional<MultiArray> frame, decoderStep;
  explicit StepArrays(std::shared_ptr<const Models> m)
      : models(std::move(m)),
        encoder(*models->encoder, {"cache_channel_out", "cache_time_out", "cache_len_out"}, {"encoded"}, 3),
        decoder(models->decoderJoint ? *models->decoderJoint : *models->decoder, {"h_out", "c_out"},
                {models->decoderJoint ? "logits" : "decoder_out"}, 3) {
    // Joint buffers exist only on the unfused path; the joint has no state outputs, only logits.
    if (!models->decoderJoint)
      joint.emplace(*models->joint, std::initializer_list<std::string_view>{},
                    std::initializer_list<std::string_view>{"logits"});
    encoderIn.set("mel_length", melLength);
    step.set("token", token);
    // The decoder is always fed one token per step.
    step.set("token_length", intArray({1}, 1));
  }
};

StreamingNemotronAsrManager::~StreamingNemotronAsrManager() = default;

void StreamingNemotronAsrManager::setPartialCallback(StreamingTranscriptCallback callback) {
  std::lock_guard lock(mutex_);
  partialCallback_ = std::move(callback);
}

void StreamingNemotronAsrManager::setPartialTranscriptCallback(StreamingTranscriptCallback callback) {
  setPartialCallback(std::move(callback));
}

// E.g. a config with chunkMs 1120 gives "Nemotron 0.6B (1120ms)".
std::string StreamingNemotronAsrManager::displayName() const {
  std::lock_guard lock(mutex_);
  return "Nemotron 0.6B (" + std::to_string(config_.chunkMs) + "ms)";
}

NemotronStreamingConfig StreamingNemotronAsrManager::config() const {
  std::lock_guard lock(mutex_);
  return config_;
}

platform::ModelConfiguration StreamingNemotronAsrManager::mlConfiguration() const {
  std::lock_guard lock(mutex_);
  return mlConfiguration_;
}

int64_t StreamingNemotronAsrManager::processedChunks() const {
  std::lock_guard lock(mutex_);
  return processedChunks_;
}

std::size_t StreamingNemotronAsrManager::bufferedSampleCount() const {
  std::lock_guard lock(mutex_);
  return audioBuffer_.size();
}

bool StreamingNemotronAsrManager::usesFusedDecoder() const {
  std::lock_guard lock(mutex_);
  return models_ && models_->decoderJoint;
}

// Empty before a load; otherwise the accumulated text trimmed, with nothing decoded again.
std::string StreamingNemotronAsrManager::getPartialTranscript() const {
  std::lock_guard lock(mutex_);
  if (!models_ || !models_->tokenizer) return "";
  return Tokenizer::trimmed(spacedText_);
}

std::vector<TokenTiming> StreamingNemotronAsrManager::getTokenTimings() const {
  std::lock_guard lock(mutex_);
  return accumulatedTokenTimings_;
}

// A state for the start of a stream: zero caches of the config's shapes, no mel cache, so the
// first chunk gets zeros in front, and zero LSTM states of [decoderLayers, 1, decoderHidden], [2,
// 1, 640] by default. lastToken starts at blankIdx, so the first decoder step is fed the blank id.
StreamingNemotronAsrManager::StreamState StreamingNemotronAsrManager::freshState(const NemotronStreamingConfig& c) {
  auto caches = EncoderCacheManager::createInitialCaches({c.cacheChannelShape, c.cacheTimeShape, {1}});
  // The encoder starts with a cache length of 1, not 0.
  caches.len.data<int32_t>()[0] = 1;
  const std::vector<int64_t> stateShape{c.decoderLayers, 1, c.decoderHidden};
  return StreamState{std::move(caches.channel),
                     std::move(caches.time),
                     std::move(caches.len),
                     std::nullopt,
                     EncoderCacheManager::createZeroArray(stateShape, MultiArrayDataType::Float32),
                     EncoderCacheManager::createZeroArray(stateShape, MultiArrayDataType::Float32),
                     static_cast<int32_t>(c.blankIdx)};
}

// Runs the encoder once on a fixed, non-zero mel pattern with the given fresh caches. Element n
// holds (n % 17) * 0.01 + 0.1, e.g. n = 18 gives 0.11, so the values cycle from 0.1 to 0.26.
bool StreamingNemotronAsrManager::encoderProducesNonZeroOutput(const Models& models, const StreamState& state,
                                                               const NemotronStreamingConfig& c) {
  MultiArray mel({1, c.melFeatures, c.totalMelFrames}, MultiArrayDataType::Float32);
  float* m = mel.data<float>();
  for (int64_t n = 0; n < mel.count(); ++n) m[n] = float(n % 17) * 0.01f + 0.1f;
  platform::DictionaryFeatureProvider in;
  in.set("mel", mel);
  in.set("mel_length", intArray({1}, static_cast<int32_t>(c.totalMelFrames)));
  in.set("cache_channel", state.cacheChannel);
  in.set("cache_time", state.cacheTime);
  in.set("cache_len", state.cacheLen);
  const auto out = compatPrediction(*models.encoder, in);
  const auto encoded = out.multiArray("encoded");
  if (!encoded) throw ASRError::processingFailed("Encoder probe produced no `encoded` output");
  // NaN counts as non-zero: it is not what an encoder that never ran gives.
  for (int64_t i = 0; i < encoded->count(); ++i)
    if (encoded->value(i) != 0.0) return true;
  // Every element of "encoded" was exactly zero.
  return false;
}

void StreamingNemotronAsrManager::loadModels(const fs::path& folder) {
  namespace names = ModelNames::NemotronStreaming;
  // Held for the whole load so no chunk is decoded while models and state are being replaced.
  std::lock_guard decoding(decodeMutex_);
  logger_.info("Loading Nemotron CoreML models from " + folder.string() + "...");
  // A folder without metadata streams with the defaults, not with an earlier folder's.
  NemotronStreamingConfig c;
  // mlConfiguration() locks mutex_ itself, so it must be read before this method takes mutex_
  // below; std::mutex is not recursive.
  const auto mlConfig = mlConfiguration();
  if (fs::exists(folder / names::metadata)) {
    c = NemotronStreamingConfig::fromFile(folder / names::metadata);
    logger_.info("Loaded config: " + std::to_string(c.chunkMs) + "ms chunks, " + std::to_string(c.chunkMelFrames) +
                 " mel frames");
  }
  auto models = std::make_shared<Models>();
  models->melExtractor = std::make_shared<NemotronMelExtractor>(c.melFeatures);
  // The decoder and the joint are loaded even when a fused model is present, and a missing one
  // throws here.
  models->encoder = ModelHub::loadModel(folder / names::encoderInt8File, mlConfig);
  models->decoder = ModelHub::loadModel(folder / names::decoderFile, mlConfig);
  models->joint = ModelHub::loadModel(folder / names::jointFile, mlConfig);
  if (fs::exists(folder / names::decoderJointFile)) {
    models->decoderJoint = ModelHub::loadModel(folder / names::decoderJointFile, mlConfig);
    logger_.info("Loaded fused decoder_joint (B1) \u2014 merged inner-loop path enabled");
  }
  models->tokenizer = ModelHub::readAsset(folder / names::tokenizer, [&] { return std::make_shared<Tokenizer>(folder / names::tokenizer); });
  StreamState state = freshState(c);
  // Thrown before anything is committed, so the previous models, config and state stay in use.
  if (!encoderProducesNonZeroOutput(*models, state, c)) throw ASRError::encoderInstantiationFailed(kProbeFailure);
  state = freshState(c);
  {
    std::lock_guard lock(mutex_);
    config_ = c;
    // The model pointer changes, so the next chunk rebuilds stepArrays_. The buffered audio,
    // counters, frame base and token ids are kept across the load.
    models_ = std::move(models);
    state_ = std::move(state);
    // Tokens kept across a load read with the new pieces.
    spacedText_.clear();
    models_->tokenizer->appendDecoded(spacedText_, accumulatedTokenIds_);
  }
  logger_.info("Nemotron models loaded successfully (" + std::to_string(c.chunkMs) + "ms chunks).");
}

void StreamingNemotronAsrManager::loadModels(const DownloadOptions& options) {
  {
    std::lock_guard lock(mutex_);
    // Stored before the load because loadModels(folder) reads the configuration through
    // mlConfiguration().
    if (options.configuration) mlConfiguration_ = *options.configuration;
  }
  const fs::path root = options.to.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
  // Without a requested size the 2240 ms variant is used.
  const Repo r = repo(requestedChunkSize_.value_or(NemotronChunkSize::ms2240));
  const fs::path folder = root / r.folderName();
  namespace names = ModelNames::NemotronStreaming;
  // Only these files are required; metadata and the fused decoder_joint are optional in
  // loadModels(folder).
  const ModelNameSet required{std::string(names::encoderInt8File), std::string(names::decoderFile),
                              std::string(names::jointFile), std::string(names::tokenizer)};
  ModelHub::LoadOptions load;
  load.progressHandler = options.progressHandler;
  load.stop = options.stop;
  // The closure loads the resolved folder; an exception from it leaves the previous models in
  // place.
  ModelHub::loadWithRecovery(r, root, required, load, [&] {
    loadModels(folder);
    return true;
  });
}

void StreamingNemotronAsrManager::loadModels() { loadModels(DownloadOptions{}); }

// Validation and conversion run before mutex_ is taken, so readers are not blocked by them. No
// decodeMutex_ is taken, so audio can be appended while a chunk decodes.
void StreamingNemotronAsrManager::appendAudio(const PcmBuffer& buffer) {
  requireUsableAudio(buffer);
  std::vector<float> scratch;
  const auto samples = audioConverter_.targetSamples(buffer, scratch);
  std::lock_guard lock(mutex_);
  audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
}

std::string StreamingNemotronAsrManager::process(const PcmBuffer& buffer) {
  // Declared before the lock, so it is destroyed after decodeMutex_ is released and queued
  // callbacks run unlocked.
  DeferredCalls::Scope deliver(callbacks_);
  std::unique_lock decoding(decodeMutex_);
  {
    std::lock_guard lock(mutex_);
    // Checked before appendAudio, so audio is neither converted nor buffered when no models are
    // loaded.
    if (!models_) throw ASRError::notInitialized();
  }
  appendAudio(buffer);
  decodeWholeChunks(decoding);
  // Always empty: text reaches callers through the partial callback or getPartialTranscript().
  return "";
}

// Without models, decodeWholeChunks throws ASRError::notInitialized.
void StreamingNemotronAsrManager::processBufferedAudio() {
  DeferredCalls::Scope deliver(callbacks_);
  std::unique_lock decoding(decodeMutex_);
  decodeWholeChunks(decoding);
}

// Each pass reads chunkSamples() again, because a callback run between chunks may have loaded
// another geometry. E.g. with 2240 ms chunks (224 * 160 = 35840 samples) and 80000 buffered
// samples, two chunks are decoded and 8320 samples stay buffered.
void StreamingNemotronAsrManager::decodeWholeChunks(std::unique_lock<std::mutex>& decoding) {
  std::vector<float> chunk;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!models_) throw ASRError::notInitialized();
      const auto length = static_cast<std::size_t>(config_.chunkSamples());
      if (audioBuffer_.size() < length) return;
      chunk.assign(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(length));
    }
    // Decoded from a copy without mutex_; if it throws, the chunk is still at the front of the
    // buffer and is decoded again by the next call.
    decodeChunk(chunk);
    {
      std::lock_guard lock(mutex_);
      const auto drop = std::min(audioBuffer_.size(), chunk.size());
      audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(drop));
    }
    // decodeMutex_ is released while callbacks run, so one may reset or reload; the next pass
    // checks models_ again.
    callbacks_.runUnlocked(decoding);
  }
}

namespace {

// Rows of `frames` floats from `in` (row stride `rowStride`, frame stride `frameStride`) into
// contiguous rows `outStride` apart.
void copyRows(float* out, int64_t outStride, const float* in, int64_t rowStride, int64_t frameStride, int64_t rows,
              int64_t frames) {
  // Nothing to copy for an empty or negative frame count.
  if (frames <= 0) return;
  for (int64_t m = 0; m < rows; ++m) {
    const float* from = in + m * rowStride;
    float* to = out + m * outStride;
    // Frames lie next to each other, so each row is copied in one memcpy; otherwise they are
    // gathered one by one.
    if (frameStride == 1) {
      std::memcpy(to, from, static_cast<std::size_t>(frames) * sizeof(float));
    } else {
      for (int64_t j = 0; j < frames; ++j) to[j] = from[j * frameStride];
    }
  }
}

}  // namespace

// Layout per mel bin: cached frames at [0, cached), zeros at [cached, pre), chunk frames at [pre,
// pre + k), zeros at [pre + k, total). With the defaults (total 233, pre 9) and no cache, frames 0
// to 8 are zero and up to 224 chunk frames follow.
MultiArray StreamingNemotronAsrManager::prependMelCache(const MultiArray& mel, const std::optional<MultiArray>& melCache,
                                                        const NemotronStreamingConfig& c) {
  const int64_t bins = c.melFeatures, total = c.totalMelFrames, pre = c.preEncodeCache;
  // Every value is written below, the frames no cache or mel covers with zeros.
  MultiArray out = MultiArray::allocate({1, bins, total}, MultiArrayDataType::Float32,
                                        MultiArray::contiguousStrides({1, bins, total}),
                                        static_cast<std::size_t>(bins * total) * sizeof(float), false);
  float* o = out.data<float>();
  // A cache longer than preEncodeCache contributes only its first pre frames.
  const int64_t cached = melCache ? std::clamp<int64_t>(melCache->shape()[2], 0, pre) : 0;
  const int64_t frames = mel.shape()[2];
  // Chunk frames beyond total - pre are dropped; e.g. a 226-frame mel keeps its first 224 frames
  // with the defaults.
  const int64_t k = std::clamp<int64_t>(total - pre, 0, std::max<int64_t>(frames, 0));
  for (int64_t m = 0; m < bins; ++m) {
    float* row = o + m * total;
    std::fill(row + cached, row + pre, 0.0f);
    std::fill(row + pre + k, row + total, 0.0f);
  }
  if (cached > 0) {
    const auto& s = melCache->strides();
    copyRows(o, total, melCache->data<float>(), s[1], s[2], bins, cached);
  }
  const auto& s = mel.strides();
  copyRows(o + pre, total, mel.data<float>(), s[1], s[2], bins, k);
  return out;
}

// E.g. 224 frames with preEncodeCache 9 keep frames 215 to 223. With fewer frames than that all
// are kept, and prependMelCache zero-fills the gap between them and the next chunk.
MultiArray StreamingNemotronAsrManager::extractMelCache(const MultiArray& mel, const NemotronStreamingConfig& c) {
  const int64_t bins = mel.shape()[1], frames = mel.shape()[2];
  const int64_t kept = std::min(frames, c.preEncodeCache);
  MultiArray out = MultiArray::allocate({1, bins, kept}, MultiArrayDataType::Float32,
                                        MultiArray::contiguousStrides({1, bins, kept}),
                                        static_cast<std::size_t>(bins * kept) * sizeof(float), false);
  const auto& s = mel.strides();
  copyRows(out.data<float>(), kept, mel.data<float>() + (frames - kept) * s[2], s[1], s[2], bins, kept);
  return out;
}

MultiArray StreamingNemotronAsrManager::sliceDecoderOutput(const MultiArray& decoderOut) {
  MultiArray out({1, decoderOut.shape()[1], 1}, MultiArrayDataType::Float32);
  sliceDecoderOutputInto(decoderOut, out);
  return out;
}

// Float32 input is read through its strides; for other types the flat index i * T picks element
// (0, i, 0) in storage order.
void StreamingNemotronAsrManager::sliceDecoderOutputInto(const MultiArray& decoderOut, const MultiArray& out) {
  const int64_t hidden = decoderOut.shape()[1];
  float* o = out.data<float>();
  const auto& s = decoderOut.strides();
  if (decoderOut.dataType() == MultiArrayDataType::Float32) {
    const float* in = decoderOut.data<float>();
    for (int64_t i = 0; i < hidden; ++i) o[i] = in[i * s[1]];
  } else {
    for (int64_t i = 0; i < hidden; ++i) o[i] = static_cast<float>(decoderOut.value(i * decoderOut.shape()[2]));
  }
}

// Same reading rules as sliceDecoderOutputInto; for non-Float32 input the flat index i * T + t
// picks element (0, i, t).
void StreamingNemotronAsrManager::extractEncoderStepInto(const MultiArray& encoded, int64_t t, const MultiArray& out) {
  const int64_t hidden = encoded.shape()[1];
  float* o = out.data<float>();
  const auto& s = encoded.strides();
  if (encoded.dataType() == MultiArrayDataType::Float32) {
    const float* in = encoded.data<float>() + t * s[2];
    for (int64_t i = 0; i < hidden; ++i) o[i] = in[i * s[1]];
  } else {
    const int64_t time = encoded.shape()[2];
    for (int64_t i = 0; i < hidden; ++i) o[i] = static_cast<float>(encoded.value(i * time + t));
  }
}

// Contiguous Float32 logits go through LogitsArgmax. The fallback's strict comparison keeps the
// first maximum and never picks a NaN: [1, 3, 3] gives 1, and all-NaN logits give 0.
int64_t StreamingNemotronAsrManager::argmax(const MultiArray& logits) {
  if (logits.dataType() == MultiArrayDataType::Float32 && logits.isContiguous()) {
    return LogitsArgmax::firstMaximumSkippingNaN({logits.data<float>(), static_cast<size_t>(logits.count())});
  }
  float best = -std::numeric_limits<float>::infinity();
  int64_t index = 0;
  const int64_t n = logits.count();
  for (int64_t i = 0; i < n; ++i) {
    const float v = static_cast<float>(logits.value(i));
    if (v > best) best = v, index = i;
  }
  return index;
}

void StreamingNemotronAsrManager::processChunk(std::span<const float> samples) {
  // Rejects non-finite samples before any lock is taken; the length is checked inside decodeChunk
  // before the mel runs.
  requireFiniteSamples(samples, 16000.0);  // 16 kHz mono, as every chunk of the stream
  DeferredCalls::Scope deliver(callbacks_);
  std::lock_guard decoding(decodeMutex_);
  decodeChunk(samples);
}

// Works on copies of the committed state, models, config and frame base; any throw before the
// final block leaves state_, tokens, text and counters as they were. stepArrays_ is used without
// mutex_, so callers must hold decodeMutex_.
void StreamingNemotronAsrManager::decodeChunk(std::span<const float> samples) {
  std::shared_ptr<const Models> models;
  StreamState state;
  NemotronStreamingConfig c;
  int64_t frameBase = 0;
  {
    std::lock_guard lock(mutex_);
    if (!models_ || !state_) throw ASRError::notInitialized();
    models = models_;
    state = *state_;
    c = config_;
    frameBase = absoluteFrameBase_;
  }
  StreamingAsrUtils::requireChunkLength(samples.size(), c.chunkSamples());
  const MultiArray mel = [&] {
    const platform::StageScope timed(platform::Stage::melFrontEnd);
    return models->melExtractor->melSpectrogram(samples);
  }();
  if (!stepArrays_ || stepArrays_->models != models) stepArrays_ = std::make_unique<StepArrays>(models);
  StepArrays& arrays = *stepArrays_;
  auto& in = arrays.encoderIn;
  in.set("mel", prependMelCache(mel, state.melCache, c));
  // Rewritten every chunk because the loaded config can change between chunks.
  arrays.melLength.data<int32_t>()[0] = static_cast<int32_t>(c.totalMelFrames);
  in.set("cache_channel", state.cacheChannel);
  in.set("cache_time", state.cacheTime);
  in.set("cache_len", state.cacheLen);
  const auto out = compatPrediction(*models->encoder, in, arrays.encoder.freeOptions());
  // The encoder's cache outputs go to the next chunk as they are, without a copy.
  auto next = EncoderCacheManager::extractCachesFromOutput(out, "cache_channel_out", "cache_time_out", "cache_len_out");
  // A cache output that is missing keeps the previous cache.
  if (next.channel) state.cacheChannel = *next.channel;
  if (next.time) state.cacheTime = *next.time;
  if (next.len) state.cacheLen = *next.len;
  const auto encoded = out.multiArray("encoded");
  if (!encoded) throw ASRError::processingFailed("Encoder failed to produce output");
  // Taken from this chunk's own mel, not from the encoder input that holds the previous cache.
  state.melCache = extractMelCache(mel, c);

  const int64_t frames = encoded->shape()[2];
  std::vector<int64_t> newIds;
  std::vector<TokenTiming> newTimings;
  MultiArray& token = arrays.token;
  if (!arrays.frame || arrays.frame->shape()[1] != encoded->shape()[1])
    arrays.frame.emplace(std::vector<int64_t>{1, encoded->shape()[1], 1}, MultiArrayDataType::Float32);
  const MultiArray& frame = *arrays.frame;
  std::optional<MultiArray>& decoderStep = arrays.decoderStep;
  auto& step = arrays.step;
  auto& jointIn = arrays.jointIn;
  // Set once per chunk and again only after a token is emitted; after a blank, the state from that
  // step is dropped.
  step.set(kHIn, state.hState);
  step.set(kCIn, state.cState);
  // Each frame emits at most maxSymbolsPerFrame non-blank tokens, and a blank moves on to the next
  // frame. E.g. a frame giving 5, then 17, then blank emits two tokens and leaves lastToken at 17
  // for the next frame.
  for (int64_t t = 0; t < frames; ++t) {
    extractEncoderStepInto(*encoded, t, frame);
    (models->decoderJoint ? step : jointIn).set(kEncoder, frame);
    for (int emitted = 0; emitted < maxSymbolsPerFrame;) {
      token.data<int32_t>()[0] = state.lastToken;
      MultiArray logits, h, c2;
      if (models->decoderJoint) {
        const auto o = compatPrediction(*models->decoderJoint, step, arrays.decoder.freeOptions());
        logits = required(o, kLogits, "Fused decoder_joint failed");
        h = required(o, kHOut, "Fused decoder_joint failed");
        c2 = required(o, kCOut, "Fused decoder_joint failed");
      } else {
        const auto d = compatPrediction(*models->decoder, step, arrays.decoder.freeOptions());
        const MultiArray decoderOut = required(d, kDecoderOut, "Decoder failed");
        h = required(d, kHOut, "Decoder failed");
        c2 = required(d, kCOut, "Decoder failed");
        if (!decoderStep || decoderStep->count() != decoderOut.shape()[1])
          decoderStep.emplace(std::vector<int64_t>{1, decoderOut.shape()[1], 1}, MultiArrayDataType::Float32);
        sliceDecoderOutputInto(decoderOut, *decoderStep);
        jointIn.set(kDecoder, *decoderStep);
        logits = required(compatPrediction(*models->joint, jointIn, arrays.joint->options(0)), kLogits, "Joint failed");
      }
      const int64_t k = argmax(logits);
      // Blank ends this frame without advancing the prediction state.
      if (k == c.blankIdx) break;
      state.lastToken = static_cast<int32_t>(k);
      state.hState = std::move(h);
      state.cState = std::move(c2);
      step.set(kHIn, state.hState);
      step.set(kCIn, state.cState);
      newIds.push_back(k);
      // The time comes from the stream-wide frame index: frame base 28 and t = 3 give 31 * 0.08 =
      // 2.48 s to 2.56 s. Confidence is fixed at 1.0, and the text is empty without a tokenizer.
      const double start = double(frameBase + t) * frameSeconds;
      newTimings.push_back(TokenTiming{models->tokenizer ? models->tokenizer->rawToken(k).value_or("") : "", k, start,
                                       start + frameSeconds, 1.0f});
      ++emitted;
    }
  }

  std::string text;
  StreamingTranscriptCallback partial;
  {
    std::lock_guard lock(mutex_);
    // The commit: a chunk's caches, mel cache, prediction state, tokens and counters appear
    // together or not at all.
    state_ = std::move(state);
    absoluteFrameBase_ += frames;
    accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), newIds.begin(), newIds.end());
    if (models->tokenizer) models->tokenizer->appendDecoded(spacedText_, newIds);
    accumulatedTokenTimings_.insert(accumulatedTokenTimings_.end(), newTimings.begin(), newTimings.end());
    // A copy of the callback is taken so it is called later without mutex_; chunks without new
    // tokens report nothing.
    if (!newIds.empty() && partialCallback_ && models->tokenizer) {
      partial = partialCallback_;
      text = Tokenizer::trimmed(spacedText_);
    }
    ++processedChunks_;
  }
  // Queued; it runs once the calling operation releases its locks, or between chunks.
  if (partial) callbacks_.add([partial, text] { partial(text); });
}

// Whole chunks first, then the remainder in chunks of the current geometry. `real` counts unpadded
// samples, e.g. 10000 left over with 35840-sample chunks gives one zero-padded chunk and real
// becomes 0.
std::pair<std::string, std::vector<TokenTiming>> StreamingNemotronAsrManager::finishWithTokenTimings() {
  DeferredCalls::Scope deliver(callbacks_);
  std::unique_lock decoding(decodeMutex_);
  {
    std::lock_guard lock(mutex_);
    if (!models_ || !models_->tokenizer) throw ASRError::notInitialized();
  }
  decodeWholeChunks(decoding);
  std::vector<float> rest;
  {
    std::lock_guard lock(mutex_);
    rest.swap(audioBuffer_);
  }
  // The rest in chunks of the geometry loaded when each is cut (a callback may have loaded
  // another set after the chunk before), the last one zero-padded.
  std::size_t real = rest.size();
  try {
    while (real > 0) {
      std::size_t length = 0;
      {
        std::lock_guard lock(mutex_);
        if (!models_) throw ASRError::notInitialized();
        length = static_cast<std::size_t>(config_.chunkSamples());
      }
      if (rest.size() < length) rest.resize(length, 0.0f);
      decodeChunk(std::span<const float>(rest.data(), length));
      rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(length));
      real = real > length ? real - length : 0;
      callbacks_.runUnlocked(decoding);
    }
  } catch (...) {
    std::lock_guard lock(mutex_);
    rest.resize(real);
    rest.insert(rest.end(), audioBuffer_.begin(), audioBuffer_.end());
    audioBuffer_.swap(rest);
    throw;
  }
  // Only the transcript accumulators are cleared; caches, prediction state and the frame base
  // carry on, so audio after finish continues the same stream.
  std::lock_guard lock(mutex_);
  std::string text = Tokenizer::trimmed(spacedText_);
  lastFinishTokenTimings_ = std::move(accumulatedTokenTimings_);
  // A moved-from vector is only valid, not known to be empty, so it is cleared.
  accumulatedTokenTimings_.clear();
  accumulatedTokenIds_.clear();
  spacedText_.clear();
  return {text, lastFinishTokenTimings_};
}

std::string StreamingNemotronAsrManager::finish() { return finishWithTokenTimings().first; }

// Takes decodeMutex_ before mutex_, the same order as the decoding paths. Models stay loaded; if
// freshState throws, the error is logged and the previous state_ is kept.
void StreamingNemotronAsrManager::reset() {
  std::lock_guard decoding(decodeMutex_);
  std::lock_guard lock(mutex_);
  audioBuffer_.clear();
  accumulatedTokenIds_.clear();
  spacedText_.clear();
  accumulatedTokenTimings_.clear();
  lastFinishTokenTimings_.clear();
  processedChunks_ = 0;
  absoluteFrameBase_ = 0;
  try {
    state_ = freshState(config_);
  } catch (const std::exception& e) {
    logger_.error(std::string("Failed to reset states: ") + e.what());
  }
}

// After this, decoding throws ASRError::notInitialized until models are loaded again.
void StreamingNemotronAsrManager::cleanup() {
  reset();
  std::lock_guard decoding(decodeMutex_);
  {
    std::lock_guard lock(mutex_);
    models_.reset();
    state_.reset();
  }
  logger_.info("StreamingNemotronAsrManager resources cleaned up");
}

}  // namespace sonalith
