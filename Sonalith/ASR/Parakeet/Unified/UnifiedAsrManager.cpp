/*
 * Transcribes a whole recording offline: the audio is cut into overlapping windows of just under
 * 15 s, each window is encoded once and decoded from a reset RNN-T decoder, and each window's
 * tokens are merged into the running result at the seams. loadModels publishes an immutable Models
 * bundle and the decoder under mutex_. Each transcription holds decodeMutex_ for its whole run and
 * works on a shared_ptr snapshot of the bundle. Where both locks are held, decodeMutex_ is taken
 * first. Streaming calls only buffer resampled audio, and finish transcribes that buffer.
 */
#include "Sonalith/ASR/Parakeet/Unified/UnifiedAsrManager.hpp"

#include <algorithm>

#include "Sonalith/ASR/Parakeet/PieceText.hpp"
#include "Sonalith/ASR/Parakeet/Unified/UnifiedFeatureProviders.hpp"
#include "Sonalith/Catalog/ModelNames.hpp"
#include "Sonalith/Catalog/Repo.hpp"
#include "Sonalith/Shared/ASRError.hpp"
#include "Sonalith/Shared/AudioInputCheck.hpp"
#include "Sonalith/Shared/AudioSampleSource.hpp"
#include "Sonalith/Download/ModelHub.hpp"
#include "Base/ErrorDescription.hpp"
#include "Sonalith/Shared/MLModelConfigurationUtils.hpp"
#include "Sonalith/Shared/MultiArrayHelpers.hpp"

namespace sonalith {

namespace fs = std::filesystem;

// Built completely by loadModels(folder) and only read afterwards; holders of the shared_ptr keep
// it alive even when models_ is replaced or reset.
struct UnifiedAsrManager::Models {
  std::shared_ptr<const platform::Model> encoder, decoder, jointDecision;
  std::shared_ptr<const Tokenizer> tokenizer;
  std::shared_ptr<const UnifiedMelExtractor> melExtractor;
  Vocabulary vocabulary;  // the tokenizer's pieces, keyed for the merge operations
};

// Counts the whole frames that fit in 15 s. At 16000 Hz with 1280-sample frames, 240000 / 1280 =
// 187 (integer division drops the half), so the window is 187 × 1280 = 239360 samples.
int64_t UnifiedBatchLayout::windowSamples() const {
  return config.frameSamples * (15 * config.sampleRate / config.frameSamples);
}

// Takes the smaller of half a window and 2 s, rounded down to whole frames: min(119680, 32000) =
// 32000, which is 25 frames. The stride is then 239360 − 32000 = 207360.
int64_t UnifiedBatchLayout::overlapSamples() const {
  const int64_t w = windowSamples();
  return config.frameSamples * (std::min(w / 2, 2 * config.sampleRate) / config.frameSamples);
}

// A total below 1 gives no windows; otherwise 0 always starts one. For 500000 samples, 207360 is
// kept (239360 < 500000) and 414720 is kept (446720 < 500000), then 622080 stops the loop. With
// exactly 239360 samples, 207360 + 32000 is not below the total, so the first window alone covers
// everything.
std::vector<int64_t> UnifiedBatchLayout::chunkStarts(int64_t total) const {
  if (total < 1) return {};
  std::vector<int64_t> starts{0};
  const int64_t stride = strideSamples(), overlap = overlapSamples();
  for (int64_t s = stride; s < total && s + overlap < total; s += stride) starts.push_back(s);
  return starts;
}

UnifiedAsrManager::UnifiedAsrManager(std::optional<platform::ModelConfiguration> configuration, UnifiedConfig config,
                                     UnifiedEncoderPrecision precision)
    : config_(config),
      encoderPrecision_(precision),
      layout_{config},
      mlConfiguration_(configuration.value_or(
          MLModelConfigurationUtils::defaultConfiguration(platform::ComputeUnits::cpuAndNeuralEngine))) {}

UnifiedAsrManager::~UnifiedAsrManager() = default;

std::string UnifiedAsrManager::displayName() const { return "Parakeet Unified 0.6B (offline 15s batch)"; }

platform::ModelConfiguration UnifiedAsrManager::mlConfiguration() const {
  std::lock_guard lock(mutex_);
  return mlConfiguration_;
}

std::size_t UnifiedAsrManager::bufferedSampleCount() const {
  std::lock_guard lock(mutex_);
  return bufferedSamples_.size();
}

void UnifiedAsrManager::setPartialTranscriptCallback(StreamingTranscriptCallback callback) {
  std::lock_guard lock(mutex_);
  partialCallback_ = std::move(callback);
}

std::string UnifiedAsrManager::getPartialTranscript() const {
  std::lock_guard lock(mutex_);
  return lastTranscript_;
}

std::shared_ptr<const UnifiedAsrManager::Models> UnifiedAsrManager::loadedModels() const {
  std::lock_guard lock(mutex_);
  return models_;
}

// Holds decodeMutex_ so that no transcription runs while the models are swapped. The decoder and
// joint models always run on CPU only. An int8 encoder set to all compute units is narrowed to CPU
// and Neural Engine. Everything is built into a fresh Models and published only at the end, so a
// load that throws part way leaves the earlier models in use.
void UnifiedAsrManager::loadModels(const fs::path& folder) {
  namespace names = ModelNames::ParakeetUnified;
  std::lock_guard decoding(decodeMutex_);
  logger_.info("Loading Parakeet Unified offline CoreML models from " + folder.string() + "...");
  const auto mlConfig = mlConfiguration();
  platform::ModelConfiguration cpuOnly = mlConfig;
  cpuOnly.computeUnits = platform::ComputeUnits::cpuOnly;
  platform::ModelConfiguration encoderConfig = mlConfig;
  if (encoderPrecision_ == UnifiedEncoderPrecision::int8 && mlConfig.computeUnits == platform::ComputeUnits::all)
    encoderConfig.computeUnits = platform::ComputeUnits::cpuAndNeuralEngine;
  auto models = std::make_shared<Models>();
  try {
    models->encoder = ModelHub::loadModel(folder / names::offlineEncoderFile(encoderPrecision_), encoderConfig);
  } catch (...) {
    if (encoderPrecision_ == UnifiedEncoderPrecision::int8)
      logger_.error(std::string(unifiedInt8LoadFailure) + describe(std::current_exception()));
    throw;
  }
  models->decoder = ModelHub::loadModel(folder / names::decoderFile, cpuOnly);
  models->jointDecision = ModelHub::loadModel(folder / names::jointDecisionFile, cpuOnly);
  models->tokenizer = ModelHub::readAsset(folder / names::vocab, [&] { return std::make_shared<Tokenizer>(folder / names::vocab); });
  for (const auto& [id, piece] : models->tokenizer->vocabulary()) models->vocabulary[static_cast<int>(id)] = piece;
  auto decoder = std::make_unique<UnifiedRnntDecoder>(models->decoder, models->jointDecision, config_);
  // Expects every window to be exactly 15 × sampleRate samples, the size of the zero-filled buffer
  // that transcribeWindow builds.
  models->melExtractor = std::make_shared<UnifiedMelExtractor>(config_, 15 * config_.sampleRate);
  {
    std::lock_guard lock(mutex_);
    models_ = std::move(models);
    rnntDecoder_ = std::move(decoder);
  }
  logger_.info("Parakeet Unified offline models loaded (15 s window, 2 s overlap).");
}

// The configuration is stored before loading so that the nested loadModels(folder) reads it
// through mlConfiguration(). Both the required file set and the variant depend on
// encoderPrecision_.
void UnifiedAsrManager::loadModels(const DownloadOptions& options) {
  namespace names = ModelNames::ParakeetUnified;
  {
    std::lock_guard lock(mutex_);
    if (options.configuration) mlConfiguration_ = *options.configuration;
  }
  const fs::path root = options.to.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
  const fs::path folder = root / Repo::parakeetUnified.folderName();
  const ModelNameSet required{names::offlineEncoderFile(encoderPrecision_), std::string(names::decoderFile),
                              std::string(names::jointDecisionFile), std::string(names::vocab)};
  ModelHub::LoadOptions load;
  load.variant = encoderPrecision_ == UnifiedEncoderPrecision::fp16 ? "offline-fp16" : "offline";
  load.progressHandler = options.progressHandler;
  load.stop = options.stop;
  ModelHub::loadWithRecovery(Repo::parakeetUnified, root, required, load, [&] {
    loadModels(folder);
    return true;
  });
}

void UnifiedAsrManager::loadModels() { loadModels(DownloadOptions{}); }

// Holds decodeMutex_, so a running transcription finishes before the session is swapped. The term
// count is read before vocabulary is moved into the session.
void UnifiedAsrManager::configureVocabularyBoosting(CustomVocabularyContext vocabulary, const CtcModels& ctcModels,
                                                    std::optional<VocabularyRescorer::Config> config) {
  std::lock_guard decoding(decodeMutex_);
  const auto terms = vocabulary.terms.size();
  auto session = std::make_shared<const VocabularyBoostingSession>(
      std::move(vocabulary), ctcModels, config.value_or(VocabularyBoostingSession::itnDefaultConfig()));
  {
    std::lock_guard lock(mutex_);
    vocabularyBoosting_ = std::move(session);
  }
  logger_.info("Vocabulary boosting configured with " + std::to_string(terms) + " terms");
}

// Copies samples [chunkStart, chunkEnd) into a zero-filled 15 s buffer and passes the real length,
// so normalisation and mel_length cover only real audio. Decoder state is reset for each window.
// Frames are offset by chunkStart / frameSamples to make them global: a window starting at 207360
// begins at frame 162.
ChunkTokens UnifiedAsrManager::transcribeWindow(std::span<const float> samples, int64_t chunkStart, int64_t chunkEnd,
                                                const Models& models) {
  if (!models.melExtractor || !models.encoder || !rnntDecoder_) throw ASRError::notInitialized();
  std::vector<float> window(static_cast<std::size_t>(15 * config_.sampleRate), 0.0f);
  std::copy(samples.begin() + chunkStart, samples.begin() + chunkEnd, window.begin());
  const auto features = models.melExtractor->features(window, chunkEnd - chunkStart);
  const auto out = compatPrediction(*models.encoder, unifiedEncoderFeatures(features.mel, features.length));
  const auto encoded = out.multiArray("encoder");
  const auto encodedLength = out.multiArray("encoder_length");
  if (!encoded || !encodedLength) throw ASRError::processingFailed("Unified encoder failed to produce output");
  rnntDecoder_->reset();
  // Decoding stops at the encoder's reported length, capped by the output's time axis.
  const int64_t frames = std::min<int64_t>(static_cast<int64_t>(encodedLength->value(0)), encoded->shape()[2]);
  ChunkTokens tokens;
  for (const auto& e : rnntDecoder_->decode(*encoded, 0, frames, chunkStart / config_.frameSamples))
    tokens.push_back({static_cast<int>(e.token), e.frame, e.prob, 0});
  return tokens;
}

// Takes the first window's tokens as they are, then merges each later window into the accumulated
// result, using id sets computed once from the vocabulary. The stable sort orders tokens by global
// frame and keeps the merge order among tokens that share a frame.
ChunkTokens UnifiedAsrManager::decodedTokens(std::span<const float> samples, const Models& models) {
  // The processor is made for its merge operations only; it reads no audio.
  ChunkProcessor processor(std::make_shared<ArrayAudioSampleSource>(), 2.0, 1280, 0);
  processor.totalSamples = static_cast<int64_t>(samples.size());
  const auto spliceSafe = ChunkProcessor::spliceSafeTokenIds(models.vocabulary);
  const auto caseVariants = ChunkProcessor::caseVariantCanonicalIds(models.vocabulary);
  const int64_t total = static_cast<int64_t>(samples.size());
  const int64_t window = layout_.windowSamples();
  ChunkTokens merged;
  for (const int64_t start : layout_.chunkStarts(total)) {
    auto tokens = transcribeWindow(samples, start, std::min(total, start + window), models);
    merged = merged.empty() ? std::move(tokens) : processor.mergeChunks(merged, tokens, spliceSafe, caseVariants);
  }
  std::stable_sort(merged.begin(), merged.end(),
                   [](const ChunkToken& a, const ChunkToken& b) { return a.timestamp < b.timestamp; });
  return processor.collapseSeamWordDuplicates(merged, models.vocabulary);
}

// With secondsPerFrame 0.08 (1280 / 16000), a token at frame 10 spans 0.80–0.88 s. A following
// token also at frame 10 cuts the earlier token's end to 0.80. Ids missing from the vocabulary
// produce no timing.
std::vector<TokenTiming> UnifiedAsrManager::tokenTimings(const ChunkTokens& tokens, double secondsPerFrame,
                                                         const std::map<int64_t, std::string>& vocabulary,
                                                         std::optional<double> clipDuration) {
  std::vector<TokenTiming> timings;
  for (const auto& t : tokens) {
    const auto piece = vocabulary.find(t.token);
    if (piece == vocabulary.end()) continue;
    const double start = secondsPerFrame * double(t.timestamp);
    if (!timings.empty() && timings.back().endTime > start)
      timings.back().endTime = std::max(start, timings.back().startTime);
    timings.push_back({unifiedTokenText(piece->second), t.token, start, start + secondsPerFrame, t.confidence});
  }
  if (clipDuration && !timings.empty() && timings.back().endTime > *clipDuration)
    timings.back().endTime = std::max(*clipDuration, timings.back().startTime);
  return timings;
}

// Snapshots the session under mutex_. The text is returned unchanged when there is no session, no
// tokenizer, or no rescorer output.
std::string UnifiedAsrManager::rescoreIfConfigured(const std::string& text, const ChunkTokens& merged,
                                                   std::span<const float> samples, const Models& models) const {
  std::shared_ptr<const VocabularyBoostingSession> session;
  {
    std::lock_guard lock(mutex_);
    session = vocabularyBoosting_;
  }
  if (!session || !models.tokenizer) return text;
  const auto timings = tokenTimings(merged, double(config_.frameSamples) / double(config_.sampleRate),
                                    models.tokenizer->vocabulary(), double(samples.size()) / double(config_.sampleRate));
  const auto output = session->rescore(text, timings, samples);
  return output ? output->text : text;
}

// Rejects non-finite samples before locking, then holds decodeMutex_ through both the decode and
// the rescore.
std::string UnifiedAsrManager::transcribe(std::span<const float> samples) {
  requireFiniteSamples(samples, double(config_.sampleRate));
  std::lock_guard decoding(decodeMutex_);
  const auto models = loadedModels();
  if (!models || !models->tokenizer) throw ASRError::notInitialized();
  const auto merged = decodedTokens(samples, *models);
  std::vector<int64_t> ids;
  for (const auto& t : merged) ids.push_back(t.token);
  return rescoreIfConfigured(models->tokenizer->decode(ids), merged, samples, *models);
}

std::string UnifiedAsrManager::transcribe(const PcmBuffer& buffer) {
  requireUsableAudio(buffer);
  const auto samples = audioConverter_.resampleBuffer(buffer);
  return transcribe(std::span<const float>(samples));
}

// The timings come from the merged tokens before rescoring, so they can differ from a rescored
// result.text.
UnifiedAsrManager::TranscriptionWithTimings UnifiedAsrManager::transcribeWithTimings(std::span<const float> samples) {
  requireFiniteSamples(samples, double(config_.sampleRate));
  std::lock_guard decoding(decodeMutex_);
  const auto models = loadedModels();
  if (!models || !models->tokenizer) throw ASRError::notInitialized();
  const auto merged = decodedTokens(samples, *models);
  std::vector<int64_t> ids;
  for (const auto& t : merged) ids.push_back(t.token);
  TranscriptionWithTimings result;
  result.tokenTimings = tokenTimings(merged, double(config_.frameSamples) / double(config_.sampleRate),
                                     models->tokenizer->vocabulary(), double(samples.size()) / double(config_.sampleRate));
  result.text = rescoreIfConfigured(models->tokenizer->decode(ids), merged, samples, *models);
  return result;
}

// Resampling happens outside the lock, so appending never waits for a running transcription.
void UnifiedAsrManager::appendAudio(const PcmBuffer& buffer) {
  requireUsableAudio(buffer);
  const auto samples = audioConverter_.resampleBuffer(buffer);
  std::lock_guard lock(mutex_);
  bufferedSamples_.insert(bufferedSamples_.end(), samples.begin(), samples.end());
}

void UnifiedAsrManager::processBufferedAudio() {}

// The buffer is copied and mutex_ released before transcribe, because transcribe takes mutex_
// again through loadedModels and that mutex is not recursive.
std::string UnifiedAsrManager::finish() {
  std::vector<float> samples;
  {
    std::lock_guard lock(mutex_);
    samples = bufferedSamples_;
  }
  const std::string text = transcribe(std::span<const float>(samples));
  StreamingTranscriptCallback partial;
  {
    // Erases only the transcribed prefix. The min covers a reset that shrank the buffer during
    // transcription.
    std::lock_guard lock(mutex_);
    // Audio appended while transcribing stays for the next finish.
    bufferedSamples_.erase(bufferedSamples_.begin(),
                           bufferedSamples_.begin() + std::ptrdiff_t(std::min(samples.size(), bufferedSamples_.size())));
    lastTranscript_ = text;
    partial = partialCallback_;
  }
  // The callback is called after mutex_ is released, so it can call back into the manager.
  if (partial) partial(text);
  return text;
}

// Clears buffered audio and the last transcript but keeps the models and the boosting session.
void UnifiedAsrManager::reset() {
  std::lock_guard decoding(decodeMutex_);
  std::lock_guard lock(mutex_);
  bufferedSamples_.clear();
  lastTranscript_.clear();
  if (rnntDecoder_) rnntDecoder_->reset();
}

// Errors from reset are swallowed so that the models and decoder are always dropped. After this,
// transcription throws notInitialized until models are loaded again.
void UnifiedAsrManager::cleanup() {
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
  logger_.info("UnifiedAsrManager resources cleaned up");
}

}  // namespace sonalith
