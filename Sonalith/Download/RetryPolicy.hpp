#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>

#include "Base/AppLogger.hpp"
#include "Base/CancellationError.hpp"

namespace sonalith::RetryPolicy {

// Carries the server's wait advice along with the real failure; withRetry unwraps it.
class RetryAfterHint : public std::runtime_error, public ErrorLink {
 public:
  RetryAfterHint(std::exception_ptr underlying, double retryAfter);
  std::exception_ptr underlying() const override { return underlying_; }
  double retryAfter() const { return retryAfter_; }

 private:
  std::exception_ptr underlying_;
  double retryAfter_;
};

inline constexpr double serverDelayCap = 30.0;

// Waits `seconds` or until `stop` is requested; throws CancellationError then.
using Sleeper = std::function<void(double seconds, std::stop_token stop)>;
// Tests install a sleeper that records the waits instead of sleeping; nullptr restores the
// real one. Process-wide.
void setSleeperForTesting(Sleeper sleeper);

bool isRetryable(std::exception_ptr error);

namespace detail {
void run(const std::string& label, int maxAttempts, double minBackoff, const AppLogger& logger,
         const std::function<void(int attempt)>& attempt, std::stop_token stop);
}

// Runs `operation(attempt)` (attempt counted from 1) until it succeeds, fails with an error
// that is not retryable, or `maxAttempts` are used up; waits minBackoff × 2^(n−1) between
// attempts, raised to the server's advice (capped at 30 s).
template <typename Operation>
auto withRetry(const std::string& label, int maxAttempts, double minBackoff, const AppLogger& logger,
               Operation&& operation, std::stop_token stop = {}) -> decltype(operation(1)) {
  using Result = decltype(operation(1));
  std::optional<Result> result;
  detail::run(label, maxAttempts, minBackoff, logger, [&](int attempt) { result.emplace(operation(attempt)); }, stop);
  return std::move(*result);
}

}  // namespace sonalith::RetryPolicy
