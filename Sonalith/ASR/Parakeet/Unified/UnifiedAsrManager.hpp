#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Sonalith/ASR/Parakeet/ASRTypes.hpp"
#include "Sonalith/ASR/Parakeet/ChunkProcessor.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyBoostingSession.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/StreamingAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "Sonalith/ASR/Parakeet/Unified/UnifiedConfig.hpp"
#include "Sonalith/ASR/Parakeet/Unified/UnifiedMelExtractor.hpp"
#include "Sonalith/ASR/Parakeet/Unified/UnifiedRnntDecoder.hpp"
#include "Base/AppLogger.hpp"
#include "Sonalith/Shared/AudioConverter.hpp"
#include "Sonalith/Download/DownloadTypes.hpp"

namespace sonalith {

// Where the overlapping windows of a whole recording start: windows of whole frames just under
// 15 s, overlapping by 2 s (at most half a window).
struct UnifiedBatchLayout {
  UnifiedConfig config;

  int64_t windowSamples() const;
  int64_t overlapSamples() const;
  int64_t strideSamples() const { return windowSamples() - overlapSamples(); }
  // A start is kept only while its window reaches audio the previous one did not cover.
  std::vector<int64_t> chunkStarts(int64_t totalSamples) const;
};

// The whole-recording mode of the unified model: each window decoded from a fresh decoder
// state, the windows' tokens merged at their seams. Through the streaming interface appended
// audio is only buffered and transcribed by finish().
//
// An actor: operations may be called from any thread and run one at a time (appendAudio and
// the getters beside them).
class UnifiedAsrManager final : public StreamingAsrManager {
 public:
  struct TranscriptionWithTimings {
    std::string text;
    std::vector<TokenTiming> tokenTimings;
  };

  explicit UnifiedAsrManager(std::optional<platform::ModelConfiguration> configuration = std::nullopt,
                             UnifiedConfig config = UnifiedConfig::standard(70, 13, 13),
                             UnifiedEncoderPrecision encoderPrecision = UnifiedEncoderPrecision::int8);
  ~UnifiedAsrManager() override;

  void loadModels(const std::filesystem::path& folder);
  struct DownloadOptions {
    std::optional<std::filesystem::path> to;
    std::optional<platform::ModelConfiguration> configuration;
    DownloadProgressHandler progressHandler;
    std::stop_token stop;
  };
  void loadModels(const DownloadOptions& options);
  void configureVocabularyBoosting(CustomVocabularyContext vocabulary, const CtcModels& ctcModels,
                                   std::optional<VocabularyRescorer::Config> config = std::nullopt);

  // 16 kHz mono samples.
  std::string transcribe(std::span<const float> samples);
  std::string transcribe(const PcmBuffer& buffer);
  // The text (rescored when a session is configured) and the timings of the merged tokens.
  TranscriptionWithTimings transcribeWithTimings(std::span<const float> samples);

  // Each known token at frame × secondsPerFrame for one frame, cut at the next token's start
  // (never below its own); the last end clipped to `clipDuration` (never below its start).
  static std::vector<TokenTiming> tokenTimings(const ChunkTokens& tokens, double secondsPerFrame,
                                               const std::map<int64_t, std::string>& vocabulary,
                                               std::optional<double> clipDuration);

  const UnifiedConfig& config() const { return config_; }
  const UnifiedBatchLayout& layout() const { return layout_; }
  platform::ModelConfiguration mlConfiguration() const;
  std::size_t bufferedSampleCount() const;

  // StreamingAsrManager
  std::string displayName() const override;
  void loadModels() override;
  void appendAudio(const PcmBuffer& buffer) override;
  void processBufferedAudio() override;
  std::string finish() override;
  void reset() override;
  void cleanup() override;
  void setPartialTranscriptCallback(StreamingTranscriptCallback callback) override;
  std::string getPartialTranscript() const override;

 private:
  struct Models;
  std::shared_ptr<const Models> loadedModels() const;
  ChunkTokens decodedTokens(std::span<const float> samples, const Models& models);
  ChunkTokens transcribeWindow(std::span<const float> samples, int64_t chunkStart, int64_t chunkEnd,
                               const Models& models);
  std::string rescoreIfConfigured(const std::string& text, const ChunkTokens& merged, std::span<const float> samples,
                                  const Models& models) const;

  AppLogger logger_{"UnifiedOffline"};
  AudioConverter audioConverter_;
  const UnifiedConfig config_;
  const UnifiedEncoderPrecision encoderPrecision_;
  const UnifiedBatchLayout layout_;

  std::mutex decodeMutex_;
  mutable std::mutex mutex_;  // guards everything below
  platform::ModelConfiguration mlConfiguration_;
  std::shared_ptr<const Models> models_;
  std::unique_ptr<UnifiedRnntDecoder> rnntDecoder_;
  std::vector<float> bufferedSamples_;
  std::string lastTranscript_;
  StreamingTranscriptCallback partialCallback_;
  std::shared_ptr<const VocabularyBoostingSession> vocabularyBoosting_;
};

}  // namespace sonalith
