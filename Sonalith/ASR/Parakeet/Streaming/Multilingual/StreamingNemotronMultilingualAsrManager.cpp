/*
 * Runs one streaming multilingual recognizer: its settings, buffered audio, accumulated tokens and
 * the per-stream network state. Two locks work together. operationMutex_ serializes whole
 * operations such as language changes, forced-prefix seeding, resets and loads. mutex_ guards
 * fields for short spans and is released before any prediction, so getters never wait on a
 * network. appendAudio converts input into audioBuffer_, audioBufferOffset_ marks what has been
 * consumed, and the partial transcript decodes the accumulated token ids on demand. A reset
 * rebuilds the encoder caches and the decoder's h and c states. When forced prefix is on and a
 * language is set, it then feeds that language's tag token to the bare decoder, so decoding starts
 * from it.
 */
#include "Sonalith/ASR/Parakeet/Streaming/Multilingual/StreamingNemotronMultilingualAsrManager.hpp"

#include <limits>
#include <stdexcept>

#include "Sonalith/ASR/Parakeet/Streaming/EncoderCacheManager.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Multilingual/NemotronMultilingualLookAhead.hpp"
#include "Sonalith/Shared/AudioInputCheck.hpp"
#include "Sonalith/Shared/MLModelConfigurationUtils.hpp"
#include "Base/UnicodeText.hpp"

namespace sonalith {

using platform::MultiArray;
using platform::MultiArrayDataType;

// The stream starts at the default config's blank token and default prompt, until a load replaces
// the config.
StreamingNemotronMultilingualAsrManager::StreamingNemotronMultilingualAsrManager(
    std::optional<platform::ModelConfiguration> configuration)
    : mlConfiguration_(configuration.value_or(
          MLModelConfigurationUtils::defaultConfiguration(platform::ComputeUnits::cpuAndNeuralEngine))) {
  stream_.lastToken = static_cast<int32_t>(config_.blankIdx);
  currentPromptId_ = static_cast<int32_t>(config_.defaultPromptId);
}

StreamingNemotronMultilingualAsrManager::~StreamingNemotronMultilingualAsrManager() = default;

void StreamingNemotronMultilingualAsrManager::setPartialCallback(StreamingTranscriptCallback callback) {
  std::lock_guard lock(mutex_);
  partialCallback_ = std::move(callback);
}

// Seeding errors are logged, not thrown, so the caller's setting stays in place even when seeding
// fails.
void StreamingNemotronMultilingualAsrManager::seedLoggingErrors() {
  try {
    applyForcedPrefixLocked();
  } catch (const std::exception& e) {
    logger_.error("Forced prefix seeding failed: " + std::string(e.what()));
  }
}

// Sets the prompt from the config's language mapping and remembers the code for forced-prefix
// seeding. It seeds only after mutex_ is released, while still holding the operation lock.
void StreamingNemotronMultilingualAsrManager::setLanguage(std::optional<std::string> languageCode) {
  std::lock_guard operation(operationMutex_);
  bool seed = false;
  int64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    // Prompt ids of a loaded file are checked at load; the built-in ones fit.
    id = config_.promptId(languageCode);
    currentPromptId_ = static_cast<int32_t>(id);
    currentLanguageCode_ = languageCode;
    seed = useForcedPrefix_;
  }
  logger_.info("Prompt id set to " + std::to_string(id) + " for language " + languageCode.value_or("auto"));
  if (seed) seedLoggingErrors();
}

// The range check runs before narrowing to int32. Only mutex_ is taken, and the prompt takes
// effect without reseeding.
void StreamingNemotronMultilingualAsrManager::setPromptId(int64_t promptId) {
  if (promptId < std::numeric_limits<int32_t>::min() || promptId > std::numeric_limits<int32_t>::max())
    throw std::invalid_argument("Prompt id " + std::to_string(promptId) + " does not fit 32 bits");
  std::lock_guard lock(mutex_);
  currentPromptId_ = static_cast<int32_t>(promptId);
}

int32_t StreamingNemotronMultilingualAsrManager::promptId() const {
  std::lock_guard lock(mutex_);
  return currentPromptId_;
}

int32_t StreamingNemotronMultilingualAsrManager::currentPromptIdValue() const { return promptId(); }

void StreamingNemotronMultilingualAsrManager::setForcedPrefix(bool enabled) {
  std::lock_guard operation(operationMutex_);
  {
    std::lock_guard lock(mutex_);
    useForcedPrefix_ = enabled;
  }
  logger_.info(std::string("Forced prefix ") + (enabled ? "enabled" : "disabled"));
  if (enabled) seedLoggingErrors();
}

bool StreamingNemotronMultilingualAsrManager::forcedPrefixEnabled() const {
  std::lock_guard lock(mutex_);
  return useForcedPrefix_;
}

std::optional<std::string> StreamingNemotronMultilingualAsrManager::detectedLanguage() const {
  std::lock_guard lock(mutex_);
  return firstDetectedLanguage_;
}

// The first language recorded wins; later calls change nothing.
void StreamingNemotronMultilingualAsrManager::recordDetectedLanguage(const std::string& language) {
  std::lock_guard lock(mutex_);
  if (!firstDetectedLanguage_) firstDetectedLanguage_ = language;
}

bool StreamingNemotronMultilingualAsrManager::appendTerminalPunctuation() const {
  std::lock_guard lock(mutex_);
  return appendTerminalPunctuation_;
}

void StreamingNemotronMultilingualAsrManager::setAppendTerminalPunctuation(bool on) {
  std::lock_guard lock(mutex_);
  appendTerminalPunctuation_ = on;
}

void StreamingNemotronMultilingualAsrManager::appendAudio(const PcmBuffer& buffer) {
  requireUsableAudio(buffer);
  std::vector<float> scratch;
  // Conversion runs before mutex_ is taken, so readers are blocked only for the append.
  const auto samples = audioConverter_.targetSamples(buffer, scratch);
  std::lock_guard lock(mutex_);
  audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
}

// Only samples from audioBufferOffset_ onward count, meaning those not yet consumed.
std::size_t StreamingNemotronMultilingualAsrManager::bufferedSampleCount() const {
  std::lock_guard lock(mutex_);
  return audioBuffer_.size() - static_cast<std::size_t>(audioBufferOffset_);
}

std::vector<TokenTiming> StreamingNemotronMultilingualAsrManager::getTokenTimings() const {
  std::lock_guard lock(mutex_);
  return accumulatedTokenTimings_;
}

std::string StreamingNemotronMultilingualAsrManager::getPartialTranscript() {
  std::lock_guard lock(mutex_);
  if (!tokenizer_) return "";
  auto decoded = tokenizer_->decode(accumulatedTokenIds_);
  // Records the decoded language only when none has been recorded yet, such as by forced prefix.
  if (!firstDetectedLanguage_) firstDetectedLanguage_ = decoded.detectedLanguage;
  return decoded.text;
}

StreamingNemotronMultilingualAsrManager::DecodeStats StreamingNemotronMultilingualAsrManager::lastDecodeStats() const {
  std::lock_guard lock(mutex_);
  return {lastFinishTokenCount_, lastFinishDetectedLanguage_, lastFinishProcessedChunks_};
}

void StreamingNemotronMultilingualAsrManager::resetStates() {
  std::lock_guard operation(operationMutex_);
  resetStatesLocked();
}

// Rebuilds the stream arrays first, then clears the blank-rescue state and its counters.
void StreamingNemotronMultilingualAsrManager::resetStatesLocked() {
  freshStreamArraysLocked();
  std::lock_guard lock(mutex_);
  rescue_ = {};
  stats_.detectedBlankSpanCount = 0;
  stats_.blankRescueCount = 0;
}

// Takes a snapshot of the config and encoder, builds the new arrays without the lock, and installs
// them together under mutex_.
void StreamingNemotronMultilingualAsrManager::freshStreamArraysLocked() {
  NemotronMultilingualStreamingConfig c;
  std::shared_ptr<const platform::Model> encoder;
  {
    std::lock_guard lock(mutex_);
    c = config_;
    encoder = models_.encoder;
  }
  auto caches = EncoderCacheManager::createInitialCaches({c.cacheChannelShape, c.cacheTimeShape, {1}});
  std::shared_ptr<platform::ModelState> encoderState;
  // A state is made only when the encoder declares one.
  if (encoder && !encoder->modelDescription().states.empty()) encoderState = encoder->makeState();
  // The encoder starts with a cache length of 1, not 0.
  caches.len.data<int32_t>()[0] = 1;
  // The decoder's h and c states start as zeros of shape {decoderLayers, 1, decoderHidden}.
  const std::vector<int64_t> stateShape{c.decoderLayers, 1, c.decoderHidden};
  MultiArray h = EncoderCacheManager::createZeroArray(stateShape, MultiArrayDataType::Float32);
  MultiArray cell = EncoderCacheManager::createZeroArray(stateShape, MultiArrayDataType::Float32);
  std::lock_guard lock(mutex_);
  stream_.cacheChannel = std::move(caches.channel);
  stream_.cacheTime = std::move(caches.time);
  stream_.cacheLen = std::move(caches.len);
  // None for an encoder without state: a state of another encoder fails every chunk.
  stream_.encoderState = std::move(encoderState);
  stream_.melCache.reset();
  // The prefetched work is cleared along with the mel cache, since both belong to the stream being
  // discarded.
  prefetch_ = {};
  stream_.hState = std::move(h);
  stream_.cState = std::move(cell);
  stream_.lastToken = static_cast<int32_t>(c.blankIdx);
}

void StreamingNemotronMultilingualAsrManager::takeOverLoadedLocked() {
  {
    // Buffered audio stays for the new networks; tokens of the earlier ones go, as the two
    // vocabularies may differ.
    std::lock_guard lock(mutex_);
    retryingFailedChunk_ = false;
    accumulatedTokenIds_.clear();
    accumulatedTokenTimings_.clear();
    lastFinishTokenTimings_.clear();
    processedChunks_ = 0;
    absoluteFrameBase_ = 0;
    vadConsecutiveLowChunks_ = 0;
    firstDetectedLanguage_.reset();
  }
  // The stream arrays are rebuilt for the new config before the inputs and the vocabulary bias are
  // prepared.
  resetStatesLocked();
  prepareInputsLocked();
  rebuildVocabularyBiasLocked();
}

void StreamingNemotronMultilingualAsrManager::applyForcedPrefixIfNeeded() {
  std::lock_guard operation(operationMutex_);
  applyForcedPrefixLocked();
}

// Makes one bare-decoder prediction with the language tag and stores the resulting h and c states
// and the last token. It does nothing when forced prefix is off, no language is set, or there is
// no tokenizer, bare decoder or decoder state. A set with only fused networks therefore never
// seeds.
void StreamingNemotronMultilingualAsrManager::applyForcedPrefixLocked() {
  std::string code;
  std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;
  std::shared_ptr<const platform::Model> decoder;
  MultiArray h, c;
  {
    std::lock_guard lock(mutex_);
    if (!useForcedPrefix_ || !currentLanguageCode_ || !tokenizer_ || !models_.decoder || !stream_.hState ||
        !stream_.cState)
      return;
    code = *currentLanguageCode_;
    tokenizer = tokenizer_;
    decoder = models_.decoder;
    h = *stream_.hState;
    c = *stream_.cState;
  }
  // A language with no tag token is logged and skipped, leaving the state unchanged.
  const auto tag = tokenizer->langTagTokenId(code);
  if (!tag) {
    logger_.info("Forced prefix: no lang-tag token for " + code + "; skipping seed");
    return;
  }
  MultiArray token({1, 1}, MultiArrayDataType::Int32);
  token.data<int32_t>()[0] = static_cast<int32_t>(*tag);  // tag ids are checked at load
  MultiArray length({1}, MultiArrayDataType::Int32);
  length.data<int32_t>()[0] = 1;
  platform::DictionaryFeatureProvider in;
  in.set("token", token);
  in.set("token_length", length);
  in.set("h_in", h);
  in.set("c_in", c);
  // Prediction errors propagate to the caller; seedLoggingErrors catches them.
  const auto out = decoder->prediction(in);
  auto hOut = out.multiArray("h_out");
  auto cOut = out.multiArray("c_out");
  // When either output is missing, nothing is written back.
  if (!hOut || !cOut) {
    logger_.warning("Forced prefix: decoder did not return h_out/c_out; skipping");
    return;
  }
  {
    std::lock_guard lock(mutex_);
    stream_.hState = std::move(*hOut);
    stream_.cState = std::move(*cOut);
    stream_.lastToken = static_cast<int32_t>(*tag);
    // The forced language counts as detected only if nothing was recorded before.
    if (!firstDetectedLanguage_) firstDetectedLanguage_ = code;
  }
  logger_.info("Forced prefix: seeded decoder with lang-tag token id " + std::to_string(*tag) + " for " + code);
}

void StreamingNemotronMultilingualAsrManager::reset() {
  std::lock_guard operation(operationMutex_);
  resetLocked();
}

// Clears the audio, tokens and counters, and clears the bias match state while keeping its tables.
// A failure to reset states is logged, and seeding still follows when enabled.
void StreamingNemotronMultilingualAsrManager::resetLocked() {
  bool seed = false;
  {
    std::lock_guard lock(mutex_);
    audioBuffer_.clear();
    audioBufferOffset_ = 0;
    retryingFailedChunk_ = false;
    accumulatedTokenIds_.clear();
    accumulatedTokenTimings_.clear();
    lastFinishTokenTimings_.clear();
    processedChunks_ = 0;
    absoluteFrameBase_ = 0;
    firstDetectedLanguage_.reset();
    if (vocabularyBias_) vocabularyBias_->resetMatchState();
    seed = useForcedPrefix_;
  }
  try {
    resetStatesLocked();
  } catch (const std::exception& e) {
    logger_.error("Failed to reset states: " + std::string(e.what()));
  }
  if (seed) seedLoggingErrors();
}

// Runs a full reset first, then drops the encoder, bare decoder and joint, the tokenizer, both
// extractors and the stream arrays.
void StreamingNemotronMultilingualAsrManager::cleanup() {
  std::lock_guard operation(operationMutex_);
  resetLocked();
  {
    std::lock_guard lock(mutex_);
    melExtractor_.reset();
    prefetchMelExtractor_.reset();
    models_.encoder.reset();
    models_.decoder.reset();
    models_.joint.reset();
    tokenizer_.reset();
    stream_.cacheChannel.reset();
    stream_.cacheTime.reset();
    stream_.cacheLen.reset();
    stream_.melCache.reset();
    stream_.hState.reset();
    stream_.cState.reset();
  }
  logger_.info("StreamingNemotronMultilingualAsrManager resources cleaned up");
}

// Trims the text, upper-cases the first grapheme and adds a full stop unless one is already there.
// For example, " hello world " gives "Hello world.", and "你好" with "zh" gives "你好。". Text that is
// only whitespace is returned unchanged.
std::string StreamingNemotronMultilingualAsrManager::tidyTerminalPunctuation(std::string_view text,
                                                                             std::optional<std::string_view> language) {
  const std::string trimmed = trimWhitespace(text);
  if (trimmed.empty()) return std::string(text);
  const auto clusters = graphemeClusters(trimmed);
  // The first character's upper-case form may be longer than it ("ß" gives "SS").
  std::string out = uppercased(clusters.front()) + trimmed.substr(clusters.front().size());
  // Compares the whole last grapheme cluster against these terminal marks, so a mark followed by a
  // combining scalar does not count.
  static const char* const kTerminal[] = {".", "!", "?", "\u3002", "\uFF01", "\uFF1F", "\u2026"};
  for (const char* t : kTerminal)
    if (clusters.back() == t) return out;
  // A language code starting with "zh" or "ja" takes the ideographic full stop.
  const bool cjk = language && (language->starts_with("zh") || language->starts_with("ja"));
  return out + (cjk ? "\u3002" : ".");
}

NemotronMultilingualStreamingConfig StreamingNemotronMultilingualAsrManager::config() const {
  std::lock_guard lock(mutex_);
  return config_;
}

platform::ModelConfiguration StreamingNemotronMultilingualAsrManager::mlConfiguration() const {
  std::lock_guard lock(mutex_);
  return mlConfiguration_;
}

StreamingNemotronMultilingualAsrManager::Statistics StreamingNemotronMultilingualAsrManager::statistics() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

StreamingNemotronMultilingualAsrManager::Models StreamingNemotronMultilingualAsrManager::models() const {
  std::lock_guard lock(mutex_);
  return models_;
}

std::shared_ptr<const NemotronMultilingualTokenizer> StreamingNemotronMultilingualAsrManager::tokenizer() const {
  std::lock_guard lock(mutex_);
  return tokenizer_;
}

int64_t StreamingNemotronMultilingualAsrManager::jointNoEncProjBatchedK() const {
  std::lock_guard lock(mutex_);
  return jointNoEncProjBatchedK_;
}

StreamingNemotronMultilingualAsrManager::PredictionOptionsSet
StreamingNemotronMultilingualAsrManager::predictionOptions() const {
  std::lock_guard lock(mutex_);
  return options_;
}

StreamingNemotronMultilingualAsrManager::StepBuffers StreamingNemotronMultilingualAsrManager::stepBuffers() const {
  std::lock_guard lock(mutex_);
  return buffers_;
}

StreamingNemotronMultilingualAsrManager::StreamState StreamingNemotronMultilingualAsrManager::streamState() const {
  std::lock_guard lock(mutex_);
  return stream_;
}

std::optional<std::filesystem::path> StreamingNemotronMultilingualAsrManager::modelDirectory() const {
  std::lock_guard lock(mutex_);
  return modelDirectory_;
}

// True only when both extractors are set; cleanup() clears both.
bool StreamingNemotronMultilingualAsrManager::hasMelExtractors() const {
  std::lock_guard lock(mutex_);
  return melExtractor_ && prefetchMelExtractor_;
}

}  // namespace sonalith
