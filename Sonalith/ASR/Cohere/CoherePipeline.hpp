#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/NeuralRuntime/ModelConfiguration.hpp"
#include "Platform/NeuralRuntime/MultiArray.hpp"
#include "Sonalith/ASR/Cohere/CohereAsrConfig.hpp"
#include "Sonalith/ASR/Cohere/CohereMelSpectrogram.hpp"

namespace platform {
class Model;
}

namespace sonalith {

// The Cohere encoder-decoder recognizer: one encoder pass over up to 35 s of mel features, then
// greedy decoding from a ten-token language prompt through a decoder whose attention caches the
// pipeline keeps and hands back at every step. Longer audio runs in 35 s windows every 30 s whose
// token streams are joined. Models come from folders the caller names; nothing is downloaded.
// Safe to call from any thread; one transcription runs at a time (as on the siblings), each with
// its own caches, masks and histories, so nothing carries over from one call to the next.
class CoherePipeline {
 public:
  enum class DecoderVariant { v2, v1 };
  static std::string_view compiledFileName(DecoderVariant variant);
  static bool usesStaticSelfMask(DecoderVariant variant);
  static std::string_view caseName(DecoderVariant variant);  // "v2", "v1"

  struct LoadedModels {
    std::shared_ptr<platform::Model> encoder;
    std::shared_ptr<platform::Model> decoder;
    std::map<int64_t, std::string> vocabulary;
    DecoderVariant decoderVariant = DecoderVariant::v2;
  };

  struct TranscriptionResult {
    std::string text;
    std::vector<int64_t> tokenIds;  // emitted tokens, without the prompt
    double encoderSeconds = 0;
    double decoderSeconds = 0;
    double totalSeconds = 0;
  };

  explicit CoherePipeline(CohereMelSpectrogram mel);

  const CohereMelSpectrogram& melExtractor() const { return mel_; }

  // Throws CohereAsrError modelNotFound (no decoder file, bad "vocab.json"), decodingFailed (a
  // decoder without "k_cache_0"); model and file errors pass through.
  static LoadedModels loadModels(const std::filesystem::path& encoderDir, const std::filesystem::path& decoderDir,
                                 const std::filesystem::path& vocabDir, DecoderVariant decoderVariant,
                                 platform::ComputeUnits computeUnits, std::stop_token stop = {});

  // One pass over up to 35 s; longer audio goes the long road, so nothing is dropped. The stop
  // token is checked between decoder steps (CancellationError). A repetition penalty that is not a
  // finite number above 0 throws std::invalid_argument before any model runs (both roads), and
  // models without their encoder or decoder throw CohereAsrError::modelNotFound.
  TranscriptionResult transcribe(std::span<const float> audio, const LoadedModels& models,
                                 CohereAsrConfig::Language language, int maxNewTokens, float repetitionPenalty,
                                 int noRepeatNgram, std::stop_token stop = {}) const;
  // Any length: 35 s windows every 30 s, each decoded afresh, token streams merged. A window
  // whose generation reaches maxNewTokens is decoded again in shorter windows, so speech denser
  // than the cap allows loses nothing.
  TranscriptionResult transcribeLong(std::span<const float> audio, const LoadedModels& models,
                                     CohereAsrConfig::Language language, int maxNewTokens, float repetitionPenalty,
                                     int noRepeatNgram, std::stop_token stop = {}) const;

  static int64_t encoderValidFrames(int64_t featureLength, int64_t encoderSeqLen, int64_t melFrames,
                                    int64_t encoderFrames);
  static void zeroFill(platform::MultiArray& array);
  static platform::MultiArray buildCrossAttentionMask(int64_t encoderSeqLen, int64_t encoderValid,
                                                      platform::MultiArrayDataType dtype);
  static platform::MultiArray buildSelfAttentionMask(int64_t step, bool useStatic, platform::MultiArrayDataType dtype);
  static std::vector<float> copyLogitsFloat32(const platform::MultiArray& logits);
  static void applyRepetitionPenalty(std::span<float> scores, std::span<const int64_t> history, float penalty);
  static void applyNoRepeatNgram(std::span<float> scores, std::span<const int64_t> history, int n);
  static std::optional<uint8_t> parseByteFallback(std::string_view piece);
  static std::string convertTokensToText(std::span<const int64_t> tokens, const std::map<int64_t, std::string>& vocabulary);
  static std::map<int64_t, std::string> loadVocabulary(const std::filesystem::path& vocabDir);

  // The decoder's step limit: min(prompt + maxNewTokens, maxSeqLen).
  static int64_t stepLimit(int maxNewTokens);

 private:
  struct Encoded {
    platform::MultiArray hidden;
    int64_t encoderValidFrames = 0;
  };
  struct Window {
    std::vector<int64_t> tokens;
    double encoderSeconds = 0;
    double decoderSeconds = 0;
    bool capped = false;  // the token cap, not the end of speech, ended a generation
  };
  TranscriptionResult transcribeWindows(std::span<const float> audio, const LoadedModels& models,
                                        CohereAsrConfig::Language language, int maxNewTokens,
                                        float repetitionPenalty, int noRepeatNgram, std::stop_token stop) const;
  Window transcribeWindow(std::span<const float> audio, const LoadedModels& models, CohereAsrConfig::Language language,
                          int maxNewTokens, float repetitionPenalty, int noRepeatNgram, std::stop_token stop) const;
  // One window of the long road; when its generation reaches the cap, its halves again.
  Window transcribeStretch(std::span<const float> audio, const LoadedModels& models,
                           CohereAsrConfig::Language language, int maxNewTokens, float repetitionPenalty,
                           int noRepeatNgram, std::stop_token stop) const;
  static void requireModels(const LoadedModels& models);
  static Encoded runEncoder(const std::vector<std::vector<float>>& paddedMel, int64_t featureLength,
                            const platform::Model& encoder);
  static std::vector<int64_t> decodeCacheExternal(const Encoded& encoded, CohereAsrConfig::Language language,
                                                  int maxNewTokens, float repetitionPenalty, int noRepeatNgram,
                                                  const platform::Model& decoder, bool useStaticSelfMask,
                                                  const std::stop_token& stop, bool& capped);

  CohereMelSpectrogram mel_;
  mutable std::mutex mutex_;  // one transcription at a time
};

}  // namespace sonalith
