#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Sonalith/ASR/Parakeet/ASRTypes.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Multilingual/NemotronMultilingualStreamingConfig.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Multilingual/NemotronMultilingualTokenizer.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Multilingual/NemotronVocabularyBias.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Multilingual/SharedNemotronMultilingualModels.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/StreamingAsrManager.hpp"
#include "Base/AppLogger.hpp"
#include "Sonalith/Shared/AudioConverter.hpp"
#include "Base/DeferredCalls.hpp"
#include "Sonalith/Download/DownloadTypes.hpp"

namespace sonalith {

class NemotronLookAheadWorker;

// The multilingual cache-aware streaming recognizer: one model folder per language family and
// chunk length, a language prompt fed to the encoder on every chunk, and optionally the
// language tag fed first to the prediction network (the forced prefix).
//
// An actor: every operation may be called from any thread. Operations that change the models
// or the stream run one at a time; readers never wait for a model to run. The models and the
// tokenizer may be shared with other recognizers (loadFromShared); the stream state, mel front
// ends, prediction options and step buffers are this recognizer's own.
class StreamingNemotronMultilingualAsrManager {
 public:
  // The seven networks a folder may hold. Absent ones are null.
  struct Models {
    std::shared_ptr<const platform::Model> encoder, decoder, joint, decoderJoint, decoderJointArgmax,
        decoderJointNoEncProj, jointNoEncProjBatched;
    // A fused step decoder, or both bare networks.
    bool hasDecodePath() const {
      return decoderJoint || decoderJointNoEncProj || decoderJointArgmax || (decoder && joint);
    }
  };
  // Prediction options per network, with preallocated output backings.
  struct PredictionOptionsSet {
    std::optional<platform::PredictionOptions> encoder, decoder, joint, decoderJoint, decoderJointArgmax,
        decoderJointNoEncProj, jointNoEncProjBatched;
  };
  // Reusable inputs of one decode step.
  struct StepBuffers {
    std::optional<platform::MultiArray> encoderStep, encoderProjStep, encProjBatch, tokenInput, tokenLength;
  };
  // Encoder caches and prediction-network state of the running stream.
  struct StreamState {
    std::optional<platform::MultiArray> cacheChannel, cacheTime, cacheLen, melCache;
    std::shared_ptr<platform::ModelState> encoderState;
    std::optional<platform::MultiArray> hState, cState;
    int32_t lastToken = 0;
  };
  // Counters over the recognizer's whole life.
  struct Statistics {
    uint64_t prepNanos = 0, encNanos = 0, decNanos = 0;
    int64_t chunkCount = 0, vadSkipCount = 0, specWindowsTotal = 0, specWindowsAllBlank = 0, specWindowsHitNonBlank = 0,
            detectedBlankSpanCount = 0, blankRescueCount = 0;
  };
  struct DecodeStats {
    int64_t tokenCount = 0;
    std::optional<std::string> detectedLanguage;
    int64_t processedChunks = 0;
  };

  static constexpr int64_t kEncoderProjWidth = 640;
  static constexpr int64_t kDefaultBatchedK = 8;
  static constexpr std::string_view logCategory = "NemotronMultilingualStreaming";

  explicit StreamingNemotronMultilingualAsrManager(
      std::optional<platform::ModelConfiguration> configuration = std::nullopt);
  ~StreamingNemotronMultilingualAsrManager();

  // ---- session ----
  // Runs between chunks with none of the manager's locks held: it may call any setter here
  // (language, prefix, vocabulary, reset), which takes effect from the next chunk.
  void setPartialCallback(StreamingTranscriptCallback callback);
  // The prompt of the code (the default prompt for none); seeds the forced prefix when it is on.
  void setLanguage(std::optional<std::string> languageCode);
  // Throws std::invalid_argument for an id outside 32 bits.
  void setPromptId(int64_t promptId);
  int32_t promptId() const;
  void setForcedPrefix(bool enabled);
  bool forcedPrefixEnabled() const;
  std::optional<std::string> detectedLanguage() const;
  bool appendTerminalPunctuation() const;
  void setAppendTerminalPunctuation(bool on);
  // Converts to 16 kHz mono and buffers; decodes nothing.
  void appendAudio(const PcmBuffer& buffer);
  std::size_t bufferedSampleCount() const;
  std::vector<TokenTiming> getTokenTimings() const;
  std::string getPartialTranscript();
  DecodeStats lastDecodeStats() const;
  // A fresh stream with the same models; never fails (state errors are logged).
  void reset();
  // reset(), then releases the front ends, encoder, bare networks, tokenizer and stream arrays.
  void cleanup();
  // Fresh caches, decoder state and encoder state; throws when an array cannot be made.
  void resetStates();
  // Feeds the language tag to the bare decoder once; passes the prediction's errors on.
  void applyForcedPrefixIfNeeded();
  static std::string tidyTerminalPunctuation(std::string_view text, std::optional<std::string_view> language);
  int32_t currentPromptIdValue() const;
  // Keeps the first language only.
  void recordDetectedLanguage(const std::string& language);

  // ---- streaming ----
  // Buffers the samples (16 kHz mono) and decodes every complete chunk; the running text goes to
  // the partial callback. A failing chunk stays buffered and is decoded again by the next call;
  // failing again, it is dropped.
  void process(std::span<const float> samples);
  void process(const PcmBuffer& buffer);
  // Decodes everything still buffered (the last chunk zero-padded) and returns the utterance's text.
  std::string finish();
  std::pair<std::string, std::vector<TokenTiming>> finishWithTokenTimings();
  // One chunk through gate, mel, encoder and decoder; `next` is the following complete chunk,
  // whose mel and encoder then run while this chunk decodes. Either all of the chunk is taken
  // over (tokens, caches, decoder state, frame base) or, on a failure, none of it. Both must hold
  // exactly config().chunkSamples() samples, else ASRError::processingFailed.
  void processChunk(std::span<const float> chunk, std::optional<std::span<const float>> next = std::nullopt);

  // ---- custom vocabulary ----
  // Steers decoding toward the terms from the next chunk on; an empty list turns biasing off.
  void setCustomVocabulary(std::vector<CustomVocabularyTerm> terms);
  bool hasVocabularyBias() const;
  // A bias is set and a logits step model (B1, or bare decoder and joint) is loaded.
  bool vocabularyBiasPrefersLogits() const;
  // SONALITH_BIAS_LOG: a line of token ids on standard error per pick the bias changes.
  static bool biasLogEnabled();

  // ---- stream helpers ----
  // Loudness gate: RMS threshold (SONALITH_VAD_RMS_THRESHOLD, 0 = off) and quiet chunks let
  // through before skipping (SONALITH_VAD_HANGOVER_CHUNKS, 2), read once per process.
  static float vadRmsThreshold();
  static int64_t vadHangoverChunks();
  // Blank-span rescue: loud windows are at least this RMS (SONALITH_RESCUE_RMS_THRESHOLD,
  // 0.0025); off when SONALITH_DISABLE_BLANK_RESCUE is set to anything but "0", "false", "no".
  static float rescueRmsThreshold();
  static bool blankRescueEnabled();
  static void resetTunablesForTesting();
  // Some letter, mark or digit of any script.
  static bool containsLexicalContent(std::string_view text);
  // [1, melFeatures, totalMelFrames]: the cache's frames first, the chunk's from preEncodeCache on.
  static platform::MultiArray prependMelCache(const std::optional<platform::MultiArray>& melCache,
                                              const platform::MultiArray& chunkMel, int64_t totalMelFrames,
                                              int64_t melFeatures, int64_t preEncodeCache);
  // The last min(T, preEncodeCache) frames of a chunk mel.
  static platform::MultiArray extractMelCache(const platform::MultiArray& chunkMel, int64_t melFeatures,
                                              int64_t preEncodeCache);
  // Frame t of "encoded" [1, D, T] as [1, D, 1], of "encoder_proj" [1, T, P] as [1, 1, P]; the
  // first time step of "decoder_out" [1, H, U] as [1, H, 1]. Float32 results, any source type.
  static platform::MultiArray extractEncoderStep(const platform::MultiArray& encoded, int64_t t);
  static platform::MultiArray extractEncoderProjStep(const platform::MultiArray& proj, int64_t t);
  static platform::MultiArray sliceDecoderOutput(const platform::MultiArray& decoderOut);
  // The token's text, or "<code>" for a language tag; none when it decodes to nothing.
  static std::optional<std::string> tokenizerPiece(int64_t id, const NemotronMultilingualTokenizer& tokenizer);

  // ---- what callers and tests may read ----
  NemotronMultilingualStreamingConfig config() const;
  platform::ModelConfiguration mlConfiguration() const;
  Statistics statistics() const;
  Models models() const;
  std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer() const;
  int64_t jointNoEncProjBatchedK() const;
  PredictionOptionsSet predictionOptions() const;
  StepBuffers stepBuffers() const;
  StreamState streamState() const;
  std::optional<std::filesystem::path> modelDirectory() const;
  bool hasMelExtractors() const;

  // ---- loading ----
  // Reads "metadata.json" and "tokenizer.json", finds or compiles each network (compiled
  // bundles are kept beside their packages), loads at most one fused step decoder (B2 over B3
  // over B1), prepares options and step buffers, resets the stream and warms up. The folder
  // replaces every network of an earlier load and the tokens decoded with it (buffered audio
  // stays); a failing load leaves the earlier one as it was.
  void loadModels(const std::filesystem::path& folder);
  // The check every road in makes before it takes a set over (loadModels, preloadShared,
  // loadFromShared): an encoder and a decode path (a fused step decoder, or both bare networks),
  // else ASRError::processingFailed naming `source`.
  static void requireDecodePath(const Models& models, std::string_view source);
  std::filesystem::path locateModelBundle(const std::filesystem::path& folder, std::string_view compiled,
                                          std::string_view uncompiled);
  // The configuration named by a SONALITH_*_CU variable ("CPU", "CPU_ONLY", "CPU_AND_GPU",
  // "ALL", "CPU_AND_NE", any case), else `base`.
  static platform::ModelConfiguration computeUnitOverride(std::string_view name,
                                                          const platform::ModelConfiguration& base,
                                                          const AppLogger& logger);
  // Backings for every fixed-shape multi-array output that is not fed back; none when no
  // output qualifies.
  static std::optional<platform::PredictionOptions> makePredictionOptions(const platform::Model* model);
  static bool isLoopbackOutputName(std::string_view name);
  // Off only when SONALITH_ENABLE_SMART_SPECULATIVE is "0", "false" or "no" (any case).
  static bool smartSpeculativeEnabled();

  // ---- variant download ----
  // "latin" for codes starting with en, es, fr, it, pt or de (any case), else "multilingual".
  static std::string languageDirectory(std::string_view languageCode);
  // "<family>/<chunkMs>ms".
  static std::string variantSubdirectory(std::string_view languageCode, int64_t chunkMs);
  // A "<blank>" piece under an id other than the model's blank id. Never throws.
  static bool tokenizerHasCorruptBlankEntry(const std::filesystem::path& tokenizerPath,
                                            const std::filesystem::path& metadataPath);
  struct VariantDownloadOptions {
    std::optional<std::filesystem::path> to;  // base folder; default the package's models root
    DownloadProgressHandler progressHandler;
    std::stop_token stop;
  };
  // The variant folder "<base>/nemotron-multilingual/<family>/<chunkMs>ms", fetched from the hub
  // (packages never) unless it is complete, with a cached tokenizer.json that carries a stray
  // "<blank>" fetched again.
  static std::filesystem::path downloadVariant(std::string_view languageCode, int64_t chunkMs,
                                               const VariantDownloadOptions& options = {});

  // ---- shared models ----
  static SharedNemotronMultilingualModels preloadShared(const std::filesystem::path& directory,
                                                        std::optional<platform::ModelConfiguration> configuration);
  static SharedNemotronMultilingualModels downloadAndPreloadShared(
      std::string_view languageCode, int64_t chunkMs, std::optional<platform::ModelConfiguration> configuration,
      const VariantDownloadOptions& options = {});
  // Takes the shared networks, tokenizer and configuration over and makes this recognizer's own
  // stream state, front ends, options and buffers. Loads, compiles and warms up nothing.
  void loadFromShared(const SharedNemotronMultilingualModels& shared);

 private:
  // ---- blank-span rescue: loud spans that decoded to nothing are decoded again from fresh
  // states and their tokens put in at their place. With operationMutex_ held.
  bool rescueActive() const;
  void updateRescueSpans(std::span<const float> chunk, int64_t chunkStartFrame);
  void closeSpanAndMaybeRescue();
  void rescueDecode(const std::vector<float>& span, int64_t spanStartFrame, int64_t spanEndFrame);
  void resetStatesForRescue();
  // Fresh caches, encoder state and decoder state; leaves the rescue bookkeeping alone.
  void freshStreamArraysLocked();

  struct RescueState {
    int64_t frameCursor = 0;
    bool spanOpen = false;
    int64_t spanStartFrame = 0, spanLastSpeechFrame = 0, spanSpeechWindows = 0, spanPreRollFrames = 0,
            silentWindowRun = 0;
    std::vector<float> spanAudio;
    bool spanOverflowed = false;
    std::vector<float> preRollTail;
    bool inBlankRescue = false;
  };
  // The next chunk's encoder outputs and the caches after it, computed beside the chunk before;
  // the stream's own caches stay those after the chunk before. Used only while the prompt and
  // the encoder it was computed with are still the current ones: a callback between the two
  // chunks may have changed them, and the next chunk is then encoded afresh.
  struct Prefetch {
    std::optional<platform::MultiArray> encoded, encoderProj, cacheChannel, cacheTime, cacheLen, melCache;
    std::shared_ptr<const platform::Model> encoder;
    int32_t promptId = 0;
  };
  struct ChunkWork;
  struct DecodeContext;
  struct StepResult;

  // Between two chunks the queued partial texts go out with `operation` released.
  void processLocked(std::span<const float> samples, std::unique_lock<std::mutex>& operation);
  void rebuildVocabularyBiasLocked();
  void loadLogitsStepDecoderForVocabulary();
  bool vocabularyBiasPrefersLogitsLocked() const;
  // Token ids and logits only: the pieces would put what the user said on standard error.
  static void logBiasFlip(int64_t from, float fromLogit, int64_t to, float toLogit);
  void processChunkLocked(std::span<const float> chunk, std::optional<std::span<const float>> next);
  // Frame t of [1, D, T] (`timeLast`) or of [1, T, P] into `out` as floats, through the strides;
  // the first time step of "decoder_out" is frame 0 of the first form.
  static void copyFrame(const platform::MultiArray& source, int64_t t, bool timeLast, float* out);
  std::string finishLocked(std::unique_lock<std::mutex>& operation);
  void requireDecodable(bool needTokenizer) const;
  // Decodes frames [0, T) of the chunk into `work`; touches no field but the step buffers.
  void decodeFrames(const DecodeContext& context, ChunkWork& work);
  // The same result, scoring windows of K frames at once and skipping all-blank ones.
  void decodeSpeculative(const DecodeContext& context, ChunkWork& work);
  // One step of the first loaded step model (B3+B1, B2, B1, bare) with the last token and state.
  StepResult decodeStep(const DecodeContext& context, ChunkWork& work, bool reuseTokenBuffers,
                        const platform::MultiArray& encoderStep, const std::optional<platform::MultiArray>& projStep,
                        bool drain);
  platform::MultiArray encoderStepFor(const DecodeContext& context, int64_t t);
  std::optional<platform::MultiArray> projStepFor(const DecodeContext& context, int64_t t);
  // The highest score's token (the first on ties), unless a vocabulary candidate outscores it.
  int64_t selectToken(const DecodeContext& context, ChunkWork& work, const platform::MultiArray& logits);
  int64_t selectToken(const DecodeContext& context, ChunkWork& work, std::span<const float> scores);
  void emitToken(const DecodeContext& context, ChunkWork& work, int64_t token, int64_t frame,
                 platform::MultiArray h, platform::MultiArray c);

  static std::shared_ptr<const platform::Model> loadShared(const std::filesystem::path& directory,
                                                           std::string_view compiledName, std::string_view packageName,
                                                           const platform::ModelConfiguration& configuration);
  // With operationMutex_ held.
  void resetLocked();
  void resetStatesLocked();
  // After a load stored its networks: no tokens, fresh stream arrays, options and bias on them.
  void takeOverLoadedLocked();
  void applyForcedPrefixLocked();
  void seedLoggingErrors();
  void prepareInputsLocked();
  void warmupModels();
  static std::optional<int64_t> batchedJointWidth(const platform::Model& jointBatched);

  AppLogger logger_{std::string(logCategory)};
  AudioConverter audioConverter_;

  // The partial texts of a decoding call, handed out between chunks with operationMutex_ released.
  DeferredCalls partials_;
  std::mutex operationMutex_;  // one changing operation at a time
  mutable std::mutex mutex_;   // guards everything below; never held while a model runs
  platform::ModelConfiguration mlConfiguration_;
  NemotronMultilingualStreamingConfig config_;
  std::shared_ptr<const NemotronMelExtractor> melExtractor_, prefetchMelExtractor_;
  Models models_;
  int64_t jointNoEncProjBatchedK_ = kDefaultBatchedK;
  std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer_;
  std::optional<std::filesystem::path> modelDirectory_;
  PredictionOptionsSet options_;
  StepBuffers buffers_;
  StreamState stream_;
  Prefetch prefetch_;
  RescueState rescue_;
  Statistics stats_;
  int64_t vadConsecutiveLowChunks_ = 0;

  bool appendTerminalPunctuation_ = false;
  std::vector<float> audioBuffer_;
  int64_t audioBufferOffset_ = 0;
  std::vector<float> chunkScratch_, nextScratch_;  // the chunk being decoded; with operationMutex_ held
  // The inputs of the decode steps, kept from step to step (with operationMutex_ held): each step
  // overwrites their entries rather than building a dictionary anew.
  struct StepInputs {
    platform::DictionaryFeatureProvider step, joint, batched;
  };
  StepInputs stepInputs_;
  // The thread of the next chunk's mel and encoder, made at the first look-ahead; with
  // operationMutex_ held.
  std::unique_ptr<NemotronLookAheadWorker> lookAhead_;
  bool retryingFailedChunk_ = false;  // the chunk at the offset failed once
  std::vector<int64_t> accumulatedTokenIds_;
  std::vector<TokenTiming> accumulatedTokenTimings_;
  int64_t absoluteFrameBase_ = 0;
  std::vector<TokenTiming> lastFinishTokenTimings_;
  std::optional<std::string> firstDetectedLanguage_;
  int32_t currentPromptId_ = 101;
  std::optional<std::string> currentLanguageCode_;
  bool useForcedPrefix_ = false;
  StreamingTranscriptCallback partialCallback_;
  int64_t processedChunks_ = 0;
  int64_t lastFinishTokenCount_ = 0;
  std::vector<CustomVocabularyTerm> vocabularyTerms_;
  std::optional<NemotronVocabularyBias> vocabularyBias_;
  std::optional<std::string> lastFinishDetectedLanguage_;
  int64_t lastFinishProcessedChunks_ = 0;
};

}  // namespace sonalith
