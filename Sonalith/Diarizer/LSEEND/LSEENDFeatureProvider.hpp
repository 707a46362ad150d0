#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "Sonalith/Diarizer/LSEEND/LSEENDInput.hpp"
#include "Sonalith/Diarizer/LSEEND/LSEENDMetadata.hpp"
#include "Sonalith/Diarizer/LSEEND/LSEENDState.hpp"
#include "Sonalith/Diarizer/LSEEND/StreamingChunkQueue.hpp"
#include "Sonalith/Shared/AudioConverter.hpp"
#include "Sonalith/Shared/AudioMelSpectrogram.hpp"

namespace sonalith {

// The streaming front end: audio at any rate and pace in, resampled, cut into overlapping spans,
// turned into base-10 log-mel frames normalized by their running mean, and handed out one model
// chunk at a time in the one LSEENDInput, which also holds the recurrent state. Every operation
// holds the provider's lock; the caller must not touch the provider while a prediction on the
// returned input runs.
class LSEENDFeatureProvider {
 public:
  // Everything the provider holds, with a deep copy of the state. Move-only; one rollback each.
  struct Snapshot {
    LSEENDState state;
    StreamingChunkQueue melQueue;
    StreamingChunkQueue audioQueue;
    std::vector<float> cmnMean;
    int64_t cmnCount = 0;
    int64_t decoderMaskEnd = 0;
  };

  // Throws what LSEENDInput throws (an impossible geometry, an allocation).
  explicit LSEENDFeatureProvider(const LSEENDMetadata& metadata, std::optional<Snapshot> restoringFrom = std::nullopt);

  int64_t readyChunks() const;
  // Without a rate the samples are taken as they are; a conversion error appends nothing.
  void enqueueAudio(std::span<const float> samples, std::optional<double> sampleRate, bool eagerPreprocessing);
  // Reads and resamples the whole file first; returns the samples queued.
  int64_t enqueueAudioFile(const std::filesystem::path& path);
  // Silence that carries the last real audio through the context and the delay, rounded up to
  // whole chunks.
  void drainRightContextWithSilence(bool flush);
  // The filled input of the next chunk, or null when no whole chunk is queued. Throws
  // LSEENDError::invalidInputSize, changing nothing, when the input's tensors do not fit.
  LSEENDInput* emitNextChunk();
  Snapshot takeSnapshot() const;
  void rollback(Snapshot snapshot, bool keepingState);
  void reset();
  // A fresh recurrent state and warm-up mask, keeping the queued audio and its frames: the next
  // chunk starts a new stream.
  void restartKeepingQueuedAudio();

  // The pieces a cursor restore needs: the mel window and mask position of the last emitted chunk.
  struct Cursor {
    int64_t emittedChunks = 0;
    int64_t decoderMaskEnd = 0;
  };
  Cursor cursor() const;
  // Puts back chunks emitted since `cursor` was read (queued again, their mask positions too).
  void restoreCursor(const Cursor& cursor);

  const LSEENDMetadata& metadata() const { return metadata_; }
  const AudioConverter& converter() const { return converter_; }
  // The input every chunk is handed out in (for inspection; do not use while emitting).
  LSEENDInput& input() { return input_; }
  int64_t flushSampleCount() const { return flushSampleCount_; }
  const StreamingChunkQueue& audioQueue() const { return audioQueue_; }
  const StreamingChunkQueue& melQueue() const { return melQueue_; }

 private:
  void processAudioQueue();

  LSEENDMetadata metadata_;
  std::unique_ptr<AudioMelSpectrogram> melSpectrogram_;
  AudioConverter converter_;
  LSEENDInput input_;
  StreamingChunkQueue melQueue_;
  StreamingChunkQueue audioQueue_;
  std::vector<float> cmnMean_;
  int64_t cmnCount_ = 0;
  int64_t decoderMaskEnd_ = 0;
  int64_t emittedChunks_ = 0;  // since creation; only cursors compare it
  mutable std::mutex lock_;
  std::vector<float> decoderMask_;
  int64_t flushSampleCount_ = 0;
};

}  // namespace sonalith
