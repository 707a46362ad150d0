#pragma once

#include <exception>
#include <stdexcept>
#include <stop_token>

namespace sonalith {

// The error for "the caller asked to stop", thrown by downloads, loads and transcription alike
// when the caller's stop token was triggered before or between steps of a long operation.
class CancellationError : public std::runtime_error {
 public:
  CancellationError() : std::runtime_error("The operation was cancelled.") {}
};

inline void throwIfCancelled(const std::stop_token& stop) {
  if (stop.stop_requested()) throw CancellationError();
}

// Taken on by errors of the layers above so that isCancellation sees them: a typed error whose
// case is a cancellation under its own fixed message (a transfer stopped while it ran), or one
// that wraps another error.
class ErrorLink {
 public:
  virtual ~ErrorLink() = default;
  virtual bool reportsCancellation() const { return false; }
  virtual std::exception_ptr underlying() const { return nullptr; }
};

// The one test for cancellation: a CancellationError, an ErrorLink that reports one (a model
// operation stopped by its caller among them), or any of these wrapped however deep. A chain of wrapped errors that loops ends the walk with false.
bool isCancellation(std::exception_ptr error);

}  // namespace sonalith
