/*
 * A fixed-capacity ring of float samples behind one mutex. append copies new samples in at
 * writePosition_. getChunk and getChunkWithPartial remove samples from readPosition_ through
 * takeLocked. Each removal also logs the removed span's stream position and time in
 * processedChunks_.
 */
#include "Sonalith/ASR/Parakeet/AudioBuffer.hpp"

#include <algorithm>

namespace sonalith {
namespace {
// Only the recent history of chunks is kept, so a long stream does not grow without bound.
constexpr size_t kMaxChunkInfos = 1024;
}  // namespace

// A negative capacity is clamped to 0, which leaves a buffer that accepts only empty appends.
AudioBuffer::AudioBuffer(int64_t capacity)
    : logger_("AudioBuffer"), buffer_(static_cast<size_t>(std::max<int64_t>(capacity, 0)), 0.0f),
      capacity_(std::max<int64_t>(capacity, 0)) {}

void AudioBuffer::append(std::span<const float> samples) {
  const auto n = static_cast<int64_t>(samples.size());
  std::lock_guard lock(mutex_);
  // The check comes before any write, so a failed append leaves the ring untouched. Example:
  // capacity 8 with 6 unread and an append of 3 gives 3 > 2, so it throws with requested 3 and
  // free 2.
  if (n > capacity_ - count_) {
    logger_.warning("Audio buffer overflow: dropped append of " + std::to_string(n) + " samples");
    throw AudioBufferError(n, capacity_ - count_);
  }
  for (int64_t i = 0; i < n; ++i) {
    buffer_[static_cast<size_t>(writePosition_)] = samples[static_cast<size_t>(i)];
    writePosition_ = (writePosition_ + 1) % capacity_;
  }
  count_ += n;
}

// The caller holds mutex_ and passes 1 ≤ n ≤ count_. Example: capacity 8, read position 6 and n 4
// read indices 6, 7, 0, 1, and the read position becomes 2.
std::vector<float> AudioBuffer::takeLocked(int64_t n) {
  std::vector<float> out(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    out[static_cast<size_t>(i)] = buffer_[static_cast<size_t>((readPosition_ + i) % capacity_)];
  }
  readPosition_ = (readPosition_ + n) % capacity_;
  count_ -= n;
  processedChunks_.push_back({consumed_, consumed_ + n, std::chrono::steady_clock::now()});
  // Erasing the front drops the oldest entry once there are more than kMaxChunkInfos.
  if (processedChunks_.size() > kMaxChunkInfos) processedChunks_.erase(processedChunks_.begin());
  consumed_ += n;
  return out;
}

std::optional<std::vector<float>> AudioBuffer::getChunk(int64_t size) {
  return getChunkWithPartial(size, false);
}

std::optional<std::vector<float>> AudioBuffer::getChunkWithPartial(int64_t requestedSize, bool allowPartial) {
  std::lock_guard lock(mutex_);
  // allowPartial never turns an empty buffer into a chunk, and a size below 1 always yields
  // nothing.
  if (requestedSize < 1 || count_ == 0) return std::nullopt;
  if (count_ < requestedSize && !allowPartial) return std::nullopt;
  return takeLocked(std::min(requestedSize, count_));
}

std::vector<float> AudioBuffer::peekAvailable() const {
  std::lock_guard lock(mutex_);
  std::vector<float> out(static_cast<size_t>(count_));
  for (int64_t i = 0; i < count_; ++i) {
    out[static_cast<size_t>(i)] = buffer_[static_cast<size_t>((readPosition_ + i) % capacity_)];
  }
  return out;
}

int64_t AudioBuffer::availableSamples() const {
  std::lock_guard lock(mutex_);
  return count_;
}

void AudioBuffer::clear() {
  std::lock_guard lock(mutex_);
  // Stale samples stay in buffer_ but are unreachable, because count_ is 0 and both positions
  // restart together.
  writePosition_ = readPosition_ = count_ = consumed_ = 0;
  processedChunks_.clear();
}

float AudioBuffer::utilization() const {
  std::lock_guard lock(mutex_);
  return capacity_ == 0 ? 0.0f : static_cast<float>(count_) / static_cast<float>(capacity_);
}

std::vector<AudioBuffer::ChunkInfo> AudioBuffer::processedChunks() const {
  std::lock_guard lock(mutex_);
  return processedChunks_;
}

}  // namespace sonalith
