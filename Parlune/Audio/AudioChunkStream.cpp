/*
 * A mutex-guarded queue of audio chunks, shared through ChunkStreamState by one producer and any
 * number of stream copies. The producer appends a chunk and signals ready. Readers wait on ready
 * until a chunk arrives or the stream ends. Stream copies share one Reader. When the last copy
 * goes, its destructor marks the state abandoned, so yield drops chunks and wantsChunks turns
 * false.
 */
#include "Parlune/Audio/AudioChunkStream.hpp"

namespace parlune {

ChunkStream::ChunkStream() {
  auto state = std::make_shared<detail::ChunkStreamState>();
  // A default stream is finished from the start, so next returns nothing at once instead of
  // waiting forever.
  state->finished = true;
  reader_ = std::make_shared<Reader>(std::move(state));
}

ChunkStream::ChunkStream(std::shared_ptr<detail::ChunkStreamState> state)
    : reader_(std::make_shared<Reader>(std::move(state))) {}

ChunkStream::Reader::~Reader() {
  // The producer still holds the state, so it stays valid here; clearing frees the buffered audio
  // at once.
  std::lock_guard lock(state->mutex);
  state->abandoned = true;
  state->chunks.clear();
}

std::optional<std::vector<float>> ChunkStream::next() {
  auto& s = *reader_->state;
  std::unique_lock lock(s.mutex);
  // After finish, chunks already queued are still handed out before the end.
  s.ready.wait(lock, [&] { return s.finished || !s.chunks.empty(); });
  if (s.chunks.empty()) return std::nullopt;
  auto chunk = std::move(s.chunks.front());
  s.chunks.pop_front();
  return chunk;
}

std::optional<std::vector<float>> ChunkStream::next(std::stop_token stop) {
  auto& s = *reader_->state;
  std::unique_lock lock(s.mutex);
  s.ready.wait(lock, stop, [&] { return s.finished || !s.chunks.empty(); });
  // A stopped reader takes nothing more, even with chunks waiting.
  if (stop.stop_requested() || s.chunks.empty()) return std::nullopt;
  auto chunk = std::move(s.chunks.front());
  s.chunks.pop_front();
  return chunk;
}

std::optional<std::vector<float>> ChunkStream::tryNext() {
  auto& s = *reader_->state;
  std::lock_guard lock(s.mutex);
  // Never waits; nothing means either empty or ended, and isFinished tells the two apart.
  if (s.chunks.empty()) return std::nullopt;
  auto chunk = std::move(s.chunks.front());
  s.chunks.pop_front();
  return chunk;
}

bool ChunkStream::isFinished() const {
  auto& s = *reader_->state;
  std::lock_guard lock(s.mutex);
  return s.finished && s.chunks.empty();
}

std::pair<ChunkProducer, ChunkStream> ChunkProducer::make() {
  auto state = std::make_shared<detail::ChunkStreamState>();
  return {ChunkProducer(state), ChunkStream(state)};
}

bool ChunkProducer::wantsChunks() const {
  // A default-constructed producer has no state, and each of its methods does nothing.
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return !state_->abandoned && !state_->finished;
}

void ChunkProducer::yield(std::vector<float> chunk) {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->abandoned || state_->finished) return;
    state_->chunks.push_back(std::move(chunk));
  }
  // Each chunk wakes one reader; notifying after unlocking lets it take the mutex at once.
  state_->ready.notify_one();
}

void ChunkProducer::finish() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->finished = true;
  }
  // The end wakes every waiting reader, since each one must return.
  state_->ready.notify_all();
}

}  // namespace parlune
