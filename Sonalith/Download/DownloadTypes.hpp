#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "Base/CancellationError.hpp"

namespace sonalith {

struct DownloadConfig {
  double timeout;            // seconds a hub request may stay idle
  int64_t minStallBytes;     // fewest bytes per stall window
  double stallWindow;        // seconds
  int maxConcurrentFiles;

  DownloadConfig(double timeout, int64_t minStallBytes, double stallWindow, int maxConcurrentFiles)
      : timeout(timeout), minStallBytes(minStallBytes), stallWindow(stallWindow), maxConcurrentFiles(maxConcurrentFiles) {}
  static const DownloadConfig& defaultConfig();
};

struct DownloadPhase {
  struct Listing {
    bool operator==(const Listing&) const = default;
  };
  struct Downloading {
    int completedFiles = 0;
    int totalFiles = 0;
    bool operator==(const Downloading&) const = default;
  };
  struct Compiling {
    std::string modelName;
    bool operator==(const Compiling&) const = default;
  };
  std::variant<Listing, Downloading, Compiling> value;

  static DownloadPhase listing() { return {Listing{}}; }
  static DownloadPhase downloading(int completedFiles, int totalFiles) { return {Downloading{completedFiles, totalFiles}}; }
  static DownloadPhase compiling(std::string modelName) { return {Compiling{std::move(modelName)}}; }
  bool operator==(const DownloadPhase&) const = default;
};

struct DownloadProgress {
  double fractionCompleted = 0;
  DownloadPhase phase;
};

// Called from whatever thread produced the value.
using DownloadProgressHandler = std::function<void(const DownloadProgress&)>;
// Bytes written so far for one file and the transfer's expected total (-1 when unknown).
using ByteProgressCallback = std::function<void(int64_t written, int64_t expected)>;

// A failed HTTP status as an error object of its own, so the retry policy can read the code.
class HTTPStatusError : public std::runtime_error {
 public:
  explicit HTTPStatusError(int statusCode);
  const char* domain() const { return "HTTP"; }
  int code() const { return code_; }

 private:
  int code_;
};

class DownloadError : public std::runtime_error, public ErrorLink {
 public:
  enum class Kind {
    rateLimited,
    downloadFailed,
    modelNotFound,
    htmlErrorResponse,
    invalidArtifact,
    stalled,
    networkDisabled,
    modelMissing,
    invalidResponse,
    notFound,
  };

  static DownloadError rateLimited(int statusCode, std::string message);
  static DownloadError downloadFailed(std::string path, std::exception_ptr underlying);
  static DownloadError modelNotFound(std::string path);
  static DownloadError htmlErrorResponse(std::string path, std::string snippet);
  static DownloadError invalidArtifact(std::string path, std::string reason);
  static DownloadError stalled(std::string path, double window);
  static DownloadError networkDisabled(std::string operation);
  static DownloadError modelMissing(std::string repo, std::vector<std::string> missing);
  static DownloadError invalidResponse();
  // The hub answered 404 for a repository (or a folder in it) that was listed.
  static DownloadError notFound(std::string repo, std::string folder);

  Kind kind() const { return kind_; }
  int statusCode() const { return statusCode_; }
  const std::string& path() const { return path_; }
  const std::string& detail() const { return detail_; }  // message, snippet, reason, operation or repo
  double window() const { return window_; }
  const std::vector<std::string>& missing() const { return missing_; }
  std::exception_ptr underlying() const override { return underlying_; }
  const std::string& errorDescription() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  DownloadError(Kind kind, std::string description);
  Kind kind_;
  std::string description_;
  int statusCode_ = 0;
  std::string path_;
  std::string detail_;
  double window_ = 0;
  std::vector<std::string> missing_;
  std::exception_ptr underlying_;
};

struct ProgressReporter {
  DownloadProgressHandler handler;
  double downloadPhaseWeight = 0.5;

  void report(int64_t completedBytes, int64_t totalBytes, int completedFiles, int totalFiles) const;
  // Empty when there is no handler.
  ByteProgressCallback liveBytesCallback(int64_t baseBytes, int64_t totalBytes, int fileIndex, int totalFiles) const;
};

// Shared by the transfers of one concurrent download; the fraction it emits never falls.
class ConcurrentProgress {
 public:
  struct Counters {
    std::map<int, int64_t> inFlightBytes;
    int64_t completedBytes = 0;
    int completedFiles = 0;
    double maxFraction = 0;
  };

  ConcurrentProgress(ProgressReporter reporter, int64_t totalBytes, int totalFiles);
  ByteProgressCallback liveBytesCallback(int fileIndex);
  void completeFile(int fileIndex, int64_t size);
  int completedFiles() const;

 private:
  void emitLocked(Counters& counters, int phaseFiles);

  mutable std::mutex mutex_;
  Counters state_;
  ProgressReporter reporter_;
  int64_t totalBytes_;
  int totalFiles_;
};

}  // namespace sonalith
