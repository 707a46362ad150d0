#pragma once

#include <optional>
#include <stop_token>
#include <unordered_set>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Platform/NeuralRuntime/MultiArray.hpp"
#include "Sonalith/ASR/Parakeet/TDT/Decoder/ASRConfig.hpp"
#include "Sonalith/ASR/Parakeet/TDT/Decoder/TdtHypothesis.hpp"
#include "Sonalith/ASR/Parakeet/TDT/Decoder/TdtModelInference.hpp"
#include "Sonalith/ASR/Parakeet/TDT/Decoder/Vocabulary.hpp"
#include "Base/AppLogger.hpp"
#include "Sonalith/Shared/Language.hpp"

namespace sonalith {

// Greedy token-and-duration transducer search over one window of encoder frames.
class TdtDecoderV3 {
 public:
  struct DecodeOptions {
    int contextFrameAdjustment = 0;
    bool isLastChunk = false;
    int globalFrameOffset = 0;
    std::optional<Language> language;
    const Vocabulary* vocabulary = nullptr;                    // for the language aids
    const std::unordered_set<int>* punctuationTokenIds = nullptr;  // nullptr: the default set
    std::optional<int> emitTokensAfterGlobalFrame;
    std::optional<int> initialTimeIndexOverride;
  };

  TdtDecoderV3(AppLogger logger, ASRConfig config, TdtModelInference modelInference = {});

  // Decodes frames below min(actualAudioFrames, encoderSequenceLength) and updates
  // `decoderState` in place. Throws CancellationError when `stop` is requested,
  // ASRError::processingFailed for model outputs it cannot read, and runtime errors.
  TdtHypothesis decodeWithTimings(const platform::MultiArray& encoderOutput, int encoderSequenceLength,
                                  int actualAudioFrames, const platform::Model& decoderModel,
                                  const platform::Model& jointModel, TdtDecoderState& decoderState,
                                  const DecodeOptions& options, std::stop_token stop = {});

  // English tokens of the v3 vocabulary that a French decode replaces.
  static const std::unordered_set<int>& englishBlocklistIds();

  // Replaces a blocked label by the best top-K candidate that is not blank, not blocked, in
  // the vocabulary and Latin (or empty); keeps it when there is none.
  static void applyEnglishBlocklist(int& label, float& score, const std::vector<int>& topKIds,
                                    const std::vector<float>& topKLogits, const Vocabulary& vocabulary, int blankId);

  const ASRConfig& config() const { return config_; }
  const AppLogger& logger() const { return logger_; }

 private:
  static void tokenLanguageFilter(int& label, float& score, const std::optional<std::vector<int>>& topKIds,
                                  const std::optional<std::vector<float>>& topKLogits,
                                  const std::optional<Language>& language, const Vocabulary* vocabulary, int blankId);

  AppLogger logger_;
  ASRConfig config_;
  TdtModelInference modelInference_;
};

// Decoder of the models whose blank identifier is 1024 (v2, tdtCtc110m): the v3 decoder
// over a configuration with that blank, without language aids.
class TdtDecoderV2 {
 public:
  explicit TdtDecoderV2(const ASRConfig& config);
  const ASRConfig& config() const { return config_; }

  TdtHypothesis decodeWithTimings(const platform::MultiArray& encoderOutput, int encoderSequenceLength,
                                  int actualAudioFrames, const platform::Model& decoderModel,
                                  const platform::Model& jointModel, TdtDecoderState& decoderState,
                                  TdtDecoderV3::DecodeOptions options, std::stop_token stop = {}) const;

 private:
  ASRConfig config_;
};

}  // namespace sonalith
