#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <unordered_set>
#include <vector>

#include "Platform/NeuralRuntime/FeatureValue.hpp"
#include "Platform/NeuralRuntime/Model.hpp"
#include "Sonalith/ASR/Parakeet/ASRTypes.hpp"
#include "Sonalith/ASR/Parakeet/AsrModels.hpp"
#include "Sonalith/ASR/Parakeet/TDT/Decoder/TdtDecoderV3.hpp"
#include "Sonalith/ASR/Parakeet/TokenProcessing.hpp"
#include "Base/AppLogger.hpp"
#include "Sonalith/Shared/AudioConverter.hpp"
#include "Sonalith/Shared/AudioSampleSource.hpp"
#include "Base/PcmBuffer.hpp"
#include "Sonalith/Shared/ProgressEmitter.hpp"
#include "Sonalith/Shared/Language.hpp"

namespace sonalith {

// The batch recognizer. Its state is guarded by a private mutex that is never held while a
// model runs, so several transcriptions with their own decoder states may run at once.
class AsrManager {
 public:
  // How the lengths told to the models are chosen in one pass.
  struct InferenceLengthPolicy {
    int rawValue = 0;
    static constexpr int encoderFull = 1;
    static constexpr int preprocessorFull = 2;
    static constexpr int trimmedTail = 4;
    bool contains(int member) const { return (rawValue & member) != 0; }
    // Members joined by "+" in declaration order; "actual" for none.
    std::string description() const;
    bool operator==(const InferenceLengthPolicy&) const = default;
  };
  static const std::vector<InferenceLengthPolicy>& emptyDecodeRecoveryPolicies();

  struct InferenceOptions {
    std::optional<int64_t> originalLength;
    std::optional<int> actualAudioFrames;
    int contextFrameAdjustment = 0;
    bool isLastChunk = false;
    int globalFrameOffset = 0;
    std::optional<Language> language;
    std::optional<int> emitTokensAfterGlobalFrame;
    std::optional<int> initialTimeIndexOverride;
  };

  struct InferenceResult {
    TdtHypothesis hypothesis;
    int64_t encoderSequenceLength = 0;
  };

  // One window of a continuing stream: its new tokens with window-local frames, and how many
  // trailing tokens of the caller's earlier output this window replaces.
  struct ChunkTranscription {
    std::vector<int> tokens;
    std::vector<int> timestamps;
    std::vector<float> confidences;
    int64_t encoderSequenceLength = 0;
    int64_t droppedPreviousTokens = 0;
  };

  struct FrameAlignedAudio {
    std::vector<float> samples;
    int64_t frameAlignedLength = 0;
  };

  explicit AsrManager(ASRConfig config = ASRConfig::defaultConfig(), std::optional<AsrModels> models = std::nullopt);

  // Adopts a loaded model set, replacing the one held.
  void loadModels(const AsrModels& models);
  bool isAvailable() const;
  int decoderLayerCount() const;

  const ASRConfig& config() const { return config_; }
  const AppLogger& logger() const { return logger_; }
  std::optional<AsrModels> asrModels() const;
  std::shared_ptr<const Vocabulary> vocabulary() const;
  std::unordered_set<int> punctuationTokenIds() const;

  // Fractions of long transcriptions (more than one window), then the end or their error.
  std::shared_ptr<ProgressStream> transcriptionProgressStream();

  // 16 kHz mono samples from a fresh decoder state: one whole recording.
  ASRResult transcribe(std::span<const float> samples, std::optional<Language> language = std::nullopt,
                       std::stop_token stop = {});
  // 16 kHz mono samples. Updates `decoderState` in place for one window.
  ASRResult transcribe(std::span<const float> samples, TdtDecoderState& decoderState,
                       std::optional<Language> language = std::nullopt, std::stop_token stop = {});
  // A buffer in any format, converted first.
  ASRResult transcribe(const PcmBuffer& buffer, TdtDecoderState& decoderState,
                       std::optional<Language> language = std::nullopt, std::stop_token stop = {});
  // An audio file: read and converted whole, or, above the streaming threshold, converted into
  // a memory-mapped temporary file and decoded in chunks.
  ASRResult transcribe(const std::filesystem::path& file, TdtDecoderState& decoderState,
                       std::optional<Language> language = std::nullopt, std::stop_token stop = {});
  ASRResult transcribeDiskBacked(const std::filesystem::path& file, TdtDecoderState& decoderState,
                                 std::optional<Language> language = std::nullopt, std::stop_token stop = {});

  ASRResult transcribeWithState(std::span<const float> samples, TdtDecoderState& decoderState,
                                std::optional<Language> language, std::stop_token stop = {});

  // Decodes one window (at most one model window) after `previousTokens`, whose frames are
  // global. With earlier frames the window is decoded afresh from the last earlier word.
  ChunkTranscription transcribeChunk(std::span<const float> samples, TdtDecoderState& decoderState,
                                     const std::vector<int>& previousTokens,
                                     const std::optional<std::vector<int>>& previousTokenTimestamps,
                                     int64_t globalFrameOffset, bool isLastChunk,
                                     std::optional<Language> language = std::nullopt, std::stop_token stop = {});

  // One window through preprocessor, encoder and decoder, with the empty-decode recovery.
  InferenceResult executeMLInferenceWithTimings(std::span<const float> audio, TdtDecoderState& decoderState,
                                                const InferenceOptions& options, std::stop_token stop = {});

  static bool shouldRecoverEmptyDecode(std::span<const float> samples, int64_t actualLength);
  static bool recoveryIsCredible(const TdtHypothesis& hypothesis);
  FrameAlignedAudio frameAlignedAudio(std::span<const float> samples, bool allowAlignment) const;

  platform::DictionaryFeatureProvider preparePreprocessorInput(std::span<const float> samples,
                                                               std::optional<int64_t> actualLength) const;
  // Reads the encoder's declared inputs from the preprocessor output, else from its input.
  static platform::DictionaryFeatureProvider prepareEncoderInput(const platform::Model& encoder,
                                                                 const platform::FeatureProvider& preprocessorOutput,
                                                                 const platform::FeatureProvider& originalInput);
  // The preprocessor output with "mel_length" set to every frame of "mel".
  static platform::DictionaryFeatureProvider declaringFullMelLength(const platform::FeatureProvider& input);

  std::string convertTokensToText(const std::vector<int>& tokenIds) const;
  float calculateConfidence(int64_t tokenCount, bool isEmpty, const std::vector<float>& tokenConfidences) const;
  std::vector<TokenTiming> createTokenTimings(const std::vector<int>& tokenIds, const std::vector<int>& timestamps,
                                              const std::vector<float>& confidences,
                                              const std::vector<int>& tokenDurations) const;
  DedupResult removeDuplicateTokenSequence(const std::vector<int>& previous, const std::vector<int>& current,
                                           int64_t maxOverlap,
                                           const std::optional<std::vector<int>>& previousTimestamps = std::nullopt,
                                           const std::optional<std::vector<int>>& currentTimestamps = std::nullopt,
                                           int64_t frameTolerance = 0,
                                           const std::optional<std::unordered_set<int>>& punctuationTokens =
                                               std::nullopt) const;

  void reset();
  void cleanup();

  // The shortest recording transcribe accepts, in samples.
  int64_t minimumSampleCount() const;

 private:
  struct Loaded {
    std::optional<AsrModels> models;
    std::shared_ptr<const Vocabulary> vocabulary;
    std::shared_ptr<const std::unordered_set<int>> punctuation;
  };
  Loaded loaded() const;
  static bool isAvailable(const std::optional<AsrModels>& models);
  InferenceResult runInference(const Loaded& loaded, std::span<const float> audio, InferenceLengthPolicy policy,
                               TdtDecoderState& decoderState, const InferenceOptions& options, std::stop_token stop);
  void adopt(const AsrModels& models);
  // transcribeWithState for samples already found finite: a long recording is scanned once.
  ASRResult transcribeFinite(std::span<const float> samples, TdtDecoderState& decoderState,
                             std::optional<Language> language, std::stop_token stop);
  // The chunked road for recordings longer than one window.
  ASRResult processChunked(const AudioSampleSource& source, int64_t totalSamples, std::optional<Language> language,
                           std::stop_token stop);

  AppLogger logger_;
  ASRConfig config_;
  AudioConverter audioConverter_;
  platform::PredictionOptions predictionOptions_;
  ProgressEmitter progressEmitter_;

  mutable std::mutex mutex_;
  std::optional<AsrModels> asrModels_;
  std::shared_ptr<const Vocabulary> vocabulary_;
  std::shared_ptr<const std::unordered_set<int>> punctuationTokenIds_;
};

// Recordings shorter than the recognizer's minimum, padded with silence up to it; longer ones
// unchanged. The dictation road accepts 0.2 s recordings while the recognizer needs 0.3 s.
std::vector<float> paddedToRecognizerMinimum(std::span<const float> samples, int64_t sampleRate = 16000);

}  // namespace sonalith
