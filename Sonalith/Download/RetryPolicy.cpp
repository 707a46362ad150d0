/*
 * Retries an operation with exponential backoff. run calls the attempt and unwraps a
 * RetryAfterHint into its real failure and the server's delay. It then asks isRetryable whether to
 * continue, logs the wait and sleeps through the current sleeper, which a stop request can cut
 * short. The sleeper is process-wide state guarded by sleeperMutex. setSleeperForTesting replaces
 * it, and currentSleeper copies it out under the lock.
 */
#include "Sonalith/Download/RetryPolicy.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "Base/CancellationError.hpp"
#include "Sonalith/Download/DownloadTypes.hpp"
#include "Sonalith/Download/HttpClient.hpp"
#include "Base/ErrorDescription.hpp"

namespace sonalith::RetryPolicy {

namespace {

std::mutex sleeperMutex;
Sleeper installedSleeper;

void realSleep(double seconds, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // The predicate is never true, so the wait ends only at the deadline or when stop is requested.
  cv.wait_until(lock, stop, until, [] { return false; });
  throwIfCancelled(stop);
}

// A failure's text as the first sentence of the retry note: its own full stop, or one added.
std::string asSentence(std::string text) {
  // An empty text becomes ".". For example, "timed out" becomes "timed out." and "failed!" is kept
  // as it is.
  if (text.empty() || (text.back() != '.' && text.back() != '!' && text.back() != '?')) text += '.';
  return text;
}

Sleeper currentSleeper() {
  std::lock_guard lock(sleeperMutex);
  // A copy is returned so that the sleep runs outside the lock. An empty installed function falls
  // back to realSleep.
  return installedSleeper ? installedSleeper : Sleeper(&realSleep);
}

}  // namespace

RetryAfterHint::RetryAfterHint(std::exception_ptr underlying, double retryAfter)
    : std::runtime_error(describe(underlying)), underlying_(std::move(underlying)), retryAfter_(retryAfter) {}

void setSleeperForTesting(Sleeper sleeper) {
  std::lock_guard lock(sleeperMutex);
  installedSleeper = std::move(sleeper);
}

// A null pointer is not retryable. Any exception type not caught below is not retryable either.
bool isRetryable(std::exception_ptr error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const URLError& e) {
    switch (e.code()) {
      case URLError::Code::timedOut:
      case URLError::Code::cannotFindHost:
      case URLError::Code::cannotConnectToHost:
      case URLError::Code::networkConnectionLost:
      case URLError::Code::dnsLookupFailed:
      case URLError::Code::resourceUnavailable:
      case URLError::Code::notConnectedToInternet:
      case URLError::Code::secureConnectionFailed: return true;
      default: return false;
    }
  } catch (const DownloadError& e) {
    switch (e.kind()) {
      case DownloadError::Kind::rateLimited:
      case DownloadError::Kind::stalled:
      case DownloadError::Kind::invalidArtifact: return true;
      case DownloadError::Kind::downloadFailed:
        try {
          // downloadFailed is retried only for an underlying HTTPStatusError in the range 500 to
          // 599. For example, 503 is retried and 404 is not. A missing underlying error, or any
          // other kind, gives false.
          if (e.underlying()) std::rethrow_exception(e.underlying());
        } catch (const HTTPStatusError& status) {
          return status.code() >= 500 && status.code() <= 599;
        } catch (...) {
        }
        return false;
      default: return false;
    }
  } catch (...) {
    return false;
  }
}

namespace detail {

void run(const std::string& label, int maxAttempts, double minBackoff, const AppLogger& logger,
         const std::function<void(int attempt)>& attempt, std::stop_token stop) {
  for (int n = 1;; ++n) {
    std::exception_ptr failure;
    std::optional<double> serverDelay;
    try {
      attempt(n);
      return;
    } catch (const RetryAfterHint& hint) {
      // The hint itself is never judged or rethrown. Only its underlying failure is.
      failure = hint.underlying();
      serverDelay = hint.retryAfter();
    } catch (...) {
      failure = std::current_exception();
    }
    // With a maxAttempts of 1 or less, the first failure is rethrown at once.
    if (n >= maxAttempts || !isRetryable(failure)) std::rethrow_exception(failure);

    // For example, minBackoff 0.5 at n = 3 gives 0.5 × 2² = 2.0 s.
    const double backoff = minBackoff * std::pow(2.0, n - 1);
    // A server delay of 45 is capped to 30. The wait is then max(2.0, 30) = 30, and the note
    // "(server Retry-After)" is logged.
    const double server = serverDelay ? std::min(*serverDelay, serverDelayCap) : 0.0;
    const double wait = std::max(backoff, server);
    char waitText[64];
    std::snprintf(waitText, sizeof waitText, "%.1f", wait);
    logger.warning("Download attempt " + std::to_string(n) + " for " + label + " failed: " + asSentence(describe(failure)) +
                   " Retrying in " + waitText + "s" + (backoff < server ? " (server Retry-After)" : "") + ".");
    // A CancellationError from the sleeper propagates out of run and ends the retries.
    currentSleeper()(wait, stop);
  }
}

}  // namespace detail

}  // namespace sonalith::RetryPolicy
