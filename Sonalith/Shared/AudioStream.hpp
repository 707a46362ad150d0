#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "Sonalith/Shared/AudioConverter.hpp"
#include "Base/PcmBuffer.hpp"

namespace sonalith {

enum class AudioStreamChunkingStrategy { useFixedSkip, useMostRecent };
enum class AudioStreamStartupStrategy { startSilent, rampUpChunkSize, waitForFullChunk };

class AudioStreamError : public std::runtime_error {
 public:
  enum class Kind { bufferTooSmall, invalidChunkSkip, invalidChunkDuration, invalidBufferCapacity };
  explicit AudioStreamError(Kind kind);
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Cuts live audio into fixed-length, possibly overlapping chunks, each stamped with the stream
// time of its first sample. Chunks are pushed to a bound receiver while writing, or pulled.
// Every member is safe to call from any thread; receivers run outside the stream's lock, so a
// receiver may call back into the stream.
class AudioStream {
 public:
  using Receiver = std::function<void(std::vector<float> chunk, double chunkStartTime)>;

  struct Options {
    std::optional<double> chunkSkip;  // none: the chunk duration
    double streamStartTime = 0.0;
    AudioStreamChunkingStrategy chunkingStrategy = AudioStreamChunkingStrategy::useFixedSkip;
    AudioStreamStartupStrategy startupStrategy = AudioStreamStartupStrategy::waitForFullChunk;
    double sampleRate = 16000.0;
    std::optional<double> bufferCapacitySeconds;  // none: chunk duration + skip
  };

  struct Chunk {
    std::vector<float> chunk;
    double chunkStartTime = 0.0;
  };

  // The longest chunk and the largest buffer, in samples: 256 MiB and 512 MiB of floats, over an
  // hour at 16 kHz. Longer settings are refused rather than allocated.
  static constexpr std::int64_t maximumChunkSamples = std::int64_t(1) << 26;
  static constexpr std::int64_t maximumCapacitySamples = 2 * maximumChunkSamples;

  // Throws AudioInputError unsupportedSampleRate for a positive finite rate outside 1 kHz to 1 MHz,
  // then AudioStreamError: invalidChunkDuration (also for a rate that is not a positive number,
  // or a chunk over maximumChunkSamples), then invalidChunkSkip, then invalidBufferCapacity for a
  // capacity that is not a finite number or over maximumCapacitySamples, then bufferTooSmall.
  explicit AudioStream(double chunkDuration);
  AudioStream(double chunkDuration, const Options& options);
  ~AudioStream();
  AudioStream(const AudioStream&) = delete;
  AudioStream& operator=(const AudioStream&) = delete;

  // Replaces any receiver. A receiver's error ends the write that delivered the chunk.
  void bind(Receiver receiver);
  template <class Collection>
  void bindAs(std::function<void(Collection, double)> receiver) {
    bind([r = std::move(receiver)](std::vector<float> chunk, double time) {
      r(Collection(chunk.begin(), chunk.end()), time);
    });
  }
  // Delivers each chunk off the writer's thread, one after another in stream order, on a worker
  // that lives as long as the binding; the writer never waits for it. Errors of the receiver are
  // logged and dropped (there is no writer to hand them to).
  void bindAsync(Receiver receiver);
  void unbind();

  // Mono samples already at the stream's rate. `atTime` is the stream time just after the last
  // sample; a gap before it is filled with silence, an overlap overwrites the newest samples. A
  // NaN or infinite sample is AudioInputError, and nothing is appended.
  void write(std::span<const float> samples, std::optional<double> atTime = std::nullopt);
  // Converted to mono float at the stream's rate first; converter errors propagate and nothing
  // is appended then.
  void write(const PcmBuffer& buffer, std::optional<double> atTime = std::nullopt);

  std::optional<Chunk> readChunkIfAvailable();
  template <class Collection = std::vector<float>, class Body>
  auto withChunkIfAvailable(Body&& body)
      -> std::optional<std::invoke_result_t<Body, Collection, double>> {
    auto next = readChunkIfAvailable();
    if (!next) return std::nullopt;
    return std::forward<Body>(body)(Collection(next->chunk.begin(), next->chunk.end()), next->chunkStartTime);
  }

  bool hasNewChunk() const;
  double chunkOverlap() const { return chunkDuration_ - chunkSkip_; }
  std::int64_t overlapSize() const { return chunkSize_ - skipSize_; }
  double sampleRate() const { return sampleRate_; }
  double chunkDuration() const { return chunkDuration_; }
  double chunkSkip() const { return chunkSkip_; }
  std::int64_t chunkSize() const { return chunkSize_; }
  std::int64_t skipSize() const { return skipSize_; }
  AudioStreamChunkingStrategy chunkingStrategy() const { return chunkingStrategy_; }
  std::int64_t capacity() const { return std::int64_t(buffer_.size()); }
  // Samples held (negative while incoming samples are still to be dropped) and the stream time
  // of the first one.
  std::int64_t writeIndex() const;
  double bufferStartTime() const;

 private:
  // Locked helpers (the caller holds the exclusive lock).
  std::int64_t makeRoom(std::int64_t count, std::int64_t cap, std::int64_t shiftTarget);
  void forgetOldest(std::int64_t n);
  void appendSamples(std::span<const float> samples);
  void appendZeros(std::int64_t zeros, std::int64_t before);
  std::int64_t shiftTarget() const;
  std::optional<Chunk> takeChunkLocked();
  Receiver currentReceiver() const;

  double sampleRate_;
  double chunkDuration_;
  double chunkSkip_;
  std::int64_t chunkSize_;
  std::int64_t skipSize_;
  AudioStreamChunkingStrategy chunkingStrategy_;

  mutable std::shared_mutex mutex_;
  std::int64_t writeIndex_ = 0;
  std::int64_t temporaryChunkSize_ = 0;
  double bufferStartTime_ = 0.0;
  std::vector<float> buffer_;
  Receiver callback_;
  std::optional<AudioConverter> converter_;  // made once the settings are known to be valid
};

}  // namespace sonalith
