#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "Sonalith/ASR/Parakeet/AsrManager.hpp"
#include "Sonalith/ASR/Parakeet/AsrModels.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyBoostingSession.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrConfig.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrError.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/SlidingWindowTranscriptionUpdate.hpp"
#include "Base/AppLogger.hpp"
#include "Sonalith/Shared/AudioConverter.hpp"
#include "Sonalith/Shared/AudioSampleSource.hpp"
#include "Base/Channel.hpp"
#include "Sonalith/Download/DownloadTypes.hpp"
#include "Base/PcmBuffer.hpp"

namespace sonalith {

// The batch Parakeet recognizer as a live one. Audio buffers go into a queue that one
// recognition thread drains: converted to 16 kHz mono, cut into overlapping windows (left
// context, centre chunk, right context) and transcribed window by window with
// AsrManager::transcribeChunk, the decoder state and the tokens so far carried across. Each
// window publishes one update; its text joins the volatile transcript, which becomes confirmed
// once a later window passes the confirmation test. finish() transcribes the tail.
//
// An actor: every operation may be called from any thread. The state lock is never held while
// a model runs, so the transcripts and reset() stay reachable during a window; a window whose
// run overlapped a reset() is discarded. One manager serves one streaming run.
class SlidingWindowAsrManager {
 public:
  // Audio that may wait in the input queue; a buffer past it is refused.
  static constexpr double maxQueuedSeconds = 60.0;

  explicit SlidingWindowAsrManager(SlidingWindowAsrConfig config = SlidingWindowAsrConfig::defaultConfig());
  ~SlidingWindowAsrManager();
  SlidingWindowAsrManager(const SlidingWindowAsrManager&) = delete;
  SlidingWindowAsrManager& operator=(const SlidingWindowAsrManager&) = delete;

  std::string volatileTranscript() const;
  std::string confirmedTranscript() const;
  AudioSource source() const;
  const SlidingWindowAsrConfig& config() const { return config_; }
  int64_t processedChunks() const;
  // Audio waiting in the input queue, for callers that feed faster than real time.
  double queuedSeconds() const { return static_cast<double>(queuedSamples_.load()) / SlidingWindowAsrConfig::sampleRate; }
  // Windows that failed twice, and buffers refused by the full queue.
  int64_t failedWindowCount() const;
  std::optional<SlidingWindowAsrError> lastWindowError() const;

  std::shared_ptr<const VocabularyBoostingSession> vocabularyBoosting() const;
  void setVocabularyBoosting(std::shared_ptr<const VocabularyBoostingSession> session);
  // Builds the session first; a failure leaves the previous one in place.
  void configureVocabularyBoosting(CustomVocabularyContext vocabulary, const CtcModels& ctcModels,
                                   std::optional<VocabularyRescorer::Config> config = std::nullopt);

  struct DownloadOptions {
    std::optional<std::filesystem::path> to;
    DownloadProgressHandler progressHandler;
    std::stop_token stop;
  };
  // Downloads (when missing) and loads the v3 set with the int8 encoder.
  void loadModels(const DownloadOptions& options);
  void loadModels(const AsrModels& models);

  // Validates the configuration, makes a fresh decoder state and starts the recognition thread.
  // Throws SlidingWindowAsrError::invalidConfiguration, ASRError::notInitialized.
  void startStreaming(AudioSource source);
  // Queues the buffer and returns; ignored once finish() or cancel() ended the input. A buffer
  // with a NaN or infinite sample or an unsupported rate throws AudioInputError and is not queued.
  void streamAudio(PcmBuffer buffer);
  // A new channel of updates; the previous one is closed. cancel() closes it, finish() does not.
  std::shared_ptr<Channel<SlidingWindowTranscriptionUpdate>> transcriptionUpdates();

  // Ends the input, waits for the queued audio and the tail, and returns the final text.
  std::string finish();
  // Clears transcripts, counters, samples, tokens and the decoder state.
  void reset();
  void cleanup();
  void cancel();

  static std::vector<int> applyGlobalFrameOffset(std::vector<int> timestamps, int64_t windowStartSample);
  static std::string appendingVolatile(const std::string& current, const std::string& addition);
  // The last word as displayed: the replacement of the raw last word when one was applied,
  // else the rendered text's last word.
  static std::optional<std::string> renderedLastWord(const std::string& rawText, const std::string& renderedText,
                                                     const std::vector<VocabularyRescorer::RescoringResult>& replacements);

 private:
  // One window's contribution: its tokens in accumulatedTokens_ and the text it displayed.
  struct Segment {
    size_t tokenBegin = 0;
    size_t tokenEnd = 0;
    std::string rawText;
    std::string displayedText;
    bool joinsPrevious = false;  // begins inside a word or with punctuation: no space before it
  };

  void recognitionLoop(std::stop_token stop);
  // 16 kHz mono samples onto the end of the sample buffer.
  void appendSamples(std::span<const float> samples);
  void processFullWindows(std::stop_token stop);
  void flushRemaining(std::stop_token stop);
  // Runs the window [windowStart, windowEnd) of the stream, when buffered, and moves the centre
  // on by `take`. False when there was nothing to run.
  bool runWindow(int64_t windowStart, int64_t windowEnd, int64_t take, bool isLastChunk, std::stop_token stop);
  // `window` points into sampleBuffer_: windowInFlight_ keeps reset() from freeing it meanwhile.
  void processWindow(std::span<const float> window, int64_t windowStartSample, bool isLastChunk,
                     std::stop_token stop);
  void attemptErrorRecovery(const SlidingWindowAsrError& error);
  void resetDecoderForRecovery();
  int decoderLayersLocked() const;
  // With mutex_ held.
  void retractLocked(size_t dropped);
  // Returns the window's debug line: how it was confirmed or why not.
  std::string updateTranscriptionStateLocked(Segment segment, float confidence, bool shouldConfirm);
  // The displayed texts of segments [begin, end) as the transcripts show them.
  std::string joinedLocked(size_t begin, size_t end) const;
  static void appendSegmentText(std::string& out, const Segment& segment);
  double receivedSecondsLocked() const;
  size_t liveSamplesLocked() const { return sampleBuffer_.size() - sampleHead_; }

  AppLogger logger_{"SlidingWindowASR"};
  AudioConverter audioConverter_;
  const SlidingWindowAsrConfig config_;
  Channel<PcmBuffer> input_;
  std::atomic<int64_t> queuedSamples_{0};
  std::atomic<bool> overflowLogged_{false};

  std::mutex taskMutex_;  // guards recognizerTask_: starting and joining it
  std::jthread recognizerTask_;

  mutable std::mutex mutex_;  // guards everything below
  std::shared_ptr<Channel<SlidingWindowTranscriptionUpdate>> updateContinuation_;
  std::shared_ptr<AsrManager> asrManager_;
  AudioSource audioSource_ = AudioSource::microphone;
  std::optional<TdtDecoderState> decoderState_;
  std::vector<int> accumulatedTokens_;
  std::vector<int> accumulatedTokenTimestamps_;
  std::vector<Segment> segments_;
  size_t firstVolatileSegment_ = 0;  // the segments before it are the confirmed ones
  std::optional<std::string> lastWindowRenderedLastWord_;
  // The stream from bufferStartIndex_ on, after sampleHead_ samples no window reads any more;
  // those are moved out only when the buffer would otherwise grow.
  std::vector<float> sampleBuffer_;
  size_t sampleHead_ = 0;
  bool windowInFlight_ = false;
  std::vector<float> retiredSamples_;  // a running window's samples, taken aside by reset()
  int64_t bufferStartIndex_ = 0;
  int64_t nextWindowCenterStart_ = 0;
  std::string volatileTranscript_;
  std::string confirmedTranscript_;
  int64_t processedChunks_ = 0;
  int64_t failedWindowCount_ = 0;
  std::optional<SlidingWindowAsrError> lastWindowError_;
  std::shared_ptr<const VocabularyBoostingSession> vocabularyBoosting_;
  bool started_ = false;
  std::stop_source taskStop_{std::nostopstate};
  std::exception_ptr taskError_;  // what ended the recognition thread, if anything did
  uint64_t generation_ = 0;  // grows with every reset(); a window of an older one is discarded
};

}  // namespace sonalith
