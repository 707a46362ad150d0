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
#include "Sonalith/ASR/Parakeet/Streaming/EOU/RnntDecoder.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/EOU/StreamingChunkSize.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/StreamingAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "Base/AppLogger.hpp"
#include "Sonalith/Shared/AudioConverter.hpp"
#include "Base/DeferredCalls.hpp"
#include "Sonalith/Shared/AudioMelSpectrogram.hpp"
#include "Sonalith/Download/DownloadTypes.hpp"

namespace sonalith {

// Live transcription with the small end-of-utterance model: audio of any format is converted
// and buffered, cut into the preset's (possibly overlapping) chunks, and each chunk runs through
// the mel front end, the cache-aware encoder and the greedy transducer decoder. Once the decoder
// has predicted the end-of-utterance token and no token has followed for the debounce time, the
// end-of-utterance callback receives the transcript.
//
// An actor: every operation may be called from any thread. Decoding operations (loading,
// process, processBufferedAudio, finish, reset, cleanup) run one at a time; the others only
// touch the state briefly and may run beside them. A chunk's effects (caches, decoder state,
// tokens, counters) are committed only when the whole chunk succeeded, so a failed chunk stays
// buffered and decodes alike when retried. Callbacks run between chunks with none of the
// manager's locks held, so they may call any setter, reset included.
class StreamingEouAsrManager final : public StreamingAsrManager,
                                     public StreamingAsrTokenTimestampProvider,
                                     public StreamingAsrRawTokenProvider,
                                     public StreamingAsrEouProvider {
 public:
  static constexpr int64_t sampleRate = 16000;
  // The longest silence injectSilence takes at once.
  static constexpr double maxInjectedSilenceSeconds = 3600;

  explicit StreamingEouAsrManager(platform::ModelConfiguration configuration = {},
                                  StreamingChunkSize chunkSize = StreamingChunkSize::ms160, int64_t eouDebounceMs = 1280,
                                  bool debugFeatures = false);
  ~StreamingEouAsrManager() override;

  bool eouDetected() const;
  int64_t eouDebounceMs() const;
  // Applies from the next chunk.
  void setEouDebounceMs(int64_t ms);
  platform::ModelConfiguration configuration() const;
  StreamingChunkSize chunkSize() const { return chunkSize_; }
  bool debugFeatures() const { return debugFeatures_; }

  void setEouCallback(StreamingTranscriptCallback callback);
  void setPartialCallback(StreamingTranscriptCallback callback);
  std::vector<int64_t> getTokenTimestampsMs() const override;
  std::vector<std::string> getRawTokenStrings() const override;
  std::vector<int64_t> getEouTimestampsMs() const override;

  // Loads the models of one preset folder; models, tokenizer, decoder and zero encoder state are
  // replaced only when everything loaded.
  void loadModels(const std::filesystem::path& folder);
  struct DownloadOptions {
    std::optional<std::filesystem::path> to;  // base folder; default the package's models folder
    std::optional<platform::ModelConfiguration> configuration;
    DownloadProgressHandler progressHandler;
    std::stop_token stop;
  };
  // Downloads what is missing below `to` / the preset's repository folder, then loads it.
  void loadModels(const DownloadOptions& options);

  // Appends, then decodes every complete chunk; always returns the empty text.
  std::string process(const PcmBuffer& buffer);
  // Appends that much silence without decoding. Throws std::invalid_argument for a negative,
  // non-finite or larger than maxInjectedSilenceSeconds duration.
  void injectSilence(double seconds);
  // The collected mel features as pretty-printed JSON {"mel_features": [...], "count": n}.
  void saveDebugFeatures(const std::filesystem::path& file) const;

  // Read-outs for callers that show progress.
  int64_t processedChunks() const;
  std::size_t bufferedSampleCount() const;
  bool usesFusedDecoder() const;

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
  struct Caches {
    platform::MultiArray preCache, channel, time, len;
  };
  Caches zeroCaches() const;
  // With decodeMutex_ held and mutex_ not.
  void decodeChunk(std::span<const float> chunk);
  // Between two chunks the queued callbacks run with `decoding` released.
  void decodeWholeChunks(std::unique_lock<std::mutex>& decoding);

  AppLogger logger_{"StreamingEOU"};
  const StreamingChunkSize chunkSize_;
  const StreamingChunkGeometry geometry_;
  const bool debugFeatures_;
  AudioConverter audioConverter_;
  AudioMelSpectrogram melProcessor_;

  DeferredCalls callbacks_;  // queued under the locks, run between chunks without them
  std::mutex decodeMutex_;  // one decoding operation at a time
  mutable std::mutex mutex_;  // guards everything below
  platform::ModelConfiguration configuration_;
  std::shared_ptr<const Models> models_;
  std::optional<Caches> caches_;
  std::vector<float> audioBuffer_;
  std::vector<int64_t> accumulatedTokenIds_;
  // The text of accumulatedTokenIds_, untrimmed, grown token by token: a partial text costs the
  // new tokens, not the whole stream.
  std::string spacedText_;
  std::vector<int64_t> accumulatedTokenTimestampsMs_;
  std::vector<std::string> accumulatedRawTokenStrings_;
  std::vector<int64_t> accumulatedEouTimestampsMs_;
  std::vector<float> debugFeatureBuffer_;
  bool eouDetected_ = false;
  std::optional<int64_t> eouFirstDetectedAt_;
  int64_t eouDebounceMs_;
  int64_t totalSamplesProcessed_ = 0;
  int64_t processedChunks_ = 0;
  StreamingTranscriptCallback eouCallback_;
  StreamingTranscriptCallback partialCallback_;
};

}  // namespace sonalith
