#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

namespace parlune {

namespace detail {
struct ChunkStreamState {
  std::mutex mutex;
  std::condition_variable_any ready;  // _any: a reader may wait with a stop token
  std::deque<std::vector<float>> chunks;
  bool finished = false;
  bool abandoned = false;  // the last reader went away
};
}  // namespace detail

// The reading end of a recording's chunk stream. Copies share one stream; when the last copy
// goes away the stream is abandoned: the recorder stops making chunks and what was buffered is
// freed, so a recording nobody listens to does not pile chunks up. Buffering is unbounded while
// someone holds the stream.
class ChunkStream {
 public:
  // A stream that has already ended.
  ChunkStream();

  // Blocks until a chunk arrives (returned) or the stream has ended and is drained (nothing).
  std::optional<std::vector<float>> next();
  // The same, but gives nothing once `stop` is requested, chunks waiting or not.
  std::optional<std::vector<float>> next(std::stop_token stop);
  std::optional<std::vector<float>> tryNext();
  bool isFinished() const;

 private:
  friend class ChunkProducer;
  struct Reader {
    explicit Reader(std::shared_ptr<detail::ChunkStreamState> state) : state(std::move(state)) {}
    ~Reader();
    std::shared_ptr<detail::ChunkStreamState> state;
  };
  explicit ChunkStream(std::shared_ptr<detail::ChunkStreamState> state);
  std::shared_ptr<Reader> reader_;
};

// The writing end, kept by the recorder. Thread-safe.
class ChunkProducer {
 public:
  // A new stream and its producer.
  static std::pair<ChunkProducer, ChunkStream> make();
  ChunkProducer() = default;

  // False once every reader is gone or the stream ended: making the chunk is wasted work.
  bool wantsChunks() const;
  void yield(std::vector<float> chunk);
  // Ends the stream; readers get what was buffered, then the end.
  void finish();

 private:
  explicit ChunkProducer(std::shared_ptr<detail::ChunkStreamState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ChunkStreamState> state_;
};

}  // namespace parlune
