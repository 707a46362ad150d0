#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "Base/Channel.hpp"

namespace sonalith {

// One session's fractions from 0 to 1; ends normally or with an error. Read from any thread.
class ProgressStream {
 public:
  // The next fraction; nothing once the stream ended normally; throws the session's error
  // once it ended with one. Blocks while the session is open and nothing is buffered.
  std::optional<double> next();

 private:
  friend class ProgressEmitter;
  struct Item {
    double value = 0;
    std::exception_ptr error;
  };
  Channel<Item> channel_;
};

// The progress of long transcriptions: one stream per session.
class ProgressEmitter {
 public:
  ProgressEmitter() = default;

  // The open session's stream, or a new session's stream whose first value is 0.0.
  std::shared_ptr<ProgressStream> ensureSession();
  // Publishes the value clamped to 0…1 while a session is open.
  void report(double progress);
  // Publishes 1.0 and ends the stream; nothing without an open session.
  void finishSession();
  // Ends the stream with `error`.
  void failSession(std::exception_ptr error);
  bool isActive() const;

  // For several transcriptions sharing one session: each joins when it starts and leaves
  // when it ends; the stream ends only when the last one leaves (with the first error any of
  // them reported, else normally), so one finishing early does not cut off the others.
  std::shared_ptr<ProgressStream> join();
  void leave(std::exception_ptr error = nullptr);

 private:
  int participants_ = 0;
  std::exception_ptr firstError_;
  mutable std::mutex mutex_;
  std::shared_ptr<ProgressStream> stream_;
  bool isActive_ = false;
};

}  // namespace sonalith
