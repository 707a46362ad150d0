#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Sonalith/ASR/Parakeet/ASRTypes.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/StreamingAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "Base/AppLogger.hpp"
#include "Sonalith/Shared/AudioConverter.hpp"
#include "Base/DeferredCalls.hpp"
#include "Sonalith/Download/DownloadTypes.hpp"

namespace sonalith {

// The live English recognizer over the cache-aware transducer model: converted audio is cut
// into non-overlapping chunks of the model's geometry; each chunk gets the previous chunk's last
// mel frames in front, runs through the streaming encoder with its three caches and is decoded
// greedily frame by frame (up to 10 tokens per frame).
//
// An actor: every operation may be called from any thread; decoding operations run one at a
// time and appendAudio may run beside them. A chunk's effects (caches, mel cache, prediction
// state, tokens, counters) are committed only when the whole chunk succeeded, so a failed chunk
// stays buffered and decodes alike when retried. The partial callback runs between chunks with
// none of the manager's locks held, so it may call any setter, reset included.
class StreamingNemotronAsrManager final : public StreamingAsrManager {
 public:
  static constexpr int maxSymbolsPerFrame = 10;
  static constexpr double frameSeconds = 0.08;

  explicit StreamingNemotronAsrManager(std::optional<platform::ModelConfiguration> configuration = std::nullopt,
                                       std::optional<NemotronChunkSize> requestedChunkSize = std::nullopt);
  ~StreamingNemotronAsrManager() override;

  void setPartialCallback(StreamingTranscriptCallback callback);
  // Loads a model folder: optional "metadata.json", "encoder/encoder_int8.mlmodelc",
  // "decoder.mlmodelc", "joint.mlmodelc", optional "decoder_joint.mlmodelc", "tokenizer.json".
  // An encoder that answers the load-time probe with zeros only fails with
  // ASRError::encoderInstantiationFailed. Nothing is replaced unless everything loaded.
  void loadModels(const std::filesystem::path& folder);
  struct DownloadOptions {
    std::optional<std::filesystem::path> to;  // models root; default the package's models folder
    std::optional<platform::ModelConfiguration> configuration;
    DownloadProgressHandler progressHandler;
    std::stop_token stop;
  };
  void loadModels(const DownloadOptions& options);

  // Requires loaded models before converting; appends, decodes whole chunks, returns "".
  std::string process(const PcmBuffer& buffer);
  std::pair<std::string, std::vector<TokenTiming>> finishWithTokenTimings();
  std::vector<TokenTiming> getTokenTimings() const;
  NemotronStreamingConfig config() const;
  platform::ModelConfiguration mlConfiguration() const;
  int64_t processedChunks() const;
  std::size_t bufferedSampleCount() const;
  bool usesFusedDecoder() const;

  // One chunk of exactly config().chunkSamples() samples through the pipeline; a NaN or infinite
  // sample is AudioInputError and a chunk of another length ASRError::processingFailed, before
  // anything runs.
  void processChunk(std::span<const float> samples);

  // The encoder's mel input [1, M, totalMelFrames]: `melCache` (when given) in front, then the
  // chunk's frames behind preEncodeCache, zeros after them.
  static platform::MultiArray prependMelCache(const platform::MultiArray& mel,
                                              const std::optional<platform::MultiArray>& melCache,
                                              const NemotronStreamingConfig& config);
  // The last min(F, preEncodeCache) frames of the chunk's own mel.
  static platform::MultiArray extractMelCache(const platform::MultiArray& mel, const NemotronStreamingConfig& config);
  // Position 0 of the last axis of "decoder_out" as [1, H, 1].
  static platform::MultiArray sliceDecoderOutput(const platform::MultiArray& decoderOut);
  // The same into `out` [1, H, 1], which the decoding loop reuses step after step.
  static void sliceDecoderOutputInto(const platform::MultiArray& decoderOut, const platform::MultiArray& out);
  // Frame t of "encoded" [1, H, T] into `out` [1, H, 1].
  static void extractEncoderStepInto(const platform::MultiArray& encoded, int64_t t, const platform::MultiArray& out);
  // Index of the largest element in storage order; ties and NaNs go to the lowest index.
  static int64_t argmax(const platform::MultiArray& logits);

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
  struct StreamState {
    platform::MultiArray cacheChannel, cacheTime, cacheLen;
    std::optional<platform::MultiArray> melCache;
    platform::MultiArray hState, cState;
    int32_t lastToken = 1024;
  };
  static StreamState freshState(const NemotronStreamingConfig& config);
  static bool encoderProducesNonZeroOutput(const Models& models, const StreamState& state,
                                           const NemotronStreamingConfig& config);
  // With decodeMutex_ held; between two chunks the queued callbacks run with it released.
  void decodeWholeChunks(std::unique_lock<std::mutex>& decoding);
  // One chunk; its partial text is queued for the end of the calling operation.
  void decodeChunk(std::span<const float> samples);

  AppLogger logger_{"NemotronStreaming"};
  AudioConverter audioConverter_;
  const std::optional<NemotronChunkSize> requestedChunkSize_;

  DeferredCalls callbacks_;  // queued under the locks, run between chunks without them
  std::mutex decodeMutex_;
  // The arrays the encoder and the decoder steps write into, kept from chunk to chunk for the
  // models they were made for; with decodeMutex_ held.
  struct StepArrays;
  std::unique_ptr<StepArrays> stepArrays_;
  mutable std::mutex mutex_;  // guards everything below
  platform::ModelConfiguration mlConfiguration_;
  NemotronStreamingConfig config_;
  std::shared_ptr<const Models> models_;
  std::optional<StreamState> state_;
  std::vector<float> audioBuffer_;
  std::vector<int64_t> accumulatedTokenIds_;
  // The text of accumulatedTokenIds_, untrimmed, grown token by token: a partial text costs the
  // new tokens, not the whole stream.
  std::string spacedText_;
  std::vector<TokenTiming> accumulatedTokenTimings_;
  std::vector<TokenTiming> lastFinishTokenTimings_;
  int64_t absoluteFrameBase_ = 0;
  int64_t processedChunks_ = 0;
  StreamingTranscriptCallback partialCallback_;
};

}  // namespace sonalith
