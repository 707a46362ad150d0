#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "Base/AppLogger.hpp"

namespace sonalith {

class AudioBufferError : public std::runtime_error {
 public:
  enum class Kind { overflow };
  AudioBufferError(int64_t requested, int64_t free)
      : std::runtime_error("Audio buffer overflow: " + std::to_string(requested) + " samples requested, " +
                           std::to_string(free) + " free"),
        requested(requested),
        free(free) {}
  Kind kind() const { return Kind::overflow; }
  int64_t requested;
  int64_t free;
};

// A bounded ring of samples: appended at the write position, taken out in chunks from the
// read position. Never overwrites unread audio: an append that does not fit fails whole.
// Safe to call from any thread.
class AudioBuffer {
 public:
  explicit AudioBuffer(int64_t capacity);

  // Throws AudioBufferError when the samples exceed the free space; nothing is appended then.
  void append(std::span<const float> samples);
  // Exactly `size` samples, or nothing while fewer are unread (or size < 1).
  std::optional<std::vector<float>> getChunk(int64_t size);
  // As getChunk; with allowPartial, fewer samples than requested when that is all there is.
  std::optional<std::vector<float>> getChunkWithPartial(int64_t requestedSize, bool allowPartial);
  // Every unread sample, left unread.
  std::vector<float> peekAvailable() const;
  int64_t availableSamples() const;
  void clear();
  // Unread samples against the capacity, 0…1.
  float utilization() const;

  // Where each chunk taken out lay in the stream (sample positions since creation or clear()).
  struct ChunkInfo {
    int64_t startSample = 0;
    int64_t endSample = 0;
    std::chrono::steady_clock::time_point timestamp;
  };
  std::vector<ChunkInfo> processedChunks() const;

 private:
  std::vector<float> takeLocked(int64_t n);

  AppLogger logger_;
  mutable std::mutex mutex_;
  std::vector<float> buffer_;
  int64_t capacity_;
  int64_t writePosition_ = 0;
  int64_t readPosition_ = 0;
  int64_t count_ = 0;
  int64_t consumed_ = 0;  // samples taken out so far, for ChunkInfo
  std::vector<ChunkInfo> processedChunks_;
};

}  // namespace sonalith
