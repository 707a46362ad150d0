/*
 * Runs the streaming end-of-utterance recognizer. appendAudio and injectSilence grow audioBuffer_;
 * processBufferedAudio and finish take decodeMutex_ and cut the buffer into chunks; decodeChunk
 * sends each chunk through the mel front end, the encoder with its carried caches and RnntDecoder,
 * then commits tokens, timestamps and end-of-utterance state under mutex_. Where both locks are
 * taken, decodeMutex_ comes first and mutex_ second, and mutex_ is held only for copies and
 * commits, never across a model call. Callbacks are queued in callbacks_ during a commit and run
 * between chunks with decodeMutex_ released.
 */
#include "Sonalith/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"

#include <cmath>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "Sonalith/ASR/Parakeet/Streaming/EncoderCacheManager.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/StreamingAsrUtils.hpp"
#include "Sonalith/Catalog/ModelNames.hpp"
#include "Sonalith/Shared/ASRError.hpp"
#include "Base/AtomicFile.hpp"
#include "Sonalith/Shared/AudioInputCheck.hpp"
#include "Sonalith/Download/ModelHub.hpp"
#include "Base/Environment.hpp"
#include "Sonalith/Shared/MLModelConfigurationUtils.hpp"
#include "Sonalith/Shared/MultiArrayHelpers.hpp"
#include "Platform/NeuralRuntime/StageTimer.hpp"

namespace sonalith {

namespace fs = std::filesystem;
using platform::MultiArray;
using platform::MultiArrayDataType;

namespace {

// An optional model file, loaded only when SONAL_EOU_FUSED is exactly "1".
constexpr const char* kFusedFile = "decoder_joint_decision_fused.mlmodelc";
// Shapes of the initial channel and time encoder caches, used for every chunk-size preset.
const std::vector<int64_t> kChannelShape{17, 1, 70, 512};
const std::vector<int64_t> kTimeShape{17, 1, 512, 8};

// Front-end settings for 16 kHz audio: 128 mel bands, a 400-sample (25 ms) window and a 160-sample
// (10 ms) hop.
AudioMelSpectrogram::Options melOptions() {
  AudioMelSpectrogram::Options o;
  o.sampleRate = 16000;
  o.nMels = 128;
  o.nFFT = 512;
  o.hopLength = 160;
  o.winLength = 400;
  o.preemph = 0.97f;
  o.padTo = 1;
  o.logFloor = 5.9604645e-8f;
  o.logFloorMode = AudioMelSpectrogram::LogFloorMode::additive;
  o.windowPeriodic = false;
  return o;
}

// Wraps a scalar as the one-element Int32 array the encoder takes for audio_length.
MultiArray intArray(int32_t value) {
  MultiArray a({1}, MultiArrayDataType::Int32);
  a.data<int32_t>()[0] = value;
  return a;
}

}  // namespace

// Everything one load produces, swapped into models_ as a whole; decodeChunk holds its own
// reference for the length of a chunk.
struct StreamingEouAsrManager::Models {
  std::shared_ptr<const platform::Model> encoder, decoder, joint, fused;
  std::shared_ptr<const Tokenizer> tokenizer;
  std::shared_ptr<RnntDecoder> rnntDecoder;  // its state belongs to the decoding operations
  // The arrays the encoder writes into, kept from chunk to chunk (used with decodeMutex_ held):
  // the caches go into a set nobody holds, never the committed ones a failed chunk keeps.
  std::optional<StepOutputBuffers> encoderOutputs;
};

// Sets up only the front end and the preset. models_ and caches_ stay empty, so decoding throws
// notInitialized until a loadModels succeeds.
StreamingEouAsrManager::StreamingEouAsrManager(platform::ModelConfiguration configuration, StreamingChunkSize chunkSize,
                                               int64_t eouDebounceMs, bool debugFeatures)
    : chunkSize_(chunkSize),
      geometry_(geometry(chunkSize)),
      debugFeatures_(debugFeatures),
      melProcessor_(melOptions()),
      configuration_(std::move(configuration)),
      eouDebounceMs_(eouDebounceMs) {
  logger_.info("Initialized with chunk size: " + std::to_string(geometry_.durationMs) +
               "ms, EOU debounce: " + std::to_string(eouDebounceMs) + "ms");
}

StreamingEouAsrManager::~StreamingEouAsrManager() = default;

bool StreamingEouAsrManager::eouDetected() const {
  std::lock_guard lock(mutex_);
  return eouDetected_;
}

int64_t StreamingEouAsrManager::eouDebounceMs() const {
  std::lock_guard lock(mutex_);
  return eouDebounceMs_;
}

void StreamingEouAsrManager::setEouDebounceMs(int64_t ms) {
  std::lock_guard lock(mutex_);
  eouDebounceMs_ = ms;
}

platform::ModelConfiguration StreamingEouAsrManager::configuration() const {
  std::lock_guard lock(mutex_);
  return configuration_;
}

void StreamingEouAsrManager::setEouCallback(StreamingTranscriptCallback callback) {
  std::lock_guard lock(mutex_);
  eouCallback_ = std::move(callback);
}

void StreamingEouAsrManager::setPartialCallback(StreamingTranscriptCallback callback) {
  std::lock_guard lock(mutex_);
  partialCallback_ = std::move(callback);
}

void StreamingEouAsrManager::setPartialTranscriptCallback(StreamingTranscriptCallback callback) {
  setPartialCallback(std::move(callback));
}

// Each getter copies under mutex_, so it may run while a chunk is decoding.
std::vector<int64_t> StreamingEouAsrManager::getTokenTimestampsMs() const {
  std::lock_guard lock(mutex_);
  return accumulatedTokenTimestampsMs_;
}

std::vector<std::string> StreamingEouAsrManager::getRawTokenStrings() const {
  std::lock_guard lock(mutex_);
  return accumulatedRawTokenStrings_;
}

std::vector<int64_t> StreamingEouAsrManager::getEouTimestampsMs() const {
  std::lock_guard lock(mutex_);
  return accumulatedEouTimestampsMs_;
}

int64_t StreamingEouAsrManager::processedChunks() const {
  std::lock_guard lock(mutex_);
  return processedChunks_;
}

std::size_t StreamingEouAsrManager::bufferedSampleCount() const {
  std::lock_guard lock(mutex_);
  return audioBuffer_.size();
}

bool StreamingEouAsrManager::usesFusedDecoder() const {
  std::lock_guard lock(mutex_);
  return models_ && models_->fused;
}

// geometry_ is const, so no lock is needed.
std::string StreamingEouAsrManager::displayName() const {
  return "Parakeet EOU 120M (" + std::to_string(geometry_.durationMs) + "ms)";
}

// Empty until a tokenizer is loaded.
std::string StreamingEouAsrManager::getPartialTranscript() const {
  std::lock_guard lock(mutex_);
  if (!models_ || !models_->tokenizer) return "";
  return Tokenizer::trimmed(spacedText_);
}

// pre_cache is [1, 128, preCacheSize], e.g. [1, 128, 16] for ms160 and [1, 128, 9] for ms320.
StreamingEouAsrManager::Caches StreamingEouAsrManager::zeroCaches() const {
  auto initial = EncoderCacheManager::createInitialCaches({kChannelShape, kTimeShape, {1}});
  return Caches{EncoderCacheManager::createZeroArray({1, 128, geometry_.preCacheSize}, MultiArrayDataType::Float32),
                std::move(initial.channel), std::move(initial.time), std::move(initial.len)};
}

// Builds everything into a local Models first, so if any load throws, models_, caches_ and the
// buffer are untouched. Holding decodeMutex_ keeps any chunk from decoding while the set is
// swapped.
void StreamingEouAsrManager::loadModels(const fs::path& folder) {
  std::lock_guard decoding(decodeMutex_);
  logger_.info("Loading CoreML models from " + folder.string() + "...");
  // Read before mutex_ is taken here, because configuration() locks it itself.
  const auto config = configuration();
  auto models = std::make_shared<Models>();
  models->encoder = ModelHub::loadModel(folder / ModelNames::ParakeetEOU::encoderFile, config);
  models->decoder = ModelHub::loadModel(folder / ModelNames::ParakeetEOU::decoderFile, config);
  models->joint = ModelHub::loadModel(folder / ModelNames::ParakeetEOU::jointFile, config);
  models->tokenizer = ModelHub::readAsset(folder / ModelNames::ParakeetEOU::vocab, [&] {
    return std::make_shared<Tokenizer>(folder / ModelNames::ParakeetEOU::vocab);
  });
  // Any other value, or no variable, keeps the separate decoder and joint path.
  if (Environment::get("SONAL_EOU_FUSED") == std::optional<std::string>("1")) {
    if (fs::exists(folder / kFusedFile)) {
      models->fused = ModelHub::loadModel(folder / kFusedFile, config);
      logger_.info("SONAL_EOU_FUSED=1: using fused decoder+joint_decision (1 dispatch per RNNT step)");
    } else {
      logger_.warning(std::string("SONAL_EOU_FUSED=1 set but ") + kFusedFile + " not found in " + folder.string() +
                      "; using reference decoder+joint path");
    }
  }
  models->rnntDecoder = std::make_shared<RnntDecoder>(models->decoder, models->joint, models->fused);
  // Buffers for the four cache outputs and encoded_output, reused by decodeChunk from chunk to
  // chunk.
  models->encoderOutputs.emplace(*models->encoder,
                                 std::initializer_list<std::string_view>{"new_pre_cache", "new_cache_last_channel",
                                                                         "new_cache_last_time",
                                                                         "new_cache_last_channel_len"},
                                 std::initializer_list<std::string_view>{"encoded_output"}, 3);
  auto caches = zeroCaches();
  {
    std::lock_guard lock(mutex_);
    // The encoder caches and the new decoder's state both start from zero, and the buffered audio
    // is dropped along with them.
    models_ = std::move(models);
    caches_ = std::move(caches);
    audioBuffer_.clear();
    // Tokens kept across a load read with the new pieces.
    spacedText_.clear();
    // Rebuilt from all the kept ids after clearing, since appendDecoded appends.
    models_->tokenizer->appendDecoded(spacedText_, accumulatedTokenIds_);
  }
  logger_.info("Models loaded successfully.");
}

// Applies the requested configuration first, so the folder load below picks it up through
// configuration().
void StreamingEouAsrManager::loadModels(const DownloadOptions& options) {
  {
    std::lock_guard lock(mutex_);
    if (options.configuration) configuration_ = *options.configuration;
  }
  // Without `to`, this is the parakeet-eou-streaming folder under the default models directory;
  // each preset's repository folder sits beneath it.
  const fs::path base = options.to.value_or(MLModelConfigurationUtils::defaultModelsDirectory("parakeet-eou-streaming"));
  const Repo r = repo(chunkSize_);
  const fs::path folder = base / r.folderName();
  ModelHub::LoadOptions load;
  load.progressHandler = options.progressHandler;
  load.stop = options.stop;
  ModelHub::loadWithRecovery(r, base, ModelNames::ParakeetEOU::requiredModels(), load, [&] {
    loadModels(folder);
    return true;
  });
}

void StreamingEouAsrManager::loadModels() { loadModels(DownloadOptions{}); }

// Checks and converts the audio before mutex_ is taken, so only the append blocks readers.
void StreamingEouAsrManager::appendAudio(const PcmBuffer& buffer) {
  requireUsableAudio(buffer);
  std::vector<float> scratch;
  const auto samples = audioConverter_.targetSamples(buffer, scratch);
  std::lock_guard lock(mutex_);
  audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
}

// Decoding errors propagate, and the appended audio stays buffered; text reaches the caller only
// through callbacks and getters.
std::string StreamingEouAsrManager::process(const PcmBuffer& buffer) {
  appendAudio(buffer);
  processBufferedAudio();
  return "";
}

// The count truncates: 0.5 s appends 8000 zeros, and the cap bounds one call at 57,600,000
// samples. NaN is rejected because it is not finite.
void StreamingEouAsrManager::injectSilence(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0 || seconds > maxInjectedSilenceSeconds)
    throw std::invalid_argument("Silence duration must be finite, not negative and at most " +
                                std::to_string(int(maxInjectedSilenceSeconds)) + " s");
  const auto count = static_cast<std::size_t>(seconds * double(sampleRate));
  std::lock_guard lock(mutex_);
  audioBuffer_.insert(audioBuffer_.end(), count, 0.0f);
}

// deliver is declared before the lock, so it is destroyed after decodeMutex_ is released.
void StreamingEouAsrManager::processBufferedAudio() {
  DeferredCalls::Scope deliver(callbacks_);
  std::unique_lock decoding(decodeMutex_);
  decodeWholeChunks(decoding);
}

// Copies one chunk under mutex_, decodes it without mutex_, then drops shiftSamples. For ms160
// (chunk 2560, shift 1280), 5000 buffered samples give the chunks 0..2559 and 1280..3839 and leave
// 2440. If decodeChunk throws, nothing is dropped, so the same chunk comes first on the next call.
void StreamingEouAsrManager::decodeWholeChunks(std::unique_lock<std::mutex>& decoding) {
  const auto chunkSamples = static_cast<std::size_t>(geometry_.chunkSamples);
  std::vector<float> chunk;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (audioBuffer_.size() < chunkSamples) return;
      chunk.assign(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(chunkSamples));
    }
    decodeChunk(chunk);
    {
      std::lock_guard lock(mutex_);
      // Never drops more than is buffered.
      const auto drop = std::min(audioBuffer_.size(), static_cast<std::size_t>(geometry_.shiftSamples));
      audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(drop));
    }
    // A callback may call reset. The loop then finds the emptied buffer and returns.
    callbacks_.runUnlocked(decoding);
  }
}

// Snapshots models_ and caches_ under mutex_ and runs every model without it. caches_, tokens and
// counters are written only after the decoder returns, so an exception before that leaves them all
// as they were.
void StreamingEouAsrManager::decodeChunk(std::span<const float> chunk) {
  std::shared_ptr<const Models> models;
  Caches caches;
  {
    std::lock_guard lock(mutex_);
    if (!models_ || !caches_) throw ASRError::notInitialized();
    models = models_;
    caches = *caches_;
  }
  const auto mel = [&] {
    const platform::StageScope timed(platform::Stage::melFrontEnd);
    return melProcessor_.computeFlat(chunk, 0.0f);
  }();
  // values is 128 * frames, e.g. 2176 for 17 frames.
  const int64_t frames = mel.numFrames;
  const auto values = static_cast<std::size_t>(128 * frames);
  // Zeros only where the mel does not fill the input.
  MultiArray signal = MultiArray::allocate({1, 128, frames}, MultiArrayDataType::Float32,
                                           MultiArray::contiguousStrides({1, 128, frames}),
                                           values * sizeof(float), mel.mel.size() < values);
  // A longer mel is cut at 128 * frames; a shorter one leaves the zeroed tail.
  std::copy_n(mel.mel.begin(), std::min(values, mel.mel.size()), signal.data<float>());

  platform::DictionaryFeatureProvider in;
  in.set("audio_signal", signal);
  in.set("audio_length", intArray(static_cast<int32_t>(frames)));
  in.set("pre_cache", caches.preCache);
  in.set("cache_last_channel", caches.channel);
  in.set("cache_last_time", caches.time);
  in.set("cache_last_channel_len", caches.len);
  // The encoder fills the currently free buffers, so the committed caches_ stay intact if this
  // chunk fails later.
  const auto out = compatPrediction(*models->encoder, in, models->encoderOutputs->freeOptions());
  // A cache missing from the output keeps its previous value instead of failing the chunk.
  if (auto a = out.multiArray("new_pre_cache")) caches.preCache = *a;
  auto next = EncoderCacheManager::extractCachesFromOutput(out, "new_cache_last_channel", "new_cache_last_time",
                                                           "new_cache_last_channel_len");
  if (next.channel) caches.channel = *next.channel;
  if (next.time) caches.time = *next.time;
  if (next.len) caches.len = *next.len;
  const auto encoded = out.multiArray("encoded_output");
  // Thrown before any commit, so a retry starts from the same caches and decoder state.
  if (!encoded) throw ASRError::processingFailed("Missing encoder output");

  // The decoder keeps its state as it was when decoding fails, and nothing is committed here.
  const auto decoded = models->rnntDecoder->decodeWithEOU(*encoded, 0, 0, geometry_.validOutputLen);

  // The callbacks and their texts are copied under mutex_ and invoked only after it is released.
  std::string partialText, eouText;
  StreamingTranscriptCallback partial, eou;
  {
    std::lock_guard lock(mutex_);
    caches_ = std::move(caches);
    if (debugFeatures_) debugFeatureBuffer_.insert(debugFeatureBuffer_.end(), mel.mel.begin(), mel.mel.end());
    const auto& tokenizer = models->tokenizer;
    accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), decoded.tokenIds.begin(), decoded.tokenIds.end());
    // Renders only the new ids; a chunk without tokens leaves the text unchanged.
    if (tokenizer) tokenizer->appendDecoded(spacedText_, decoded.tokenIds);
    // Without a tokenizer no raw strings are kept. An id without a piece is recorded as <id:N>.
    if (tokenizer) {
      for (int64_t id : decoded.tokenIds)
        accumulatedRawTokenStrings_.push_back(tokenizer->piece(id).value_or("<id:" + std::to_string(id) + ">"));
    }
    // Timestamps count decoded frames across chunks: with ms160 (2 frames, 40 ms), frame 1 of
    // chunk 5 is (5 * 2 + 1) * 40 = 440 ms.
    const int64_t frameMs = frameDurationMs(chunkSize_);
    for (int64_t f : decoded.tokenFrames)
      accumulatedTokenTimestampsMs_.push_back((processedChunks_ * geometry_.validOutputLen + f) * frameMs);
    // A partial is sent only for chunks that added tokens.
    if (!decoded.tokenIds.empty() && partialCallback_ && tokenizer) {
      partial = partialCallback_;
      partialText = Tokenizer::trimmed(spacedText_);
    }
    // Advances by the shift, not the chunk length: each ms160 chunk adds 1280 samples, 80 ms.
    totalSamplesProcessed_ += geometry_.shiftSamples;
    const int64_t n = totalSamplesProcessed_;
    // A token-free chunk with the end token starts the clock at n. Later token-free chunks keep it
    // running whether or not they hold the token.
    if (!decoded.tokenIds.empty()) {
      // New speech cancels a pending end; an end token in a chunk with tokens is ignored.
      eouFirstDetectedAt_.reset();
    } else if (eouFirstDetectedAt_ || decoded.eouDetected) {
      if (!eouFirstDetectedAt_) eouFirstDetectedAt_ = n;
      // With ms160 and a 1280 ms debounce, confirmation needs n - first >= 20480, the 16th
      // token-free chunk after the first detection; a debounce of 0 or less confirms on the
      // detecting chunk. eouDetected_ then stays set, so no further end is recorded until reset.
      if (!eouDetected_ && (n - *eouFirstDetectedAt_) * 1000 / sampleRate >= eouDebounceMs_) {
        eouDetected_ = true;
        // Whole milliseconds of shifted audio, e.g. n = 24320 gives 1520 ms.
        const int64_t endMs = n * 1000 / sampleRate;
        logger_.info("EOU confirmed at chunk " + std::to_string(processedChunks_) + " (" + std::to_string(endMs) +
                     "ms)");
        accumulatedEouTimestampsMs_.push_back(endMs);
        if (eouCallback_ && tokenizer) {
          eou = eouCallback_;
          eouText = Tokenizer::trimmed(spacedText_);
        }
      }
    }
    // Counted only after a commit, so timestamps stay continuous across retries.
    ++processedChunks_;
  }
  // Queued after mutex_ is released, for callbacks_ to run between chunks.
  if (partial) callbacks_.add([partial, partialText] { partial(partialText); });
  if (eou) callbacks_.add([eou, eouText] { eou(eouText); });
}

// Decodes whole chunks first, then takes the remainder out of audioBuffer_ and hands it to
// processRemainingAudio with the chunk and shift sizes. Queued callbacks run after each chunk with
// decodeMutex_ released.
std::string StreamingEouAsrManager::finish() {
  DeferredCalls::Scope deliver(callbacks_);
  std::unique_lock decoding(decodeMutex_);
  decodeWholeChunks(decoding);
  std::vector<float> rest;
  {
    std::lock_guard lock(mutex_);
    rest.swap(audioBuffer_);
  }
  try {
    StreamingAsrUtils::processRemainingAudio(
        rest, geometry_.chunkSamples,
        [&](std::span<const float> chunk) {
          decodeChunk(chunk);
          callbacks_.runUnlocked(decoding);
        },
        geometry_.shiftSamples);
  } catch (...) {
    // Puts the taken samples back ahead of anything appended meanwhile, keeping the stream order,
    // then rethrows.
    std::lock_guard lock(mutex_);
    rest.insert(rest.end(), audioBuffer_.begin(), audioBuffer_.end());
    audioBuffer_.swap(rest);
    throw;
  }
  std::lock_guard lock(mutex_);
  // Without a tokenizer the transcript is kept and the empty text is returned.
  if (!models_ || !models_->tokenizer) return "";
  std::string text = Tokenizer::trimmed(spacedText_);
  // Only the transcript is cleared. caches_, the decoder state, the chunk counters and
  // eouDetected_ carry over to the next audio.
  accumulatedTokenIds_.clear();
  spacedText_.clear();
  accumulatedTokenTimestampsMs_.clear();
  accumulatedRawTokenStrings_.clear();
  accumulatedEouTimestampsMs_.clear();
  return text;
}

// A failure to build zero caches is logged, not thrown. Everything else is still cleared, and
// caches_ keeps its old arrays.
void StreamingEouAsrManager::reset() {
  std::lock_guard decoding(decodeMutex_);
  std::optional<Caches> caches;
  try {
    caches = zeroCaches();
  } catch (const std::exception& e) {
    logger_.error(std::string("Failed to reset encoder state: ") + e.what());
  }
  std::lock_guard lock(mutex_);
  audioBuffer_.clear();
  accumulatedTokenIds_.clear();
  spacedText_.clear();
  accumulatedTokenTimestampsMs_.clear();
  accumulatedRawTokenStrings_.clear();
  accumulatedEouTimestampsMs_.clear();
  debugFeatureBuffer_.clear();
  processedChunks_ = 0;
  totalSamplesProcessed_ = 0;
  eouDetected_ = false;
  eouFirstDetectedAt_.reset();
  // Without models_ there is no decoder to reset, and caches_ stays unset.
  if (models_) {
    if (caches) caches_ = std::move(caches);
    models_->rnntDecoder->resetState();
  }
}

// reset releases decodeMutex_ when it returns, so the lock is taken again here. Afterwards
// decoding throws notInitialized until loadModels runs.
void StreamingEouAsrManager::cleanup() {
  reset();
  std::lock_guard decoding(decodeMutex_);
  {
    std::lock_guard lock(mutex_);
    models_.reset();
    caches_.reset();
  }
  logger_.info("StreamingEouAsrManager resources cleaned up");
}

// The JSON is built under mutex_ and written outside it. count is read back from the JSON, so the
// buffer is not locked again.
void StreamingEouAsrManager::saveDebugFeatures(const fs::path& file) const {
  nlohmann::json j;
  {
    std::lock_guard lock(mutex_);
    j["mel_features"] = debugFeatureBuffer_;
    j["count"] = debugFeatureBuffer_.size();
  }
  const auto count = j["count"].get<std::size_t>();
  writeFileAtomically(file, j.dump(2));
  logger_.info("Dumped " + std::to_string(count) + " features to " + file.string());
}

}  // namespace sonalith
