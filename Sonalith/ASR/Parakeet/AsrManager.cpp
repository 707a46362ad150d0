/*
 * Turns 16 kHz mono samples, converted buffers or audio files into an ASRResult, holding the model
 * set, vocabulary and punctuation ids behind a mutex. Each pass copies them out through loaded(),
 * so no model runs under the lock. Input up to one window is zero-padded and goes through
 * runInference: preprocessor, an optional encoder, then a TDT decoder chosen by model version.
 * Longer input goes to ChunkProcessor through an AudioSampleSource, with the progress emitter
 * joined for the call. executeMLInferenceWithTimings wraps runInference and, for v3 models,
 * retries an empty decode of audible speech under other length policies, each from a snapshot of
 * the decoder state.
 */
#include "Sonalith/ASR/Parakeet/AsrManager.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "Sonalith/ASR/Parakeet/ChunkProcessor.hpp"
#include "Sonalith/Shared/ANEMemoryUtils.hpp"
#include "Base/AsciiText.hpp"
#include "Sonalith/Shared/AudioInputCheck.hpp"
#include "Sonalith/Shared/AudioSampleSource.hpp"
#include "Sonalith/Shared/ASRConstants.hpp"
#include "Base/AudioFile.hpp"
#include "Base/CancellationError.hpp"
#include "Sonalith/Shared/MLArrayCache.hpp"

namespace sonalith {
namespace {

using platform::MultiArray;
using platform::MultiArrayDataType;

// Inputs up to this many samples are decoded in one pass; longer ones are chunked.
constexpr int64_t kWindowSamples = ASRConstants::maxModelSamples;
constexpr int64_t kFrameSamples = ASRConstants::samplesPerEncoderFrame;

// Rounds up to whole encoder frames: one sample past a frame boundary counts as one more frame,
// and zero samples give zero frames.
int64_t ceilFrames(int64_t samples) {
  return static_cast<int64_t>(std::ceil(static_cast<double>(samples) / static_cast<double>(kFrameSamples)));
}

// The set iterates in sorted order, so names come out sorted; an empty set yields an empty string.
std::string joinedSorted(const std::set<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// Example: rawValue 5 (encoderFull | trimmedTail) gives "encoderFull+trimmedTail".
std::string AsrManager::InferenceLengthPolicy::description() const {
  std::string out;
  auto add = [&](int member, const char* name) {
    if (contains(member)) out += (out.empty() ? "" : "+") + std::string(name);
  };
  add(encoderFull, "encoderFull");
  add(preprocessorFull, "preprocessorFull");
  add(trimmedTail, "trimmedTail");
  return out.empty() ? "actual" : out;
}

// Tried in this order after an empty decode and the first credible result wins, so single changes
// come before combinations. As a function-local static it is built once, even when several threads
// reach it.
const std::vector<AsrManager::InferenceLengthPolicy>& AsrManager::emptyDecodeRecoveryPolicies() {
  static const std::vector<InferenceLengthPolicy> policies = {
      {InferenceLengthPolicy::encoderFull},
      {InferenceLengthPolicy::preprocessorFull},
      {InferenceLengthPolicy::trimmedTail},
      {InferenceLengthPolicy::encoderFull | InferenceLengthPolicy::trimmedTail},
      {InferenceLengthPolicy::preprocessorFull | InferenceLengthPolicy::trimmedTail},
  };
  return policies;
}

// Before any models are adopted, the vocabulary is empty and the punctuation ids come straight
// from the constant token list; adopt replaces them with ids derived from the vocabulary.
AsrManager::AsrManager(ASRConfig config, std::optional<AsrModels> models)
    : logger_("ASR"),
      config_(std::move(config)),
      audioConverter_(std::nullopt, false),
      vocabulary_(std::make_shared<Vocabulary>()),
      punctuationTokenIds_(std::make_shared<std::unordered_set<int>>(ASRConstants::punctuationTokens.begin(),
                                                                      ASRConstants::punctuationTokens.end())) {
  if (models) adopt(*models);
  // The same call that transcriptionProgressStream makes, so a stream exists before any long
  // transcription starts.
  progressEmitter_.ensureSession();
  // One window of samples, one length and one two-layer LSTM state, so the first
  // transcription does not allocate them. Cheap enough to do on the caller's thread.
  sharedMLArrayCache().prewarm({{{1, kWindowSamples}, MultiArrayDataType::Float32},
                                {{1}, MultiArrayDataType::Int32},
                                {{2, 1, 640}, MultiArrayDataType::Float32}});
}

// Builds the vocabulary and punctuation set before locking, so the lock covers only the three
// assignments. A model set without a vocabulary gets an empty one. Both are shared pointers to
// const, so a pass that already copied them through loaded() keeps a consistent pair while a new
// set is adopted.
void AsrManager::adopt(const AsrModels& models) {
  auto vocabulary = models.vocabulary ? models.vocabulary : std::make_shared<const Vocabulary>();
  auto punctuation = std::make_shared<const std::unordered_set<int>>(ASRConstants::punctuationTokenIds(*vocabulary));
  std::lock_guard lock(mutex_);
  asrModels_ = models;
  vocabulary_ = std::move(vocabulary);
  punctuationTokenIds_ = std::move(punctuation);
}

void AsrManager::loadModels(const AsrModels& models) {
  logger_.info("Loading AsrManager with provided models");
  adopt(models);
  logger_.info("AsrManager loaded successfully with provided models");
}

// Decoder, joint and preprocessor are always required. The encoder may be absent only for
// tdtCtc110m, in which case runInference decodes the preprocessor output directly.
bool AsrManager::isAvailable(const std::optional<AsrModels>& models) {
  if (!models || !models->decoder || !models->joint || !models->preprocessor) return false;
  return models->encoder || models->version == AsrModelVersion::tdtCtc110m;
}

bool AsrManager::isAvailable() const {
  std::lock_guard lock(mutex_);
  return isAvailable(asrModels_);
}

// One layer for tdtCtc110m; two for every other version and when no models are loaded.
int AsrManager::decoderLayerCount() const {
  std::lock_guard lock(mutex_);
  return asrModels_ && asrModels_->version == AsrModelVersion::tdtCtc110m ? 1 : 2;
}

std::optional<AsrModels> AsrManager::asrModels() const {
  std::lock_guard lock(mutex_);
  return asrModels_;
}

std::shared_ptr<const Vocabulary> AsrManager::vocabulary() const {
  std::lock_guard lock(mutex_);
  return vocabulary_;
}

// Copies the whole set under the lock, whereas loaded() only shares the pointer.
std::unordered_set<int> AsrManager::punctuationTokenIds() const {
  std::lock_guard lock(mutex_);
  return *punctuationTokenIds_;
}

AsrManager::Loaded AsrManager::loaded() const {
  std::lock_guard lock(mutex_);
  return {asrModels_, vocabulary_, punctuationTokenIds_};
}

// Example: at 16000 Hz this gives 4800 samples; any fraction is truncated.
int64_t AsrManager::minimumSampleCount() const {
  return static_cast<int64_t>(static_cast<double>(config_.sampleRate) * 0.3);
}

std::shared_ptr<ProgressStream> AsrManager::transcriptionProgressStream() { return progressEmitter_.ensureSession(); }

ASRResult AsrManager::transcribe(std::span<const float> samples, std::optional<Language> language,
                                 std::stop_token stop) {
  // Always a two-layer state, whatever decoderLayerCount reports.
  auto state = TdtDecoderState::make(2);
  return transcribe(samples, state, language, stop);
}

ASRResult AsrManager::transcribe(std::span<const float> samples, TdtDecoderState& decoderState,
                                 std::optional<Language> language, std::stop_token stop) {
  // The only finiteness scan on this path; transcribeFinite does not repeat it.
  requireFiniteSamples(samples, static_cast<double>(config_.sampleRate));
  // One window or less never joins the progress session.
  const bool long_ = static_cast<int64_t>(samples.size()) > kWindowSamples;
  if (!long_) return transcribeFinite(samples, decoderState, language, stop);
  // Several long transcriptions share the session; it ends when the last of them ends.
  progressEmitter_.join();
  try {
    ASRResult result = transcribeFinite(samples, decoderState, language, stop);
    progressEmitter_.leave();
    return result;
  } catch (...) {
    progressEmitter_.leave(std::current_exception());
    throw;
  }
}

ASRResult AsrManager::transcribe(const PcmBuffer& buffer, TdtDecoderState& decoderState,
                                 std::optional<Language> language, std::stop_token stop) {
  requireUsableAudio(buffer);
  std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
  return transcribe(samples, decoderState, language, stop);
}

ASRResult AsrManager::transcribe(const std::filesystem::path& file, TdtDecoderState& decoderState,
                                 std::optional<Language> language, std::stop_token stop) {
  // The estimate converts the file's frame count to the configured rate and rounds up. For
  // example, 441000 frames at 44100 Hz with a 16000 Hz config gives 160000 samples; only above
  // streamingThreshold is the file decoded from disk.
  if (config_.streamingEnabled) {
    AudioFile audio = AudioFile::openForReading(file);
    const double rate = audio.processingFormat().sampleRate;
    const auto n = static_cast<int64_t>(
        std::ceil(static_cast<double>(config_.sampleRate) / rate * static_cast<double>(audio.length())));
    if (n > config_.streamingThreshold) return transcribeDiskBacked(file, decoderState, language, stop);
  }
  std::vector<float> samples = audioConverter_.resampleAudioFile(file);
  return transcribe(samples, decoderState, language, stop);
}

// The decoder state is not read or written: the chunked path never touches it. The temporary
// source is cleaned up on every exit, including the too-short case.
ASRResult AsrManager::transcribeDiskBacked(const std::filesystem::path& file, TdtDecoderState&,
                                           std::optional<Language> language, std::stop_token stop) {
  if (!isAvailable()) throw ASRError::notInitialized();
  AudioSourceFactory factory;
  DiskBackedAudioSampleSource source =
      factory.makeDiskBackedSource(file, static_cast<int>(config_.sampleRate)).source;
  const int64_t n = source.sampleCount();
  if (n < minimumSampleCount()) {
    source.cleanup();
    throw ASRError::invalidAudioData();
  }
  // Chunked processing runs even for a single window, but progress is joined only above one
  // window.
  const bool long_ = n > kWindowSamples;
  if (long_) progressEmitter_.join();
  try {
    ASRResult result = processChunked(source, n, language, stop);
    source.cleanup();
    if (long_) progressEmitter_.leave();
    return result;
  } catch (...) {
    source.cleanup();
    if (long_) progressEmitter_.leave(std::current_exception());
    throw;
  }
}

ASRResult AsrManager::processChunked(const AudioSampleSource& source, int64_t, std::optional<Language> language,
                                     std::stop_token stop) {
  const auto start = std::chrono::steady_clock::now();
  // The source outlives the call; the processor only borrows it.
  ChunkProcessor processor(std::shared_ptr<const AudioSampleSource>(std::shared_ptr<void>(), &source));
  // Progress fractions from the processor go straight to the emitter.
  return processor.process(
      *this, start, [this](double fraction) { progressEmitter_.report(fraction); }, language, stop);
}

// Availability is checked before the sample scan, so an unloaded manager fails with notInitialized
// even for non-finite input.
ASRResult AsrManager::transcribeWithState(std::span<const float> samples, TdtDecoderState& decoderState,
                                          std::optional<Language> language, std::stop_token stop) {
  if (!isAvailable()) throw ASRError::notInitialized();
  requireFiniteSamples(samples, static_cast<double>(config_.sampleRate));
  return transcribeFinite(samples, decoderState, language, stop);
}

ASRResult AsrManager::transcribeFinite(std::span<const float> samples, TdtDecoderState& decoderState,
                                       std::optional<Language> language, std::stop_token stop) {
  if (!isAvailable()) throw ASRError::notInitialized();
  const int64_t n = static_cast<int64_t>(samples.size());
  if (n < minimumSampleCount()) throw ASRError::invalidAudioData();
  const auto start = std::chrono::steady_clock::now();

  // Only reachable from callers that skip transcribe's own length split, such as
  // transcribeWithState.
  if (n > kWindowSamples) {
    // Longer recordings go to the chunk processor, which decodes overlapping windows with
    // decoder states of its own; the caller's state is left alone. It reads the caller's
    // samples where they are: copying a long recording first is work no worker can share.
    BorrowedAudioSampleSource source(samples);
    return processChunked(source, n, language, stop);
  }

  // Pad to a whole number of encoder frames (when that still fits the window), then to the window.
  int64_t rounded = (n + kFrameSamples - 1) / kFrameSamples * kFrameSamples;
  int64_t actualLength = rounded <= kWindowSamples ? rounded : n;
  // Zero-filled first, so everything after the n copied samples is silence; n never exceeds the
  // window here.
  std::vector<float> window(static_cast<size_t>(kWindowSamples), 0.0f);
  std::copy(samples.begin(), samples.end(), window.begin());

  InferenceOptions options;
  options.originalLength = actualLength;
  // The whole recording fits this one window, so it is also the last chunk.
  options.isLastChunk = true;
  options.language = language;
  InferenceResult result = executeMLInferenceWithTimings(window, decoderState, options, stop);
  const double processingTime = secondsSince(start);

  const TdtHypothesis& h = result.hypothesis;
  ASRResult out;
  out.text = convertTokensToText(h.ySequence);
  // An empty token sequence yields an empty vector rather than nullopt, so this path always sets
  // tokenTimings.
  out.tokenTimings = h.ySequence.empty()
                         ? std::vector<TokenTiming>{}
                         : createTokenTimings(h.ySequence, h.timestamps, h.tokenConfidences, h.tokenDurations);
  // Whitespace-only text counts as empty for the confidence calculation.
  out.confidence = calculateConfidence(static_cast<int64_t>(h.ySequence.size()),
                                       ascii::trimmed(out.text, " \t\r\n").empty(), h.tokenConfidences);
  // Duration comes from the unpadded sample count n, not from the window length.
  out.duration = static_cast<double>(n) / static_cast<double>(config_.sampleRate);
  out.processingTime = processingTime;
  return out;
}

AsrManager::InferenceResult AsrManager::executeMLInferenceWithTimings(std::span<const float> audio,
                                                                      TdtDecoderState& decoderState,
                                                                      const InferenceOptions& options,
                                                                      std::stop_token stop) {
  // One copy per call. Every attempt below sees the same models even if loadModels runs meanwhile,
  // and no lock is held during prediction.
  Loaded l = loaded();
  const int64_t actual = options.originalLength.value_or(static_cast<int64_t>(audio.size()));
  // Recovery is armed only for v3 models and audible input. The snapshot is taken before the first
  // pass changes decoderState, because every retry must start from the state the caller passed in.
  const bool armed =
      l.models && l.models->version == AsrModelVersion::v3 && shouldRecoverEmptyDecode(audio, actual);
  std::optional<TdtDecoderState> snapshot;
  if (armed) snapshot = TdtDecoderState::from(decoderState);

  InferenceResult first = runInference(l, audio, {}, decoderState, options, stop);
  // A decode counts as non-empty if it emitted tokens or suppressed any.
  if (!first.hypothesis.ySequence.empty() || !first.hypothesis.suppressedTokens.empty() || !armed) return first;

  // Each attempt runs on its own copy of the snapshot, so failed attempts leave no trace. Only a
  // credible attempt's state is written back; otherwise the first result is returned and
  // decoderState keeps what the first pass left.
  for (const auto& policy : emptyDecodeRecoveryPolicies()) {
    TdtDecoderState attemptState = TdtDecoderState::from(*snapshot);
    InferenceResult attempt = runInference(l, audio, policy, attemptState, options, stop);
    if (!recoveryIsCredible(attempt.hypothesis)) continue;
    decoderState = attemptState;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f", static_cast<double>(actual) / 16000.0);
    logger_.info(std::string("Empty decode of ") + seconds + " s of speech recovered with the " +
                 policy.description() + " length policy (#909): " +
                 std::to_string(attempt.hypothesis.ySequence.size()) + " tokens");
    return attempt;
  }
  return first;
}

AsrManager::InferenceResult AsrManager::runInference(const Loaded& l, std::span<const float> audioIn,
                                                     InferenceLengthPolicy policy, TdtDecoderState& decoderState,
                                                     const InferenceOptions& o, std::stop_token stop) {
  // Copied because trimmedTail zeroes part of the audio; the caller's span stays untouched.
  std::vector<float> audio(audioIn.begin(), audioIn.end());
  const int64_t count = static_cast<int64_t>(audio.size());
  int64_t length = o.originalLength.value_or(count);
  std::optional<int64_t> trimmed;
  if (policy.contains(InferenceLengthPolicy::trimmedTail)) {
    // Example: length 100000 gives 96800, rounded down to whole frames as t. Samples from t up to
    // the old length are zeroed, and both the declared length and the frame count become t.
    // Recovery runs only when the length is at least 32000, so t never exceeds it.
    int64_t t = std::max<int64_t>(length - 3200, 32000) / kFrameSamples * kFrameSamples;
    if (t < count) std::fill(audio.begin() + t, audio.begin() + std::min(length, count), 0.0f);
    trimmed = t;
    length = t;
  }
  // With preprocessorFull, audio_length is left unset, so preparePreprocessorInput declares the
  // whole array, padding included.
  const bool fullPreprocessor = policy.contains(InferenceLengthPolicy::preprocessorFull);
  platform::DictionaryFeatureProvider preprocessorInput =
      preparePreprocessorInput(audio, fullPreprocessor ? std::nullopt : std::optional<int64_t>(length));
  // The samples array goes back to the shared cache on every exit.
  struct ReturnToCache {
    std::optional<MultiArray> array;
    ~ReturnToCache() {
      if (array) sharedMLArrayCache().returnArray(*array);
    }
  } signalGuard{preprocessorInput.multiArray("audio_signal")};

  // Checked only after the guard exists, so the cached array is returned even when this throws.
  if (!l.models || !l.models->preprocessor) throw ASRError::notInitialized();
  throwIfCancelled(stop);
  platform::DictionaryFeatureProvider encoderOutput =
      l.models->preprocessor->prediction(preprocessorInput, predictionOptions_);
  // Without an encoder, the preprocessor output itself must carry "encoder" and "encoder_length".
  if (l.models->encoder) {
    platform::DictionaryFeatureProvider encoderInput =
        prepareEncoderInput(*l.models->encoder, encoderOutput, preprocessorInput);
    // Replaces mel_length after the inputs are gathered, so the encoder is told to use every mel
    // frame.
    if (policy.contains(InferenceLengthPolicy::encoderFull)) encoderInput = declaringFullMelLength(encoderInput);
    throwIfCancelled(stop);
    encoderOutput = l.models->encoder->prediction(encoderInput, predictionOptions_);
  }

  auto encoder = encoderOutput.multiArray("encoder");
  if (!encoder) throw ASRError::processingFailed("Invalid encoder output");
  auto encoderLengthArray = encoderOutput.multiArray("encoder_length");
  if (!encoderLengthArray || encoderLengthArray->count() < 1) {
    throw ASRError::processingFailed("Invalid encoder output length");
  }
  // Only the first element is read and truncated to an integer.
  const int64_t encoderSequenceLength = static_cast<int64_t>(encoderLengthArray->value(0));

  // Frames told to the decoder: a trimmed length wins, then the caller's actualAudioFrames, then
  // the declared length rounded up to frames.
  int64_t frames;
  if (trimmed) {
    frames = ceilFrames(*trimmed);
  } else if (o.actualAudioFrames) {
    frames = *o.actualAudioFrames;
  } else {
    frames = ceilFrames(length);
  }

  if (!l.models->decoder || !l.models->joint) throw ASRError::notInitialized();
  const AsrModelVersion version = l.models->version;
  // A per-call copy, so each model version's blank id and hidden size never change the shared
  // config.
  ASRConfig effective = config_;
  effective.tdtConfig.blankId = blankId(version);
  effective.encoderHiddenSize = encoderHiddenSize(version);

  TdtDecoderV3::DecodeOptions decode;
  decode.contextFrameAdjustment = o.contextFrameAdjustment;
  decode.isLastChunk = o.isLastChunk;
  decode.globalFrameOffset = o.globalFrameOffset;
  decode.punctuationTokenIds = l.punctuation.get();
  decode.emitTokensAfterGlobalFrame = o.emitTokensAfterGlobalFrame;
  decode.initialTimeIndexOverride = o.initialTimeIndexOverride;
  // Both counts are clamped into int range before narrowing, so an oversized value saturates
  // instead of wrapping.
  const int sequenceLength = static_cast<int>(std::clamp<int64_t>(encoderSequenceLength, INT32_MIN, INT32_MAX));
  const int audioFrames = static_cast<int>(std::clamp<int64_t>(frames, INT32_MIN, INT32_MAX));

  TdtHypothesis hypothesis;
  // Only v3 receives the language hint and vocabulary for token filtering; every other version
  // logs the hint and drops it. A version outside these four cases leaves the hypothesis empty.
  switch (version) {
    case AsrModelVersion::v3:
    case AsrModelVersion::tdtJa: {
      if (version == AsrModelVersion::v3) {
        decode.language = o.language;
        decode.vocabulary = l.vocabulary.get();
      } else if (o.language) {
        logger_.debug(
            "Ignoring `language` hint for tdtJa: TokenLanguageFilter currently supports Latin/Cyrillic only; "
            "Japanese output is always kept.");
      }
      TdtDecoderV3 decoder(AppLogger("TDT"), effective, TdtModelInference{});
      hypothesis = decoder.decodeWithTimings(*encoder, sequenceLength, audioFrames, *l.models->decoder,
                                             *l.models->joint, decoderState, decode, stop);
      break;
    }
    case AsrModelVersion::v2:
    case AsrModelVersion::tdtCtc110m: {
      if (o.language) {
        logger_.debug("Ignoring `language` hint: script filtering requires the v3 joint decoder; loaded model is " +
                      caseName(version) + ".");
      }
      TdtDecoderV2 decoder(effective);
      hypothesis = decoder.decodeWithTimings(*encoder, sequenceLength, audioFrames, *l.models->decoder,
                                             *l.models->joint, decoderState, decode, stop);
      break;
    }
  }
  return {std::move(hypothesis), encoderSequenceLength};
}

// n excludes the window's zero padding because actualLength is the declared length. Input shorter
// than 32000 samples never qualifies; otherwise the root-mean-square level decides. For example, a
// constant 0.01 signal qualifies and silence does not.
bool AsrManager::shouldRecoverEmptyDecode(std::span<const float> samples, int64_t actualLength) {
  int64_t n = std::min(static_cast<int64_t>(samples.size()), actualLength);
  if (n < 32000) return false;
  double sum = 0;
  for (int64_t i = 0; i < n; ++i) {
    float s = samples[static_cast<size_t>(i)];
    sum += static_cast<double>(s * s);
  }
  return std::sqrt(sum / static_cast<double>(n)) >= static_cast<double>(0.003f);
}

// Needs at least two tokens and a mean confidence of 0.7 or more. For example, confidences 0.9 and
// 0.6 average 0.75 and pass, while a single token never does.
bool AsrManager::recoveryIsCredible(const TdtHypothesis& h) {
  if (h.ySequence.size() <= 1 || h.tokenConfidences.empty()) return false;
  float sum = 0;
  for (float c : h.tokenConfidences) sum += c;
  return sum / static_cast<float>(h.tokenConfidences.size()) >= 0.7f;
}

// Example: 2.5 frames' worth with alignment allowed is zero-padded to 3 frames' worth, and that
// padded length is reported. Already aligned input, alignment off, or padding that would pass the
// window each return a plain copy with length n.
AsrManager::FrameAlignedAudio AsrManager::frameAlignedAudio(std::span<const float> samples, bool allowAlignment) const {
  const int64_t n = static_cast<int64_t>(samples.size());
  std::vector<float> out(samples.begin(), samples.end());
  if (allowAlignment && n % kFrameSamples != 0) {
    int64_t aligned = ceilFrames(n) * kFrameSamples;
    if (aligned <= kWindowSamples) {
      out.resize(static_cast<size_t>(aligned), 0.0f);
      return {std::move(out), aligned};
    }
  }
  return {std::move(out), n};
}

// The signal array comes from the shared cache sized exactly to the samples; runInference's guard
// gives it back. The length defaults to every sample and is narrowed to int32.
platform::DictionaryFeatureProvider AsrManager::preparePreprocessorInput(std::span<const float> samples,
                                                                         std::optional<int64_t> actualLength) const {
  const int64_t n = static_cast<int64_t>(samples.size());
  MultiArray signal = sharedMLArrayCache().getArray({1, n}, MultiArrayDataType::Float32);
  std::copy(samples.begin(), samples.end(), signal.data<float>());
  MultiArray length({1}, MultiArrayDataType::Int32);
  length.data<int32_t>()[0] = static_cast<int32_t>(actualLength.value_or(n));
  return platform::DictionaryFeatureProvider({{"audio_signal", signal}, {"audio_length", length}});
}

// For each input the encoder declares, the preprocessor output is preferred, then the
// preprocessor's own input (such as the raw length). If neither has it, the error lists the names
// both offer.
platform::DictionaryFeatureProvider AsrManager::prepareEncoderInput(const platform::Model& encoder,
                                                                    const platform::FeatureProvider& preprocessorOutput,
                                                                    const platform::FeatureProvider& originalInput) {
  std::map<std::string, platform::FeatureValue> features;
  for (const auto& input : encoder.modelDescription().inputs) {
    if (auto value = preprocessorOutput.featureValue(input.name)) {
      features[input.name] = *value;
    } else if (auto fallback = originalInput.featureValue(input.name)) {
      features[input.name] = *fallback;
    } else {
      throw ASRError::processingFailed("Missing required encoder input: " + input.name + ". Available inputs: " +
                                       joinedSorted(preprocessorOutput.featureNames()) + ", fallback inputs: " +
                                       joinedSorted(originalInput.featureNames()));
    }
  }
  return platform::DictionaryFeatureProvider(std::move(features));
}

// Every feature is copied first. Input is returned as is when mel or mel_length is missing or not
// an array, when mel is not rank 3, or when mel_length is empty. Otherwise a new array of
// mel_length's shape and type gets element 0 set to mel's last dimension; for example, a mel of
// shape [1, 80, 500] gives 500.
platform::DictionaryFeatureProvider AsrManager::declaringFullMelLength(const platform::FeatureProvider& input) {
  std::map<std::string, platform::FeatureValue> features;
  for (const auto& name : input.featureNames()) {
    if (auto value = input.featureValue(name)) features[name] = *value;
  }
  platform::DictionaryFeatureProvider unchanged(features);
  auto melValue = input.featureValue("mel");
  auto lengthValue = input.featureValue("mel_length");
  if (!melValue || !melValue->multiArrayValue() || !lengthValue || !lengthValue->multiArrayValue()) return unchanged;
  const MultiArray& mel = *melValue->multiArrayValue();
  const MultiArray& melLength = *lengthValue->multiArrayValue();
  if (mel.rank() != 3 || melLength.count() < 1) return unchanged;
  MultiArray full(melLength.shape(), melLength.dataType());
  full.setValue(0, static_cast<double>(mel.shape()[2]));
  features["mel_length"] = full;
  return platform::DictionaryFeatureProvider(std::move(features));
}

// Each of these helpers reads the current vocabulary under the lock once per call.
std::string AsrManager::convertTokensToText(const std::vector<int>& tokenIds) const {
  return sonalith::convertTokensToText(tokenIds, *vocabulary());
}

float AsrManager::calculateConfidence(int64_t tokenCount, bool isEmpty,
                                      const std::vector<float>& tokenConfidences) const {
  return sonalith::calculateConfidence(tokenCount, isEmpty, tokenConfidences, logger_);
}

std::vector<TokenTiming> AsrManager::createTokenTimings(const std::vector<int>& tokenIds,
                                                        const std::vector<int>& timestamps,
                                                        const std::vector<float>& confidences,
                                                        const std::vector<int>& tokenDurations) const {
  return sonalith::createTokenTimings(tokenIds, timestamps, confidences, tokenDurations, *vocabulary());
}

DedupResult AsrManager::removeDuplicateTokenSequence(const std::vector<int>& previous, const std::vector<int>& current,
                                                     int64_t maxOverlap,
                                                     const std::optional<std::vector<int>>& previousTimestamps,
                                                     const std::optional<std::vector<int>>& currentTimestamps,
                                                     int64_t frameTolerance,
                                                     const std::optional<std::unordered_set<int>>& punctuation) const {
  // The boundary search width always comes from config_.tdtConfig, not from the caller.
  return sonalith::removeDuplicateTokenSequence(previous, current, maxOverlap, previousTimestamps, currentTimestamps,
                                                frameTolerance, punctuation, config_.tdtConfig.boundarySearchFrames,
                                                logger_);
}

// Drops only cached arrays; the models stay loaded.
void AsrManager::reset() { sharedMLArrayCache().clear(); }

// Models are released under the lock but the vocabulary and punctuation ids stay, so isAvailable
// turns false while vocabulary() still answers.
void AsrManager::cleanup() {
  {
    std::lock_guard lock(mutex_);
    asrModels_.reset();
  }
  sharedMLArrayCache().clear();
  logger_.info("AsrManager resources cleaned up");
}

// Uses the same 0.3 s factor as minimumSampleCount, so at a matching rate the result is always
// accepted. For example, 3200 samples at 16000 Hz get 1600 zeros appended to reach 4800.
std::vector<float> paddedToRecognizerMinimum(std::span<const float> samples, int64_t sampleRate) {
  const auto minimum = static_cast<size_t>(static_cast<double>(sampleRate) * 0.3);
  std::vector<float> out(samples.begin(), samples.end());
  if (out.size() < minimum) out.resize(minimum, 0.0f);
  return out;
}

}  // namespace sonalith
