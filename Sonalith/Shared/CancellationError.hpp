#pragma once

#include <stdexcept>

namespace sonalith {

// Thrown when the caller's stop token was triggered before or between steps of a long
// operation (a transfer that is already running ends with URLError `cancelled` instead).
class CancellationError : public std::runtime_error {
 public:
  CancellationError() : std::runtime_error("The operation was cancelled.") {}
};

}  // namespace sonalith
