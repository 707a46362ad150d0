#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sonalith {

// A float queue handing out overlapping windows: each window is one chunk plus its left and
// right context, and consecutive windows advance by one chunk. Lengths are in units of `stride`
// floats. Consumed floats are dropped only when an append would outgrow the buffer.
class StreamingChunkQueue {
 public:
  StreamingChunkQueue(int64_t chunkLength, int64_t leftContextLength, int64_t rightContextLength, int64_t stride);

  int64_t stride() const { return stride_; }
  int64_t contextFloats() const { return contextFloats_; }
  int64_t chunkFloats() const { return chunkFloats_; }
  int64_t paddedChunkFloats() const { return chunkFloats_ + contextFloats_; }
  int64_t leftContextFloats() const { return leftContextFloats_; }
  int64_t head() const { return head_; }
  const std::vector<float>& buffer() const { return buffer_; }

  int64_t unreadFloats() const { return static_cast<int64_t>(buffer_.size()) - head_; }
  int64_t readyChunks() const;
  bool hasChunk() const { return unreadFloats() >= paddedChunkFloats(); }
  bool isEmpty() const { return buffer_.empty(); }

  void append(std::span<const float> values);
  void appendZeros(int64_t count);
  // The next window (a view valid until the next append or reset); the head moves one chunk.
  std::optional<std::span<const float>> popNextChunk();
  // Every whole window at once, overlapping contexts included; the head moves past their chunks.
  std::optional<std::span<const float>> popAllChunks();
  // Hands the last `chunks` popped windows out again (they stay in the buffer until an append
  // compacts it). Throws std::logic_error when they are no longer there.
  void unpop(int64_t chunks);
  // Back to the leading zeros, keeping the capacity.
  void reset();

  bool operator==(const StreamingChunkQueue&) const = default;

 private:
  void makeRoom(size_t extra);

  int64_t stride_, contextFloats_, chunkFloats_, leftContextFloats_;
  int64_t head_ = 0;
  std::vector<float> buffer_;
};

}  // namespace sonalith
