/*
 * A single-producer, single-consumer hand-off guarded by one mutex and one condition variable. The
 * generation calls send() for each item and ends with finish() or fail(). The stream side blocks
 * in pop() until an item or the end arrives. GenerationStream shares the channel and closes it
 * from cancel(), its destructor and move assignment, after which send() returns false.
 */
#include "Platform/LanguageModel/GenerationStream.hpp"

#include <utility>

namespace platform {

bool GenerationChannel::send(GenerationItem item) {
  {
    std::lock_guard lock(mutex_);
    if (consumerGone_ || finished_) return false;
    items_.push_back(std::move(item));
  }
  ready_.notify_one();
  return true;
}

void GenerationChannel::finish() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  ready_.notify_all();
}

void GenerationChannel::fail(std::exception_ptr error) {
  {
    std::lock_guard lock(mutex_);
    // Only the first end counts: a fail() after finish() records no error.
    if (!finished_) error_ = std::move(error);
    finished_ = true;
  }
  ready_.notify_all();
}

bool GenerationChannel::consumerGone() const {
  std::lock_guard lock(mutex_);
  return consumerGone_;
}

std::optional<GenerationItem> GenerationChannel::pop() {
  std::unique_lock lock(mutex_);
  // Buffered items are drained before the end is reported, so every piece sent comes out ahead of
  // the error or the empty result.
  ready_.wait(lock, [&] { return finished_ || !items_.empty(); });
  if (!items_.empty()) {
    GenerationItem item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  // exchange clears the error, so it is thrown only once and a later pop() returns nullopt.
  if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
  return std::nullopt;
}

void GenerationChannel::closeByConsumer() {
  std::lock_guard lock(mutex_);
  consumerGone_ = true;
  // Buffered items are dropped because no one will read them.
  items_.clear();
}

GenerationStream::GenerationStream(std::shared_ptr<GenerationChannel> channel) : channel_(std::move(channel)) {}

GenerationStream& GenerationStream::operator=(GenerationStream&& other) noexcept {
  if (this != &other) {
    // The replaced channel is closed first, so its producer sees the consumer as gone.
    cancel();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

GenerationStream::~GenerationStream() { cancel(); }

std::optional<GenerationItem> GenerationStream::next() {
  if (!channel_) return std::nullopt;
  return channel_->pop();
}

void GenerationStream::cancel() {
  if (channel_) channel_->closeByConsumer();
}

}  // namespace platform
