#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "Sonalith/Download/DownloadTypes.hpp"
#include "Sonalith/Download/HFTreeLister.hpp"
#include "Sonalith/Download/HttpClient.hpp"

namespace sonalith::FileDownloader {

enum class Outcome { alreadyPresent, createdEmpty, downloaded };

using ResponseCallback = std::function<void(const HttpResponse&)>;

// Fetches one file into its partial file (resuming by the validator in the ".etag" sidecar),
// under the retry policy; returns the completed partial file, checked against the listed size
// and, when the listing publishes one, SHA-256 (a mismatch discards it). Moving it into place is
// the caller's step. Without `partialFile` a file in the temporary folder is used.
std::filesystem::path download(const HttpRequest& request, const RemoteFile& file,
                               const std::optional<std::filesystem::path>& partialFile,
                               const ByteProgressCallback& onProgress, int maxAttempts, double minBackoff,
                               const DownloadConfig& config,
                               const std::optional<HttpSessionConfiguration>& configuration = std::nullopt,
                               std::stop_token stop = {});
// The same for a file known only by its path and size (-1: unknown).
std::filesystem::path download(const HttpRequest& request, const std::string& path, int64_t expectedSize,
                               const std::optional<std::filesystem::path>& partialFile,
                               const ByteProgressCallback& onProgress, int maxAttempts, double minBackoff,
                               const DownloadConfig& config,
                               const std::optional<HttpSessionConfiguration>& configuration = std::nullopt,
                               std::stop_token stop = {});

// Moves a completed partial file to `destination` by one rename over whatever file is there,
// so the old copy stays readable until the new one takes its place. A folder in the way is
// removed first.
void moveIntoPlace(const std::filesystem::path& partial, const std::filesystem::path& destination);

// Leaves `file` at `destination`: nothing when something is there, an empty file for a
// listed size of 0, else a download moved into place. `blockedPathRoot`, when given, lets
// plain files that block the destination's folders be replaced, below that root only.
Outcome ensure(const RemoteFile& file, const std::string& repoRemotePath, const std::filesystem::path& destination,
               const std::string& revision, const std::optional<std::filesystem::path>& blockedPathRoot,
               const DownloadConfig& config, const std::optional<HttpSessionConfiguration>& configuration,
               const ByteProgressCallback& onBytes, std::stop_token stop = {});

// A small file into memory (capped), with retries.
std::string fetchData(const std::string& url, const std::string& description, int maxAttempts, double minBackoff,
                      const std::optional<HttpSessionConfiguration>& configuration = std::nullopt,
                      std::stop_token stop = {});

// Throws DownloadError::invalidArtifact for error pages, empty files and size mismatches.
void validateDownloadedArtifact(const std::filesystem::path& file, const HttpResponse* response,
                                const std::string& path, int64_t expectedSize);

// One transfer into the partial file; returns the response once the transfer completed.
HttpResponse streamDownload(const HttpRequest& request, const std::filesystem::path& to, int64_t resumeOffset,
                            const std::string& path, int64_t minStallBytes, double stallWindow,
                            const std::optional<HttpSessionConfiguration>& configuration,
                            const ByteProgressCallback& onProgress, const ResponseCallback& onResponse,
                            std::stop_token stop = {});

// The stall watchdog's wait for its next tick: false when `stop` ended the transfer first.
// Tests install one that ticks on demand; nullptr restores the real timer. Process-wide.
using StallWatchdogWait = std::function<bool(double window, std::stop_token stop)>;
void setStallWatchdogWaitForTesting(StallWatchdogWait wait);

std::filesystem::path sidecarPath(const std::filesystem::path& partialFile);
std::filesystem::path partialPath(const std::filesystem::path& destination);

}  // namespace sonalith::FileDownloader
