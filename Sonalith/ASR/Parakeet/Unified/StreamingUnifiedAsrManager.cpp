/*
 * Runs live recognition over the unified model. Audio appended from any thread is converted and
 * buffered. processBufferedAudio and finish then repeatedly plan a window, extract mel features,
 * run the encoder and decode the window's new frames into tokens, which feed the transcript, the
 * token timings and the partial callback. decodeMutex_ serialises decoding, loading, boosting
 * setup and reset, while mutex_ guards buffers and results only for short stretches, so
 * appendAudio and the getters do not wait for the encoder. With a vocabulary session, tokens go to
 * vocabTimings_ and are settled into rescoredTranscript_ by maybeRescoreSegment; callbacks are
 * queued and run outside the locks.
 */
#include "Sonalith/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.hpp"

#include <algorithm>

#include "Sonalith/ASR/Parakeet/Unified/UnifiedFeatureProviders.hpp"
#include "Sonalith/Catalog/ModelNames.hpp"
#include "Sonalith/Catalog/Repo.hpp"
#include "Sonalith/Shared/ASRError.hpp"
#include "Sonalith/Shared/AudioInputCheck.hpp"
#include "Sonalith/Download/ModelHub.hpp"
#include "Base/ErrorDescription.hpp"
#include "Sonalith/Shared/MLModelConfigurationUtils.hpp"
#include "Sonalith/Shared/MultiArrayHelpers.hpp"
#include "Platform/NeuralRuntime/StageTimer.hpp"

namespace sonalith {

namespace fs = std::filesystem;
using platform::MultiArray;

namespace {

// The previous token is cut at the next one's start, never below its own.
void appendClipped(std::vector<TokenTiming>& timings, const TokenTiming& timing) {
  // For example, a previous token spanning 1.00–1.08 s followed by one starting at 1.04 s ends at
  // 1.04. If the new token starts at 0.98 s, the end is set to 1.00, giving a zero-length token
  // rather than a negative one.
  if (!timings.empty() && timings.back().endTime > timing.startTime)
    timings.back().endTime = std::max(timing.startTime, timings.back().startTime);
  timings.push_back(timing);
}

}  // namespace

// Held through a shared_ptr to const, so a running window keeps its own reference while loadModels
// or cleanup replace or drop models_.
struct StreamingUnifiedAsrManager::Models {
  std::shared_ptr<const platform::Model> encoder, decoder, jointDecision;
  std::shared_ptr<const Tokenizer> tokenizer;
  std::shared_ptr<const UnifiedMelExtractor> melExtractor;
};

// Without an explicit configuration, compute falls back to CPU and Neural Engine; the windower is
// built from the same config as the manager.
StreamingUnifiedAsrManager::StreamingUnifiedAsrManager(std::optional<platform::ModelConfiguration> configuration,
                                                       UnifiedConfig config, UnifiedEncoderPrecision precision)
    : config_(config),
      encoderPrecision_(precision),
      mlConfiguration_(configuration.value_or(
          MLModelConfigurationUtils::defaultConfiguration(platform::ComputeUnits::cpuAndNeuralEngine))),
      windower_(config) {}

StreamingUnifiedAsrManager::~StreamingUnifiedAsrManager() = default;

std::string StreamingUnifiedAsrManager::displayName() const {
  return "Parakeet Unified 0.6B (" + std::to_string(config_.latencyMs()) + "ms)";
}

platform::ModelConfiguration StreamingUnifiedAsrManager::mlConfiguration() const {
  std::lock_guard lock(mutex_);
  return mlConfiguration_;
}

int64_t StreamingUnifiedAsrManager::processedChunks() const {
  std::lock_guard lock(mutex_);
  return processedChunks_;
}

std::vector<int64_t> StreamingUnifiedAsrManager::accumulatedTokenIds() const {
  std::lock_guard lock(mutex_);
  return accumulatedTokenIds_;
}

void StreamingUnifiedAsrManager::setPartialTranscriptCallback(StreamingTranscriptCallback callback) {
  std::lock_guard lock(mutex_);
  partialCallback_ = std::move(callback);
}

std::string StreamingUnifiedAsrManager::getPartialTranscript() const {
  std::lock_guard lock(mutex_);
  return currentTranscript();
}

// Caller holds mutex_. Without boosting this is the decoded text. With boosting it is the settled
// rescored text followed by the raw text of tokens not yet rescored.
std::string StreamingUnifiedAsrManager::currentTranscript() const {
  if (!vocabularyBoosting_) return Tokenizer::trimmed(transcriptCache_);
  std::string text = rescoredTranscript_;
  for (const auto& t : vocabTimings_) text += t.token;
  return Tokenizer::trimmed(text);
}

// decodeMutex_ is held for the whole load, so no window runs on half-replaced models; melReuse_ is
// cleared so the new extractor does not reuse rows from the previous run.
void StreamingUnifiedAsrManager::loadModels(const fs::path& folder) {
  namespace names = ModelNames::ParakeetUnified;
  std::lock_guard decoding(decodeMutex_);
  melReuse_ = {};
  logger_.info("Loading Parakeet Unified CoreML models from " + folder.string() + "...");
  // mlConfiguration() takes mutex_ itself, so it is read here while only decodeMutex_ is held.
  // Decoder and joint run on CPU only; the int8 encoder asked for `all` units is narrowed to CPU
  // and Neural Engine.
  const auto mlConfig = mlConfiguration();
  platform::ModelConfiguration cpuOnly = mlConfig;
  cpuOnly.computeUnits = platform::ComputeUnits::cpuOnly;
  platform::ModelConfiguration encoderConfig = mlConfig;
  if (encoderPrecision_ == UnifiedEncoderPrecision::int8 && mlConfig.computeUnits == platform::ComputeUnits::all)
    encoderConfig.computeUnits = platform::ComputeUnits::cpuAndNeuralEngine;
  auto models = std::make_shared<Models>();
  // An int8 encoder that fails to load is logged with its failure description, and the original
  // exception is rethrown unchanged for every precision.
  try {
    models->encoder = ModelHub::loadModel(
        folder / names::streamingEncoderFile(encoderPrecision_, config_.contextSuffix()), encoderConfig);
  } catch (...) {
    if (encoderPrecision_ == UnifiedEncoderPrecision::int8) logger_.error(std::string(unifiedInt8LoadFailure) + describe(std::current_exception()));
    throw;
  }
  models->decoder = ModelHub::loadModel(folder / names::decoderFile, cpuOnly);
  models->jointDecision = ModelHub::loadModel(folder / names::jointDecisionFile, cpuOnly);
  models->tokenizer = ModelHub::readAsset(folder / names::vocab, [&] { return std::make_shared<Tokenizer>(folder / names::vocab); });
  auto decoder = std::make_unique<UnifiedRnntDecoder>(models->decoder, models->jointDecision, config_);
  models->melExtractor = std::make_shared<UnifiedMelExtractor>(config_, config_.windowSamples());
  {
    std::lock_guard lock(mutex_);
    models_ = std::move(models);
    rnntDecoder_ = std::move(decoder);
  }
  logger_.info("Parakeet Unified models loaded (latency " + std::to_string(config_.latencyMs()) + "ms).");
}

// The configuration is stored before loading because loadModels(folder) reads it back through
// mlConfiguration().
void StreamingUnifiedAsrManager::loadModels(const DownloadOptions& options) {
  namespace names = ModelNames::ParakeetUnified;
  {
    std::lock_guard lock(mutex_);
    if (options.configuration) mlConfiguration_ = *options.configuration;
  }
  const fs::path root = options.to.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
  const fs::path folder = root / Repo::parakeetUnified.folderName();
  const ModelNameSet required{names::streamingEncoderFile(encoderPrecision_, config_.contextSuffix()),
                              std::string(names::decoderFile), std::string(names::jointDecisionFile),
                              std::string(names::vocab)};
  ModelHub::LoadOptions load;
  // Only fp16 asks for a named variant; int8 uses the default files.
  if (encoderPrecision_ == UnifiedEncoderPrecision::fp16) load.variant = "fp16";
  load.progressHandler = options.progressHandler;
  load.stop = options.stop;
  // The callback loads from the repo folder under root, the same folder the required names are
  // checked against.
  ModelHub::loadWithRecovery(Repo::parakeetUnified, root, required, load, [&] {
    loadModels(folder);
    return true;
  });
}

void StreamingUnifiedAsrManager::loadModels() { loadModels(DownloadOptions{}); }

// Takes decodeMutex_ so no window is decoding while token routing switches from transcriptCache_
// to vocabTimings_.
void StreamingUnifiedAsrManager::configureVocabularyBoosting(CustomVocabularyContext vocabulary,
                                                             const CtcModels& ctcModels,
                                                             std::optional<VocabularyRescorer::Config> config) {
  std::lock_guard decoding(decodeMutex_);
  const auto terms = vocabulary.terms.size();
  auto session = std::make_shared<const VocabularyBoostingSession>(
      std::move(vocabulary), ctcModels, config.value_or(VocabularyBoostingSession::itnDefaultConfig()));
  {
    std::lock_guard lock(mutex_);
    vocabularyBoosting_ = std::move(session);
    vocabAudio_.clear();
    // The global index of the next sample to arrive counts both samples_ and incoming_, so index 0
    // of vocabAudio_ lines up with the next appended sample.
    vocabAudioGlobalStart_ = samplesGlobalStart_ + static_cast<int64_t>(samples_.size() + incoming_.size());
    // Text decoded so far is moved into the settled transcript without rescoring.
    rescoredTranscript_ += transcriptCache_;
    transcriptCache_.clear();
  }
  logger_.info("Vocabulary boosting configured with " + std::to_string(terms) + " terms");
}

// Conversion runs before the lock is taken. While a window is read in place, samples_ must not
// grow or reallocate, so new audio is parked in incoming_. Otherwise any parked audio is merged
// first so that the order is kept.
void StreamingUnifiedAsrManager::appendAudio(const PcmBuffer& buffer) {
  requireUsableAudio(buffer);
  std::vector<float> scratch;
  const auto converted = audioConverter_.targetSamples(buffer, scratch);
  std::lock_guard lock(mutex_);
  if (readingInPlace_) {
    incoming_.insert(incoming_.end(), converted.begin(), converted.end());
  } else {
    takeIncoming();
    samples_.insert(samples_.end(), converted.begin(), converted.end());
  }
  if (vocabularyBoosting_) vocabAudio_.insert(vocabAudio_.end(), converted.begin(), converted.end());
}

// Runs only the windows the windower plans as non-final, then attempts an unforced rescoring.
void StreamingUnifiedAsrManager::processBufferedAudio() {
  DeferredCalls::Scope deliver(callbacks_);
  std::unique_lock decoding(decodeMutex_);
  {
    std::lock_guard lock(mutex_);
    if (!models_) throw ASRError::notInitialized();
  }
  runWindows(false, decoding);
  maybeRescoreSegment(false);
}

// Final planning lets the last windows reach past the audio, where they are zero-padded; the
// forced cut settles every pending vocabulary token.
std::string StreamingUnifiedAsrManager::finish() {
  DeferredCalls::Scope deliver(callbacks_);
  std::unique_lock decoding(decodeMutex_);
  {
    std::lock_guard lock(mutex_);
    if (!models_ || !models_->tokenizer) throw ASRError::notInitialized();
  }
  runWindows(true, decoding);
  maybeRescoreSegment(true);
  std::lock_guard lock(mutex_);
  return currentTranscript();
}

void StreamingUnifiedAsrManager::runWindows(bool isFinal, std::unique_lock<std::mutex>& decoding) {
  // The windower advances on a copy: a window that fails is planned again by the next call.
  for (;;) {
    std::shared_ptr<const Models> models;
    UnifiedStreamingWindower windower(config_);
    std::optional<UnifiedStreamingWindower::Plan> plan;
    std::span<const float> window;
    int64_t validCount = 0;
    {
      std::lock_guard lock(mutex_);
      if (!models_) throw ASRError::notInitialized();
      models = models_;
      windower = windower_;
      takeIncoming();
      // The planner is given the global end of the buffered audio: samples_ start plus its size.
      plan = windower.nextWindow(samplesGlobalStart_ + static_cast<int64_t>(samples_.size()), isFinal);
      if (!plan) return;
      // Positions are made relative to samples_; a negative start means samples the window needs
      // were already trimmed.
      const int64_t localStart = plan->startSample - samplesGlobalStart_;
      const int64_t localEnd = plan->endSample - samplesGlobalStart_;
      if (localStart < 0 || static_cast<int64_t>(samples_.size()) < localEnd)
        throw ASRError::processingFailed("Streaming window out of range (trimmed too aggressively)");
      validCount = localEnd - localStart;
      const auto length = static_cast<std::size_t>(config_.windowSamples());
      // A window lying wholly inside the audio is read without copying. A shorter one, at the end
      // of the stream, is copied and zero-padded, with validCount telling the extractor how many
      // samples are real.
      if (validCount == config_.windowSamples()) {
        // Read in place: until the mel is done, new audio waits in incoming_ and only this thread
        // (holding decodeMutex_) changes samples_.
        window = std::span<const float>(samples_).subspan(static_cast<std::size_t>(localStart), length);
        readingInPlace_ = true;
      } else {
        // Only the samples past the audio are zeroed: the window's room is kept from one to the next.
        window_.resize(length);
        const auto end = std::copy(samples_.begin() + localStart, samples_.begin() + localEnd, window_.begin());
        std::fill(end, window_.end(), 0.0f);
        window = window_;
      }
    }
    const auto features = [&] {
      struct Done {
        StreamingUnifiedAsrManager& m;
        // Runs even when feature extraction throws, so appendAudio never stays stuck writing to
        // incoming_.
        ~Done() {
          std::lock_guard lock(m.mutex_);
          m.readingInPlace_ = false;
        }
      } done{*this};
      const platform::StageScope timed(platform::Stage::melFrontEnd);
      return models->melExtractor->features(window, validCount, plan->startSample, melReuse_);
    }();
    const auto out = compatPrediction(*models->encoder, unifiedEncoderFeatures(features.mel, features.length));
    const auto encoded = out.multiArray("encoder");
    const auto encodedLength = out.multiArray("encoder_length");
    if (!encoded || !encodedLength) throw ASRError::processingFailed("Unified encoder failed to produce output");
    // Valid frames are the smaller of the reported length and the tensor's frame dimension.
    const int64_t valid = std::min<int64_t>(static_cast<int64_t>(encodedLength->value(0)), encoded->shape()[2]);
    // Example: with 20 valid frames, 4 right-context frames, startFrame 100 and decodedFrames 108,
    // frames 8 to 16 are decoded and decodedFrames becomes 116. If the start is not below the end,
    // nothing is decoded but the window still commits.
    const int64_t localEndFrame = valid - plan->rightContextFrames;
    const int64_t localStartFrame = windower.decodedFrames - plan->startFrame;
    std::vector<UnifiedRnntDecoder::Emission> emissions;
    const bool decodes = localStartFrame >= 0 && localStartFrame < localEndFrame;
    if (decodes) {
      emissions = rnntDecoder_->decode(*encoded, localStartFrame, localEndFrame, plan->startFrame);
      windower.decodedFrames = plan->startFrame + localEndFrame;
    }
    StreamingTranscriptCallback partial;
    std::string text;
    {
      // Commit point: the advanced windower copy replaces windower_ and the window is counted,
      // only after the encoder produced output.
      std::lock_guard lock(mutex_);
      windower_ = windower;
      ++processedChunks_;
      if (decodes) {
        // Seconds per encoder frame; for example, 1280 samples at 16000 Hz give 0.08 s.
        const double frameSeconds = double(config_.frameSamples) / double(config_.sampleRate);
        for (const auto& e : emissions) {
          accumulatedTokenIds_.push_back(e.token);
          // A token without a piece still goes into accumulatedTokenIds_ but is left out of
          // timings and text.
          const auto piece = models->tokenizer ? models->tokenizer->piece(e.token) : std::nullopt;
          if (!piece) continue;
          const double start = double(e.frame) * frameSeconds;
          // Each token spans one frame from its emission frame until appendClipped shortens it
          // against the next.
          const TokenTiming timing{unifiedTokenText(*piece), e.token, start, start + frameSeconds, e.prob};
          appendClipped(pendingTokenTimings_, timing);
          if (vocabularyBoosting_)
            appendClipped(vocabTimings_, timing);
          else
            transcriptCache_ += timing.token;
        }
        // The text is taken under the lock, but the call is only queued, so the callback never
        // runs while the manager's locks are held.
        if (!emissions.empty() && partialCallback_) {
          partial = partialCallback_;
          text = currentTranscript();
        }
      }
    }
    if (partial) callbacks_.add([partial, text] { partial(text); });
    // The callback may call reset or cleanup, so the next iteration re-reads models_ and all
    // positions from scratch.
    trimSamples();
    callbacks_.runUnlocked(decoding);
  }
}

// Caller holds mutex_ and no window is read in place.
void StreamingUnifiedAsrManager::takeIncoming() {
  if (incoming_.empty()) return;
  samples_.insert(samples_.end(), incoming_.begin(), incoming_.end());
  incoming_.clear();
}

// One window's worth of samples before consumedSamples is kept. Example: window 16000,
// consumedSamples 48000, start 0 gives keepFrom 32000; since 32000 ≥ 16000 and samples_ holds that
// many, 32000 samples are erased and the start becomes 32000.
void StreamingUnifiedAsrManager::trimSamples() {
  std::lock_guard lock(mutex_);
  const int64_t keepFrom = windower_.consumedSamples - config_.windowSamples();
  // Dropped a window's worth at a time, not at every window: the kept samples move once per window
  // length instead of once per window.
  if (keepFrom - samplesGlobalStart_ >= config_.windowSamples() &&
      static_cast<int64_t>(samples_.size()) >= keepFrom - samplesGlobalStart_) {
    samples_.erase(samples_.begin(), samples_.begin() + (keepFrom - samplesGlobalStart_));
    samplesGlobalStart_ = keepFrom;
  }
}

// Non-positive counts are ignored and larger ones are clamped, keeping vocabAudioGlobalStart_
// equal to the global index of vocabAudio_[0].
void StreamingUnifiedAsrManager::dropVocabAudio(int64_t count) {
  if (count <= 0) return;
  count = std::min<int64_t>(count, static_cast<int64_t>(vocabAudio_.size()));
  vocabAudio_.erase(vocabAudio_.begin(), vocabAudio_.begin() + count);
  vocabAudioGlobalStart_ += count;
}

// Example: [" the", " cat", "s"] scans back past "s" to " cat" at index 1 and cuts there, keeping
// "cat…" pending since the word may grow. A sole word start at index 0 gives no cut, and an empty
// list gives none even when forced.
std::optional<std::size_t> StreamingUnifiedAsrManager::vocabSegmentCut(const std::vector<TokenTiming>& timings,
                                                                       bool force) {
  if (timings.empty()) return std::nullopt;
  if (force) return timings.size();
  for (std::size_t i = timings.size(); i-- > 0;) {
    if (!timings[i].token.empty() && timings[i].token.front() == ' ') {
      if (i >= 1) return i;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Tokens starting before s are dropped; ends are floored at zero. Example with s = 10.0: a token
// at 10.40–10.48 becomes 0.40–0.48.
std::vector<TokenTiming> StreamingUnifiedAsrManager::segmentLocalTimings(const std::vector<TokenTiming>& timings,
                                                                         double s) {
  std::vector<TokenTiming> out;
  for (const auto& t : timings) {
    if (t.startTime < s) continue;
    TokenTiming local = t;
    local.startTime = t.startTime - s;
    local.endTime = std::max(t.endTime - s, 0.0);
    out.push_back(std::move(local));
  }
  return out;
}

// Picks a segment under mutex_, rescores it with neither lock's protection needed for the copied
// audio, then commits under mutex_. Callers hold decodeMutex_, so vocabTimings_ cannot change
// between the two locked blocks and erasing `cut` entries stays correct.
void StreamingUnifiedAsrManager::maybeRescoreSegment(bool force) {
  std::shared_ptr<const VocabularyBoostingSession> session;
  std::string segmentText;
  std::vector<TokenTiming> local;
  std::vector<float> audio;
  std::size_t cut = 0;
  bool complete = false;
  {
    std::lock_guard lock(mutex_);
    if (!vocabularyBoosting_) return;
    if (vocabTimings_.empty()) {
      // With no pending tokens, only the last window's worth of audio is kept.
      dropVocabAudio(static_cast<int64_t>(vocabAudio_.size()) - config_.windowSamples());
      return;
    }
    // Unforced rescoring waits for vocabSegmentSeconds_ of held audio, for example 15 s × 16000 Hz
    // = 240000 samples.
    if (!force && double(vocabAudio_.size()) < vocabSegmentSeconds_ * double(config_.sampleRate)) return;
    const auto found = vocabSegmentCut(vocabTimings_, force);
    if (!found) return;
    cut = *found;
    const std::vector<TokenTiming> segment(vocabTimings_.begin(), vocabTimings_.begin() + std::ptrdiff_t(cut));
    for (const auto& t : segment) segmentText += t.token;
    local = segmentLocalTimings(segment, double(vocabAudioGlobalStart_) / double(config_.sampleRate));
    // If any segment token starts before the held audio, rescoring is skipped and the segment text
    // is settled as decoded.
    complete = local.size() == cut;
    if (complete) {
      session = vocabularyBoosting_;
      audio = vocabAudio_;
    }
  }
  std::string newText = segmentText;
  if (complete) {
    if (const auto output = session->rescore(segmentText, local, audio)) {
      // Rewritten text comes back without the segment's leading space; text only checked for
      // terms comes back as given, space and all.
      const bool leading = !segmentText.empty() && segmentText.front() == ' ';
      const bool has = !output->text.empty() && output->text.front() == ' ';
      newText = (leading && !has ? " " : "") + output->text;
    }
  }
  StreamingTranscriptCallback partial;
  std::string text;
  {
    std::lock_guard lock(mutex_);
    rescoredTranscript_ += newText;
    vocabTimings_.erase(vocabTimings_.begin(), vocabTimings_.begin() + std::ptrdiff_t(cut));
    if (!vocabTimings_.empty()) {
      // Audio is kept from one pre-roll before the first pending token. Example: a token at 31.2
      // s, 1.0 s pre-roll and 16 kHz give keepFrom 483200; from start 400000, 83200 samples are
      // dropped.
      const auto keepFrom = static_cast<int64_t>((vocabTimings_.front().startTime - vocabPreRollSeconds_) *
                                                 double(config_.sampleRate));
      if (vocabAudioGlobalStart_ < keepFrom) dropVocabAudio(keepFrom - vocabAudioGlobalStart_);
    } else {
      dropVocabAudio(static_cast<int64_t>(vocabAudio_.size()));
    }
    // The partial callback fires only when rescoring changed the text, since unchanged text was
    // already reported.
    if (newText != segmentText && partialCallback_) {
      partial = partialCallback_;
      text = currentTranscript();
    }
  }
  if (partial) callbacks_.add([partial, text] { partial(text); });
}

// Hands over the pending timings and leaves the list empty, so each timing is returned once.
std::vector<TokenTiming> StreamingUnifiedAsrManager::consumeTokenTimings() {
  std::lock_guard lock(mutex_);
  std::vector<TokenTiming> out = std::move(pendingTokenTimings_);
  pendingTokenTimings_.clear();
  return out;
}

std::vector<WordTiming> StreamingUnifiedAsrManager::consumeWordTimings() {
  return buildWordTimings(consumeTokenTimings());
}

// Locks in the same order as loadModels and cleanup, decodeMutex_ before mutex_. Models,
// configuration, the partial callback and the boosting session are kept; only stream state and
// decoder state are cleared.
void StreamingUnifiedAsrManager::reset() {
  std::lock_guard decoding(decodeMutex_);
  melReuse_ = {};
  std::lock_guard lock(mutex_);
  samples_.clear();
  incoming_.clear();
  samplesGlobalStart_ = 0;
  windower_ = UnifiedStreamingWindower(config_);
  accumulatedTokenIds_.clear();
  transcriptCache_.clear();
  pendingTokenTimings_.clear();
  processedChunks_ = 0;
  rescoredTranscript_.clear();
  vocabTimings_.clear();
  vocabAudio_.clear();
  vocabAudioGlobalStart_ = 0;
  if (rnntDecoder_) rnntDecoder_->reset();
}

// Errors from reset are swallowed so that models and the decoder are still released.
void StreamingUnifiedAsrManager::cleanup() {
  try {
    reset();
  } catch (...) {
  }
  {
    std::lock_guard decoding(decodeMutex_);
    std::lock_guard lock(mutex_);
    models_.reset();
    rnntDecoder_.reset();
  }
  logger_.info("StreamingUnifiedAsrManager resources cleaned up");
}

}  // namespace sonalith
