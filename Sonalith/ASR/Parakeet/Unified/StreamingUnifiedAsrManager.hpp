#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Sonalith/ASR/Parakeet/ASRTypes.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyBoostingSession.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/StreamingAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "Sonalith/ASR/Parakeet/Unified/UnifiedConfig.hpp"
#include "Sonalith/ASR/Parakeet/Unified/UnifiedMelExtractor.hpp"
#include "Sonalith/ASR/Parakeet/Unified/UnifiedRnntDecoder.hpp"
#include "Sonalith/ASR/Parakeet/Unified/UnifiedStreamingWindower.hpp"
#include "Base/AppLogger.hpp"
#include "Sonalith/Shared/AudioConverter.hpp"
#include "Base/DeferredCalls.hpp"
#include "Sonalith/Download/DownloadTypes.hpp"

namespace sonalith {

// The live recognizer over the unified model: fixed-length windows of left context, chunk and
// right context; each window's new frames (up to its right context) are decoded once, the
// prediction state carrying across windows. With a vocabulary session the transcript is
// rescored segment by segment (about 15 s each, ending before a word that may still grow).
//
// An actor: every operation may be called from any thread; decoding operations run one at a
// time, appendAudio may run beside them. A window commits its effects (windower positions,
// decoder state, tokens, text) only when it succeeded, so a failed window is run again by the
// next call. The partial callback runs between windows with none of the manager's locks held, so
// it may call any setter, reset included.
class StreamingUnifiedAsrManager final : public StreamingAsrManager {
 public:
  StreamingUnifiedAsrManager(std::optional<platform::ModelConfiguration> configuration, UnifiedConfig config,
                             UnifiedEncoderPrecision encoderPrecision = UnifiedEncoderPrecision::int8);
  ~StreamingUnifiedAsrManager() override;

  // The streaming encoder of the precision and context, decoder, joint decision, "vocab.json".
  void loadModels(const std::filesystem::path& folder);
  struct DownloadOptions {
    std::optional<std::filesystem::path> to;  // models root; default the package's models folder
    std::optional<platform::ModelConfiguration> configuration;
    DownloadProgressHandler progressHandler;
    std::stop_token stop;
  };
  void loadModels(const DownloadOptions& options);
  // Boosting applies to audio appended from now on; text recognised so far is settled as it is.
  void configureVocabularyBoosting(CustomVocabularyContext vocabulary, const CtcModels& ctcModels,
                                   std::optional<VocabularyRescorer::Config> config = std::nullopt);

  std::vector<TokenTiming> consumeTokenTimings();
  std::vector<WordTiming> consumeWordTimings();
  const UnifiedConfig& config() const { return config_; }
  UnifiedEncoderPrecision encoderPrecision() const { return encoderPrecision_; }
  platform::ModelConfiguration mlConfiguration() const;
  int64_t processedChunks() const;
  std::vector<int64_t> accumulatedTokenIds() const;

  // Pure pieces of the rescoring: where a segment may end (before the last word start, at
  // index ≥ 1; everything when forced), and a segment's timings from its start on, shifted.
  static std::optional<std::size_t> vocabSegmentCut(const std::vector<TokenTiming>& timings, bool force);
  static std::vector<TokenTiming> segmentLocalTimings(const std::vector<TokenTiming>& timings,
                                                      double segmentStartSeconds);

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
  // With decodeMutex_ held; between two windows the queued callbacks run with it released.
  void runWindows(bool isFinal, std::unique_lock<std::mutex>& decoding);
  bool processWindow();
  void maybeRescoreSegment(bool force);
  void trimSamples();
  // Moves incoming_ behind samples_; with mutex_ held and no window read in place.
  void takeIncoming();
  void dropVocabAudio(int64_t count);
  std::string currentTranscript() const;  // with mutex_ held

  AppLogger logger_{"UnifiedStreaming"};
  AudioConverter audioConverter_;
  const UnifiedConfig config_;
  const UnifiedEncoderPrecision encoderPrecision_;

  DeferredCalls callbacks_;  // queued under the locks, run between chunks without them
  std::mutex decodeMutex_;
  UnifiedMelExtractor::Reuse melReuse_;  // the last window's mel rows, with decodeMutex_ held
  mutable std::mutex mutex_;  // guards everything below
  platform::ModelConfiguration mlConfiguration_;
  std::shared_ptr<const Models> models_;
  std::unique_ptr<UnifiedRnntDecoder> rnntDecoder_;
  // While the decoding thread reads a window of samples_ in place (without mutex_), new audio
  // waits in incoming_ and samples_ changes only with decodeMutex_ held.
  std::vector<float> samples_;
  std::vector<float> incoming_;
  bool readingInPlace_ = false;
  int64_t samplesGlobalStart_ = 0;
  std::vector<float> window_;  // a window reaching past the audio, zero-filled; under decodeMutex_
  UnifiedStreamingWindower windower_;
  std::vector<int64_t> accumulatedTokenIds_;
  std::string transcriptCache_;
  std::vector<TokenTiming> pendingTokenTimings_;
  StreamingTranscriptCallback partialCallback_;
  int64_t processedChunks_ = 0;
  std::shared_ptr<const VocabularyBoostingSession> vocabularyBoosting_;
  std::string rescoredTranscript_;
  std::vector<TokenTiming> vocabTimings_;
  std::vector<float> vocabAudio_;
  int64_t vocabAudioGlobalStart_ = 0;
  double vocabSegmentSeconds_ = 15.0;
  double vocabPreRollSeconds_ = 1.0;
};

}  // namespace sonalith
