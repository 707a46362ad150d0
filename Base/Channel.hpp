#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>

namespace sonalith {

// An unbounded, closeable queue between threads. pop() blocks until a value arrives or
// the channel is closed and drained; values sent before close() are still delivered. A channel
// closed with an error throws it from pop() once those values are drained.
template <typename T>
class Channel {
 public:
  // Returns false (and drops the value) when the channel is already closed.
  bool send(T value) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      queue_.push_back(std::move(value));
    }
    ready_.notify_one();
    return true;
  }

  std::optional<T> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    auto value = takeLocked();
    if (!value && error_) std::rethrow_exception(error_);
    return value;
  }

  std::optional<T> tryPop() {
    std::lock_guard lock(mutex_);
    return takeLocked();
  }

  void close() { close(nullptr); }

  // Ends the stream with `error` (null: normally); a channel already closed keeps its end.
  void close(std::exception_ptr error) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      error_ = std::move(error);
    }
    ready_.notify_all();
  }

  // The consumer's end: drops what is buffered and closes, so later sends fail and a producer
  // that checks isClosed() stops. A channel already closed keeps its end.
  void cancel() {
    {
      std::lock_guard lock(mutex_);
      queue_.clear();
      closed_ = true;
    }
    ready_.notify_all();
  }

  bool isClosed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  std::optional<T> takeLocked() {
    if (queue_.empty()) return std::nullopt;
    T v = std::move(queue_.front());
    queue_.pop_front();
    return v;
  }

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> queue_;
  bool closed_ = false;
  std::exception_ptr error_;
};

}  // namespace sonalith
