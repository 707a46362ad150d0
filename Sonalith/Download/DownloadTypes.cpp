/*
 * Builds the download error values with their messages and computes the fractions that progress
 * handlers receive. The DownloadError factories each fill only the fields their kind uses and
 * compose the text that what() returns. ProgressReporter turns byte counts, or file counts when
 * the size is unknown, into a fraction clipped to 1 and scaled by downloadPhaseWeight.
 * ConcurrentProgress keeps completed and in-flight byte counts of parallel transfers under one
 * mutex, and reports the highest fraction seen so far, so the value never goes backwards.
 */
#include "Sonalith/Download/DownloadTypes.hpp"

#include <algorithm>
#include <cmath>

#include "Base/ErrorDescription.hpp"

namespace sonalith {

const DownloadConfig& DownloadConfig::defaultConfig() {
  // The settings are: a 1800 s idle timeout, a 1 MiB (1048576 byte) minimum per stall window, a
  // 120 s window, and 4 files at once.
  static const DownloadConfig config(1800, 1048576, 120, 4);
  return config;
}

HTTPStatusError::HTTPStatusError(int statusCode)
    : std::runtime_error("The operation couldn't be completed. (HTTP error " + std::to_string(statusCode) + ".)"),
      code_(statusCode) {}

// The same text feeds runtime_error and description_, and description_ is what what() returns.
DownloadError::DownloadError(Kind kind, std::string description)
    : std::runtime_error(description), kind_(kind), description_(std::move(description)) {}

DownloadError DownloadError::rateLimited(int statusCode, std::string message) {
  DownloadError e(Kind::rateLimited, "Hugging Face rate limit encountered: " + message);
  e.statusCode_ = statusCode;
  e.detail_ = std::move(message);
  return e;
}

DownloadError DownloadError::downloadFailed(std::string path, std::exception_ptr underlying) {
  // describe folds the underlying error's text into this message, while the exception itself is
  // kept in underlying_ for the error chain.
  DownloadError e(Kind::downloadFailed, "Failed to download " + path + ": " + describe(underlying));
  e.path_ = std::move(path);
  e.underlying_ = std::move(underlying);
  return e;
}

DownloadError DownloadError::modelNotFound(std::string path) {
  DownloadError e(Kind::modelNotFound, "Model file not found: " + path);
  e.path_ = std::move(path);
  return e;
}

DownloadError DownloadError::htmlErrorResponse(std::string path, std::string snippet) {
  DownloadError e(Kind::htmlErrorResponse, "HuggingFace returned HTML instead of JSON for " + path +
                                               " (rate limit or server issue): " + snippet);
  e.path_ = std::move(path);
  e.detail_ = std::move(snippet);
  return e;
}

DownloadError DownloadError::invalidArtifact(std::string path, std::string reason) {
  DownloadError e(Kind::invalidArtifact,
                  "Downloaded artifact for " + path + " is invalid (" + reason + "); refusing to cache it.");
  e.path_ = std::move(path);
  e.detail_ = std::move(reason);
  return e;
}

DownloadError DownloadError::stalled(std::string path, double window) {
  // The number of seconds is truncated toward zero for the message only, so a window of 120.9
  // reads "120s". window_ keeps the exact value.
  const auto seconds = static_cast<long long>(std::trunc(window));
  DownloadError e(Kind::stalled, "Download of " + path + " stalled (no meaningful progress for " +
                                     std::to_string(seconds) + "s); cancelled for retry.");
  e.path_ = std::move(path);
  e.window_ = window;
  return e;
}

DownloadError DownloadError::networkDisabled(std::string operation) {
  DownloadError e(Kind::networkDisabled, "Sonalith offline mode: " + operation + " blocked");
  e.detail_ = std::move(operation);
  return e;
}

DownloadError DownloadError::modelMissing(std::string repo, std::vector<std::string> missing) {
  std::string joined;
  // No separator goes before the first name, so {"a.bin", "b.bin"} becomes "a.bin, b.bin" and an
  // empty list becomes "".
  for (size_t i = 0; i < missing.size(); ++i) joined += (i ? ", " : "") + missing[i];
  DownloadError e(Kind::modelMissing, "Sonalith offline mode: required models missing for " + repo + ": " + joined);
  e.detail_ = std::move(repo);
  e.missing_ = std::move(missing);
  return e;
}

DownloadError DownloadError::invalidResponse() {
  return DownloadError(Kind::invalidResponse, "Received an invalid response from Hugging Face.");
}

DownloadError DownloadError::notFound(std::string repo, std::string folder) {
  // An empty folder leaves out the slash, giving just the repository name.
  DownloadError e(Kind::notFound, "Not found on Hugging Face: " + repo + (folder.empty() ? "" : "/" + folder));
  e.detail_ = std::move(repo);
  e.path_ = std::move(folder);
  return e;
}

// ---------------------------------------------------------------------------------------

void ProgressReporter::report(int64_t completedBytes, int64_t totalBytes, int completedFiles, int totalFiles) const {
  // The fraction starts at 1, so a download with zero files reports itself as complete.
  double f = 1.0;
  if (totalFiles != 0) {
    // Bytes are used when the total is known; otherwise files are counted. For example, 3 of 4
    // files with an unknown size gives 0.75, times a weight of 0.5, which is 0.375.
    f = totalBytes >= 1 ? static_cast<double>(completedBytes) / static_cast<double>(totalBytes)
                        : static_cast<double>(completedFiles) / static_cast<double>(totalFiles);
  }
  // The fraction is clipped so that bytes beyond the listed total never push it past 1.
  f = std::min(f, 1.0);
  if (handler) handler(DownloadProgress{f * downloadPhaseWeight, DownloadPhase::downloading(completedFiles, totalFiles)});
}

ByteProgressCallback ProgressReporter::liveBytesCallback(int64_t baseBytes, int64_t totalBytes, int fileIndex,
                                                         int totalFiles) const {
  // Callers must test the returned callback before calling it.
  if (!handler) return {};
  auto h = handler;
  const double weight = downloadPhaseWeight;
  // The handler and the numbers are captured by value, so the callback can outlive this reporter.
  // The expected-total argument is ignored.
  return [h, weight, baseBytes, totalBytes, fileIndex, totalFiles](int64_t received, int64_t) {
    // When the total size is unknown, live byte updates emit nothing, and only report() moves
    // progress forward.
    if (totalBytes < 1) return;
    // baseBytes is what earlier files completed. For example, base 600 plus 200 received out of
    // 1000 gives 0.8, times 0.5, which is 0.4.
    const double f = totalFiles < 1 ? 1.0
                                    : std::min(1.0, static_cast<double>(baseBytes + received) /
                                                        static_cast<double>(totalBytes));
    h(DownloadProgress{weight * f, DownloadPhase::downloading(fileIndex, totalFiles)});
  };
}

ConcurrentProgress::ConcurrentProgress(ProgressReporter reporter, int64_t totalBytes, int totalFiles)
    : reporter_(std::move(reporter)), totalBytes_(totalBytes), totalFiles_(totalFiles) {}

ByteProgressCallback ConcurrentProgress::liveBytesCallback(int fileIndex) {
  // Capturing this means the callback must not be called after the ConcurrentProgress is
  // destroyed.
  return [this, fileIndex](int64_t received, int64_t) {
    if (totalBytes_ < 1) return;
    std::lock_guard lock(mutex_);
    // received is the file's running total, so the entry is replaced rather than added to.
    state_.inFlightBytes[fileIndex] = received;
    emitLocked(state_, state_.completedFiles);
  };
}

void ConcurrentProgress::completeFile(int fileIndex, int64_t size) {
  std::lock_guard lock(mutex_);
  // The in-flight entry is erased before the final size is added, so a finished file's bytes are
  // never counted twice. A negative size adds nothing.
  state_.inFlightBytes.erase(fileIndex);
  state_.completedBytes += std::max<int64_t>(size, 0);
  state_.completedFiles += 1;
  emitLocked(state_, state_.completedFiles);
}

int ConcurrentProgress::completedFiles() const {
  std::lock_guard lock(mutex_);
  return state_.completedFiles;
}

// Callers hold mutex_, and the handler runs while it is held, so a handler must not call back into
// this object because std::mutex is not recursive.
void ConcurrentProgress::emitLocked(Counters& counters, int phaseFiles) {
  int64_t current = counters.completedBytes;
  for (const auto& [index, bytes] : counters.inFlightBytes) current += bytes;
  double f = 1.0;
  if (totalFiles_ >= 1) {
    f = totalBytes_ >= 1 ? static_cast<double>(current) / static_cast<double>(totalBytes_)
                         : static_cast<double>(phaseFiles) / static_cast<double>(totalFiles_);
  }
  f = std::min(f, 1.0);
  // Keeping the maximum hides drops, for example when a retried file restarts its in-flight count
  // lower than before.
  counters.maxFraction = std::max(counters.maxFraction, f * reporter_.downloadPhaseWeight);
  if (reporter_.handler)
    reporter_.handler(DownloadProgress{counters.maxFraction, DownloadPhase::downloading(phaseFiles, totalFiles_)});
}

}  // namespace sonalith
