/*
 * Keeps a float vector plus a head offset. popNextChunk and popAllChunks return views into the
 * buffer and move the head only past the chunk part, so the context stays in place for the next
 * window. The buffer starts with left-context zeros, giving the first window its left padding.
 * Consumed floats are dropped only inside makeRoom, which also makes earlier unpop impossible.
 */
#include "Sonalith/Diarizer/LSEEND/StreamingChunkQueue.hpp"

#include <algorithm>
#include <stdexcept>

namespace sonalith {

StreamingChunkQueue::StreamingChunkQueue(int64_t chunkLength, int64_t leftContextLength, int64_t rightContextLength,
                                         int64_t stride)
    : stride_(stride),
      contextFloats_((leftContextLength + rightContextLength) * stride),
      chunkFloats_(chunkLength * stride),
      leftContextFloats_(leftContextLength * stride) {
  // Reserves room for two whole windows, so appends of up to about one window usually fit without
  // reallocating.
  buffer_.reserve(static_cast<size_t>(2 * paddedChunkFloats()));
  // Example: chunk 4, left 2, right 1, stride 3 gives chunkFloats 12, contextFloats 9 and 6
  // leading zeros, and the first window needs 21 unread floats.
  buffer_.assign(static_cast<size_t>(leftContextFloats_), 0.0f);
}

int64_t StreamingChunkQueue::readyChunks() const {
  if (chunkFloats_ <= 0) return 0;
  // With 30 unread, context 9 and chunk 12, the result is (30 − 9) / 12 = 1. Fewer floats than the
  // context give 0, not a negative count.
  return std::max<int64_t>(0, (unreadFloats() - contextFloats_) / chunkFloats_);
}

void StreamingChunkQueue::makeRoom(size_t extra) {
  // Compacts only when the insert would outgrow capacity and something has been consumed. Views
  // handed out earlier are invalid afterwards, and head_ drops to 0, so unpop can no longer
  // rewind.
  if (buffer_.capacity() < buffer_.size() + extra && head_ > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + head_);
    head_ = 0;
  }
}

void StreamingChunkQueue::append(std::span<const float> values) {
  makeRoom(values.size());
  buffer_.insert(buffer_.end(), values.begin(), values.end());
}

void StreamingChunkQueue::appendZeros(int64_t count) {
  if (count <= 0) return;
  makeRoom(static_cast<size_t>(count));
  buffer_.resize(buffer_.size() + static_cast<size_t>(count), 0.0f);
}

std::optional<std::span<const float>> StreamingChunkQueue::popNextChunk() {
  if (unreadFloats() < paddedChunkFloats()) return std::nullopt;
  const std::span<const float> window(buffer_.data() + head_, static_cast<size_t>(paddedChunkFloats()));
  head_ += chunkFloats_;
  return window;
}

std::optional<std::span<const float>> StreamingChunkQueue::popAllChunks() {
  if (unreadFloats() < paddedChunkFloats()) return std::nullopt;
  // k is the number of whole chunks. The span covers them plus one trailing context, so
  // consecutive windows inside it overlap.
  const int64_t k = (unreadFloats() - contextFloats_) / chunkFloats_;
  const std::span<const float> span(buffer_.data() + head_, static_cast<size_t>(k * chunkFloats_ + contextFloats_));
  head_ += k * chunkFloats_;
  return span;
}

void StreamingChunkQueue::unpop(int64_t chunks) {
  // Rewinding can only go back over floats still before the head. For example, 2 chunks of 12
  // floats need head_ ≥ 24.
  if (chunks < 0 || chunks * chunkFloats_ > head_) throw std::logic_error("window no longer queued");
  head_ -= chunks * chunkFloats_;
}

void StreamingChunkQueue::reset() {
  head_ = 0;
  buffer_.clear();
  buffer_.assign(static_cast<size_t>(leftContextFloats_), 0.0f);
}

}  // namespace sonalith
