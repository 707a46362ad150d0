/*
 * Downloads single hub files into a partial file with resume, stall detection, validation and
 * retry, then moves each finished file into place. ensure skips a file whose size already matches
 * the listing, builds an authorised request, and calls download. Each download attempt, inside
 * RetryPolicy::withRetry, reads the partial file and its ".etag" sidecar to choose between
 * resuming with Range and If-Range, accepting an already complete partial, or starting fresh.
 * StreamingDownloadDelegate writes chunks under a mutex while an optional watchdog thread cancels
 * the transfer when too few bytes arrive in a window. Status, Content-Type, HTML sniffing, size
 * and published SHA-256 checks then decide whether the partial file is kept.
 */
#include "Sonalith/Download/FileDownloader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "Base/AppLogger.hpp"
#include "Base/AsciiText.hpp"
#include "Base/AtomicFile.hpp"
#include "Base/CancellationError.hpp"
#include "Sonalith/Download/HFClient.hpp"
#include "Sonalith/Download/HubRegistry.hpp"
#include "Sonalith/Download/ModelCache.hpp"
#include "Sonalith/Download/RetryPolicy.hpp"
#include "Base/FileDigest.hpp"
#include "Base/Uuid.hpp"
#include "Base/WriteAll.hpp"

namespace fs = std::filesystem;

namespace sonalith::FileDownloader {

namespace {

const AppLogger& logger() {
  static const AppLogger log("DownloadUtils");
  return log;
}

// A missing or unreadable file reports 0 bytes, which the resume logic treats as nothing to
// resume.
int64_t fileSize(const fs::path& p) {
  std::error_code ec;
  auto s = fs::file_size(p, ec);
  return ec ? 0 : static_cast<int64_t>(s);
}

// The partial file and its validator are always removed together, so a stale validator is never
// paired with new bytes.
void clearPartialDownload(const fs::path& partial) {
  std::error_code ec;
  fs::remove(partial, ec);
  fs::remove(sidecarPath(partial), ec);
}

std::optional<std::string> resumeValidator(const HttpResponse& response) {
  // A weak ETag (prefixed "W/") is skipped because HTTP forbids weak validators in If-Range.
  // Last-Modified is used instead when present.
  if (auto etag = response.headers.get("ETag"); etag && etag->rfind("W/", 0) != 0) return etag;
  if (auto lm = response.headers.get("Last-Modified")) return lm;
  return std::nullopt;
}

// nullopt means the file could not be opened, which is distinct from an empty sidecar.
std::optional<std::string> readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::optional<int64_t> parseInt(std::string_view s) {
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole string must parse, so "12abc" and " 12" yield nullopt. from_chars does accept a
  // leading '-'.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Start of "bytes START-END/TOTAL".
std::optional<int64_t> contentRangeStart(const std::string& value) {
  std::string_view v = value;
  if (v.rfind("bytes ", 0) != 0) return std::nullopt;
  v.remove_prefix(6);
  auto dash = v.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  return parseInt(v.substr(0, dash));
}

// This mutex guards the wait hook that tests install.
std::mutex watchdogWaitMutex;
StallWatchdogWait watchdogWait;

// The hook is returned as a copy, so the lock is not held while the watchdog waits.
StallWatchdogWait installedWatchdogWait() {
  std::lock_guard lock(watchdogWaitMutex);
  return watchdogWait;
}

// One transfer into a partial file, watched for stalls.
class StreamingDownloadDelegate {
 public:
  StreamingDownloadDelegate(fs::path destination, int64_t resumeOffset, std::string path, int64_t minStallBytes,
                            double stallWindow, ByteProgressCallback onProgress, ResponseCallback onResponse)
      : destination_(std::move(destination)),
        resumeOffset_(resumeOffset),
        path_(std::move(path)),
        minStallBytes_(minStallBytes),
        stallWindow_(stallWindow),
        onProgress_(std::move(onProgress)),
        onResponse_(std::move(onResponse)) {}

  // Closes the descriptor if run did not reach its own close, for example when the delegate is
  // destroyed during unwinding.
  ~StreamingDownloadDelegate() {
    if (fd_ >= 0) ::close(fd_);
  }

  HttpResponse run(const HttpRequest& request, const HttpSessionConfiguration& configuration, std::stop_token stop) {
    HttpTransfer transfer(configuration.proxies);
    // This raw pointer to the stack transfer is used by checkStall. The watchdog is joined before
    // run returns, so the pointer is not used after the transfer is gone.
    transfer_ = &transfer;
    // If stop is already requested, the callback runs right here, and the check below throws
    // before any thread or request starts.
    std::stop_callback onCancel(stop, [&] {
      {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
      }
      transfer.cancel();
    });
    {
      std::lock_guard lock(mutex_);
      if (cancelled_) throw CancellationError();
    }
    std::jthread watchdog;
    // The watchdog runs only when both thresholds are positive; otherwise stalls are never
    // detected.
    if (minStallBytes_ >= 1 && stallWindow_ > 0) {
      watchdog = std::jthread([this](std::stop_token ws) { watch(ws); });
    }

    std::exception_ptr transportError;
    HttpResponse response;
    try {
      HttpTransferHandlers handlers;
      handlers.onResponse = [this](const HttpResponse& r) { return responseArrived(r); };
      handlers.onData = [this](std::string_view chunk) { return dataArrived(chunk); };
      // perform gets an empty stop token because cancellation reaches it through the
      // stop_callback's transfer.cancel().
      auto [outcome, r] = transfer.perform(request, handlers, {});
      response = std::move(r);
    } catch (...) {
      transportError = std::current_exception();
    }
    // Assigning an empty jthread requests stop and joins. This must happen before the flags are
    // read, so checkStall cannot set stalled_ afterwards.
    watchdog = {};  // stops and joins the timer

    bool stalled, cancelled;
    std::exception_ptr writeError;
    std::optional<std::string> rangeProblem;
    {
      std::lock_guard lock(mutex_);
      // finished_ turns any late checkStall into a no-op. The descriptor is closed under the lock
      // so dataArrived cannot write at the same time.
      finished_ = true;
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
      stalled = stalled_;
      cancelled = cancelled_;
      writeError = writeError_;
      rangeProblem = rangeProblem_;
    }
    // The precedence is stall, then write error, then range mismatch, then transport error, then
    // cancellation. A stall-triggered cancel therefore surfaces as DownloadError::stalled rather
    // than as a transport or cancellation error.
    if (stalled) throw DownloadError::stalled(path_, stallWindow_);
    if (writeError) std::rethrow_exception(writeError);
    if (rangeProblem) {
      // The bytes on disk cannot be extended by this response, so both partial and sidecar go, and
      // the next attempt starts at zero.
      clearPartialDownload(destination_);
      throw DownloadError::invalidArtifact(path_, *rangeProblem);
    }
    if (transportError) std::rethrow_exception(transportError);
    if (cancelled) throw URLError(URLError::Code::cancelled);
    // A zero status with no other recorded error means no usable response was seen.
    if (response.statusCode == 0) throw DownloadError::invalidResponse();
    return response;
  }

 private:
  void watch(std::stop_token ws) {
    if (auto wait = installedWatchdogWait()) {
      while (wait(stallWindow_, ws)) checkStall();
      return;
    }
    std::mutex m;
    std::condition_variable_any cv;
    // Deadlines advance by a fixed window from the first one, so the time checkStall takes does
    // not shift later checks.
    auto next = std::chrono::steady_clock::now() + std::chrono::duration<double>(stallWindow_);
    while (true) {
      {
        std::unique_lock lock(m);
        // The predicate is always false, so wait_until returns false both on timeout and on stop.
        // The explicit stop_requested test is what tells them apart.
        if (cv.wait_until(lock, ws, std::chrono::time_point_cast<std::chrono::steady_clock::duration>(next),
                          [] { return false; }) ||
            ws.stop_requested())
          return;
      }
      next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(stallWindow_));
      checkStall();
    }
  }

  void checkStall() {
    bool giveUp = false;
    {
      std::lock_guard lock(mutex_);
      if (finished_ || stalled_) return;
      // For example, with a 1 MiB minimum and a 120 s window, 800 KiB written in one window counts
      // as a stall.
      const int64_t diff = bytesWritten_ - bytesAtWindowStart_;
      // The window start moves on every check, so each window is judged on its own bytes.
      bytesAtWindowStart_ = bytesWritten_;
      if (diff < minStallBytes_) {
        stalled_ = true;
        giveUp = true;
      }
    }
    if (giveUp) {
      logger().warning("Download of " + path_ + " stalled (<" + std::to_string(minStallBytes_) + " bytes in " +
                       std::to_string(static_cast<long long>(stallWindow_)) + "s); cancelling for retry.");
      // The cancel happens after the lock is released. stalled_ is latched, so only one cancel is
      // issued.
      transfer_->cancel();
    }
  }

  bool responseArrived(const HttpResponse& response) {
    // The callback sees every response, including non-2xx ones, before any range check.
    if (onResponse_) onResponse_(response);
    const int status = response.statusCode;
    // fd_ stays -1, so dataArrived ignores these chunks.
    if (status < 200 || status > 299) return true;  // body is read and dropped

    int64_t start = 0;
    // A 200 on a resume request means the server ignored Range, or If-Range found a changed
    // validator. start then stays 0 and the file is rewritten from the beginning.
    if (status == 206) {
      // Appending a range that starts elsewhere would corrupt the file without a trace.
      auto range = response.headers.get("Content-Range");
      auto rangeStart = range ? contentRangeStart(*range) : std::nullopt;
      // With resumeOffset 500, "bytes 500-999/1000" is accepted, while "bytes 0-999/1000" records
      // a range problem and returning false stops the transfer.
      if (!rangeStart || *rangeStart != resumeOffset_) {
        std::lock_guard lock(mutex_);
        rangeProblem_ = "partial response starts at byte " +
                        (rangeStart ? std::to_string(*rangeStart) : std::string("?")) + ", expected " +
                        std::to_string(resumeOffset_);
        return false;
      }
      start = resumeOffset_;
    }
    // A fresh start makes a new file instead of truncating the old one to zero: ext4 flushes a
    // file truncated to zero when it is closed, which costs a large download a long stall.
    if (start == 0) ::unlink(destination_.c_str());  // when this fails, the truncation below still runs
    // There is no O_TRUNC here; truncation to start happens below only when the size differs.
    int fd = ::open(destination_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    struct stat st {};
    // The steps run in order: open, stat, cut to start if the size differs, then seek to start.
    // For example, resuming at 500 with 600 bytes on disk cuts the file to 500 before appending.
    if (fd < 0 || ::fstat(fd, &st) != 0 || (st.st_size != start && ::ftruncate(fd, start) != 0) ||
        ::lseek(fd, start, SEEK_SET) != start) {
      // errno is saved before close can overwrite it.
      const int err = errno;
      if (fd >= 0) ::close(fd);
      std::lock_guard lock(mutex_);
      writeError_ = std::make_exception_ptr(
          fs::filesystem_error("Cannot open partial file", destination_, std::error_code(err, std::generic_category())));
      return false;
    }
    int64_t total = -1;
    if (auto range = response.headers.get("Content-Range")) {
      auto slash = range->rfind('/');
      if (slash != std::string::npos) {
        if (auto v = parseInt(std::string_view(*range).substr(slash + 1))) total = *v;
      }
      if (total < 0 && response.expectedContentLength >= 0) total = start + response.expectedContentLength;
    } else if (response.expectedContentLength >= 0) {
      // A 200 with Content-Length 1000 gives 1000. Without either header, the total stays -1.
      total = start + response.expectedContentLength;
    }
    std::lock_guard lock(mutex_);
    // Until fd_ is published here, dataArrived drops every chunk.
    fd_ = fd;
    bytesWritten_ = start;
    // The bytes already on disk are no progress of this transfer.
    bytesAtWindowStart_ = start;
    expectedTotal_ = total;
    return true;
  }

  bool dataArrived(std::string_view chunk) {
    std::optional<std::pair<int64_t, int64_t>> noted;
    bool failed = false;
    {
      std::lock_guard lock(mutex_);
      // Returning true keeps the transfer reading a body that is not written, for example the body
      // of a non-2xx response.
      if (fd_ < 0 || writeError_) return true;  // a body we do not keep
      if (!writeAll(fd_, chunk)) {
        writeError_ = std::make_exception_ptr(fs::filesystem_error(
            "Cannot write partial file", destination_, std::error_code(errno, std::generic_category())));
        failed = true;
      } else {
        // bytesWritten_ includes the resume offset, so progress callbacks receive absolute file
        // positions.
        bytesWritten_ += static_cast<int64_t>(chunk.size());
        noted.emplace(bytesWritten_, expectedTotal_);
      }
    }
    if (failed) return false;
    // The callback runs outside the lock, with values read while the lock was held.
    if (onProgress_) onProgress_(noted->first, noted->second);
    return true;
  }

  const fs::path destination_;
  const int64_t resumeOffset_;
  const std::string path_;
  const int64_t minStallBytes_;
  const double stallWindow_;
  const ByteProgressCallback onProgress_;
  const ResponseCallback onResponse_;
  HttpTransfer* transfer_ = nullptr;

  // Every field below is guarded by this mutex, because the transfer callbacks, the watchdog and
  // the stop callback touch them from different threads.
  std::mutex mutex_;
  int fd_ = -1;
  int64_t bytesWritten_ = 0;
  int64_t expectedTotal_ = -1;
  std::exception_ptr writeError_;
  std::optional<std::string> rangeProblem_;
  bool finished_ = false;
  int64_t bytesAtWindowStart_ = 0;
  bool stalled_ = false;
  bool cancelled_ = false;
};

}  // namespace

void setStallWatchdogWaitForTesting(StallWatchdogWait wait) {
  std::lock_guard lock(watchdogWaitMutex);
  watchdogWait = std::move(wait);
}

// The suffix is appended to the full name, so "a.bin.partial" becomes "a.bin.partial.etag".
fs::path sidecarPath(const fs::path& partialFile) { return fs::path(partialFile.string() + ".etag"); }
// For example, "model.bin" becomes "model.bin.partial".
fs::path partialPath(const fs::path& destination) { return fs::path(destination.string() + ".partial"); }

void validateDownloadedArtifact(const fs::path& file, const HttpResponse* response, const std::string& path,
                                int64_t expectedSize) {
  // Without a response, as when checking a partial file left from an earlier run, only the file
  // itself is examined.
  if (response) {
    if (auto type = response->headers.get("Content-Type")) {
      auto t = ascii::lowercased(*type);
      if (t.find("text/html") != std::string::npos)
        throw DownloadError::invalidArtifact(path, "server returned Content-Type: " + t);
    }
  }
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  // A missing file and a zero-byte file are both reported as "empty file".
  if (ec || size == 0) throw DownloadError::invalidArtifact(path, "empty file");
  if (std::ifstream in{file, std::ios::binary}) {
    // Only the first 512 bytes are sniffed, and gcount shrinks the buffer for shorter files.
    std::string head(512, '\0');
    in.read(head.data(), 512);
    head.resize(static_cast<size_t>(in.gcount()));
    if (HFClient::looksLikeHTML(head))
      throw DownloadError::invalidArtifact(path, "response body begins with HTML markup");
  }
  // An expectedSize below 1 skips the size comparison.
  if (expectedSize >= 1 && static_cast<int64_t>(size) != expectedSize)
    throw DownloadError::invalidArtifact(path, "size mismatch (expected " + std::to_string(expectedSize) +
                                                   " bytes, got " + std::to_string(size) + ")");
}

HttpResponse streamDownload(const HttpRequest& request, const fs::path& to, int64_t resumeOffset,
                            const std::string& path, int64_t minStallBytes, double stallWindow,
                            const std::optional<HttpSessionConfiguration>& configuration,
                            const ByteProgressCallback& onProgress, const ResponseCallback& onResponse,
                            std::stop_token stop) {
  StreamingDownloadDelegate delegate(to, resumeOffset, path, minStallBytes, stallWindow, onProgress, onResponse);
  // Without an explicit configuration, the hub client session's proxy settings are used.
  return delegate.run(request, configuration ? *configuration : HFClient::session().configuration(), stop);
}

namespace {

// Throws DownloadError::invalidArtifact when the listing published a SHA-256 the file does not have.
void verifyPublishedDigest(const fs::path& file, const RemoteFile& listed, std::stop_token stop) {
  // A listing without a digest skips hashing entirely.
  if (!listed.sha256) return;
  // Hashing takes the stop token, so a large file can be abandoned partway through.
  const auto digest = FileDigest::sha256OfFile(file, stop);
  if (digest != *listed.sha256)
    throw DownloadError::invalidArtifact(listed.path, "content differs from the published SHA-256 (expected " +
                                                          *listed.sha256 + ", got " + digest + ")");
}

}  // namespace

fs::path download(const HttpRequest& request, const std::string& path, int64_t expectedSize,
                  const std::optional<fs::path>& partialFile, const ByteProgressCallback& onProgress, int maxAttempts,
                  double minBackoff, const DownloadConfig& config,
                  const std::optional<HttpSessionConfiguration>& configuration, std::stop_token stop) {
  // The other fields of the listing are left at their defaults.
  return download(request, RemoteFile{path, expectedSize}, partialFile, onProgress, maxAttempts, minBackoff, config,
                  configuration, stop);
}

void moveIntoPlace(const fs::path& partial, const fs::path& destination) {
  std::error_code ec;
  // A plain rename is tried first. Only when it fails and a directory occupies the destination is
  // that directory deleted and the rename tried again; any other failure is thrown with both
  // paths.
  fs::rename(partial, destination, ec);
  if (!ec) return;
  if (!fs::is_directory(fs::symlink_status(destination)))
    throw fs::filesystem_error("Cannot move download into place", partial, destination, ec);
  fs::remove_all(destination);
  fs::rename(partial, destination);
}

fs::path download(const HttpRequest& request, const RemoteFile& file, const std::optional<fs::path>& partialFile,
                  const ByteProgressCallback& onProgress, int maxAttempts, double minBackoff,
                  const DownloadConfig& config, const std::optional<HttpSessionConfiguration>& configuration,
                  std::stop_token stop) {
  const std::string& path = file.path;
  const int64_t expectedSize = file.size;
  // Without a caller-supplied path, each call gets a fresh random name in the temp folder, so
  // nothing can be resumed across calls.
  const fs::path partial = partialFile ? *partialFile : fs::temp_directory_path() / (Uuid::random().text() + ".partial");
  const fs::path sidecar = sidecarPath(partial);

  return RetryPolicy::withRetry(
      path, maxAttempts, minBackoff, logger(),
      [&](int attempt) -> fs::path {
        // Offline mode is checked on every attempt, so switching it on stops later retries.
        if (HFClient::offlineMode()) throw DownloadError::networkDisabled("download(" + path + ")");
        throwIfCancelled(stop);
        HttpRequest req = request;
        const int64_t size = fileSize(partial);
        const auto validatorText = readText(sidecar);
        int64_t start = 0;
        // With no sidecar, any bytes cannot be validated and are discarded. An empty partial with
        // a sidecar starts fresh, and the 200 response then rewrites or removes that sidecar.
        if (!validatorText) {
          if (size >= 1) clearPartialDownload(partial);
        } else if (size < 1) {
          // nothing to resume
        } else if (ascii::trimmed(*validatorText).empty()) {
          clearPartialDownload(partial);
        } else if (expectedSize < 1 || size < expectedSize) {
          req.headers.set("Range", "bytes=" + std::to_string(size) + "-");
          // If the validator no longer matches, the server sends the whole file with 200, and
          // responseArrived restarts from byte 0.
          req.headers.set("If-Range", std::string(ascii::trimmed(*validatorText)));
          logger().info("Resuming " + path + " from byte " + std::to_string(size) + " (attempt " +
                        std::to_string(attempt) + ")");
          start = size;
        } else {
          // The partial already has at least the expected size, so it is checked without any
          // network request. A larger file fails the size check, and any failure clears it and
          // falls through to a fresh download at 0.
          try {
            validateDownloadedArtifact(partial, nullptr, path, expectedSize);
            verifyPublishedDigest(partial, file, stop);
            std::error_code ec;
            fs::remove(sidecar, ec);
            return partial;
          } catch (const DownloadError&) {
            clearPartialDownload(partial);
          }
        }

        auto keepSidecar = [&](const HttpResponse& r) {
          // The sidecar is written only from a full non-206 2xx response, so the validator always
          // describes bytes written from zero. A failed write is ignored, and a missing sidecar
          // makes the next attempt discard the partial.
          if (r.statusCode == 206 || r.statusCode < 200 || r.statusCode > 299) return;
          if (auto v = resumeValidator(r)) {
            try {
              writeFileAtomically(sidecar, *v);
            } catch (const std::exception&) {
            }
          } else {
            std::error_code ec;
            fs::remove(sidecar, ec);
          }
        };
        auto response = streamDownload(req, partial, start, path, config.minStallBytes, config.stallWindow,
                                       configuration, onProgress, keepSidecar, stop);
        const int status = response.statusCode;
        // Both 429 and 503 count as rate limiting. With a Retry-After value, the error is wrapped
        // in a hint that carries the wait time to the retry policy.
        if (status == 429 || status == 503) {
          auto error = DownloadError::rateLimited(
              status, "Rate limited while downloading " + path + " (HTTP " + std::to_string(status) + ")");
          if (auto wait = HFClient::retryAfter(response))
            throw RetryPolicy::RetryAfterHint(std::make_exception_ptr(error), *wait);
          throw error;
        }
        // The server refused the range, so the partial is dropped and the next attempt starts from
        // zero.
        if (status == 416) {
          clearPartialDownload(partial);
          throw DownloadError::invalidArtifact(path, "server rejected resume range (416)");
        }
        if (status < 200 || status > 299)
          throw DownloadError::downloadFailed(path, std::make_exception_ptr(HTTPStatusError(status)));
        try {
          validateDownloadedArtifact(partial, &response, path, expectedSize);
          verifyPublishedDigest(partial, file, stop);
        } catch (...) {
          // A cancellation, for example during digest hashing, keeps the partial so a later call
          // can resume it.
          if (!isCancellation(std::current_exception())) clearPartialDownload(partial);
          throw;
        }
        std::error_code ec;
        // The sidecar is removed once the file is accepted. The caller moves the partial into
        // place.
        fs::remove(sidecar, ec);
        return partial;
      },
      stop);
}

Outcome ensure(const RemoteFile& file, const std::string& repoRemotePath, const fs::path& destination,
               const std::string& revision, const std::optional<fs::path>& blockedPathRoot,
               const DownloadConfig& config, const std::optional<HttpSessionConfiguration>& configuration,
               const ByteProgressCallback& onBytes, std::stop_token stop) {
  std::error_code ec;
  // Only the size is compared against the listing; the content is not checked.
  if (ModelCache::matchesListedSize(destination, file.size)) return Outcome::alreadyPresent;
  if (fs::exists(fs::symlink_status(destination, ec)))
    logger().info("Fetching " + file.path + " again: the local copy differs from the listed size");
  if (blockedPathRoot)
    ModelCache::createDirectoryRobustly(destination.parent_path(), *blockedPathRoot);
  else
    fs::create_directories(destination.parent_path());
  // A listed size of 0 creates or empties the file without any network request.
  if (file.size == 0) {
    std::ofstream(destination, std::ios::binary);
    return Outcome::createdEmpty;
  }
  HttpRequest request;
  // The file path is percent-encoded before it is joined into the resolved URL.
  request.url = hub::resolveModel(repoRemotePath, url::percentEncodePath(file.path), revision);
  request.timeoutSeconds = config.timeout;
  HFClient::authorize(request);
  // Here download runs with 4 attempts and a minimum backoff of 1 s. The partial sits next to the
  // destination, so a later call can resume it.
  auto partial = download(request, file, partialPath(destination), onBytes, 4, 1.0, config, configuration, stop);
  moveIntoPlace(partial, destination);
  return Outcome::downloaded;
}

std::string fetchData(const std::string& address, const std::string& description, int maxAttempts, double minBackoff,
                      const std::optional<HttpSessionConfiguration>& configuration, std::stop_token stop) {
  // Offline mode is checked once before building the request and again inside each attempt.
  if (HFClient::offlineMode()) throw DownloadError::networkDisabled("fetchFile(" + description + ")");
  HttpRequest request;
  request.url = address;
  request.timeoutSeconds = 1800;
  HFClient::authorize(request);
  const HttpSession session = configuration ? HttpSession(*configuration) : HFClient::session();
  return RetryPolicy::withRetry(
      description, maxAttempts, minBackoff, logger(),
      [&](int) -> std::string {
        if (HFClient::offlineMode()) throw DownloadError::networkDisabled("fetchFile(" + description + ")");
        throwIfCancelled(stop);
        // The body is capped at HFClient::maxInMemoryBody.
        auto result = session.fetch(request, HFClient::maxInMemoryBody, stop);
        const int status = result.response.statusCode;
        if (status == 429 || status == 503) {
          auto error = DownloadError::rateLimited(
              status, "Rate limited while fetching " + description + " (HTTP " + std::to_string(status) + ")");
          if (auto wait = HFClient::retryAfter(result.response))
            throw RetryPolicy::RetryAfterHint(std::make_exception_ptr(error), *wait);
          throw error;
        }
        if (status < 200 || status > 299)
          throw DownloadError::downloadFailed(description, std::make_exception_ptr(HTTPStatusError(status)));
        // These are the same checks validateDownloadedArtifact makes on a file, apart from the
        // size comparison, applied to the in-memory body.
        if (auto type = result.response.headers.get("Content-Type")) {
          auto t = ascii::lowercased(*type);
          if (t.find("text/html") != std::string::npos)
            throw DownloadError::invalidArtifact(description, "server returned Content-Type: " + t);
        }
        if (result.body.empty()) throw DownloadError::invalidArtifact(description, "empty file");
        if (HFClient::looksLikeHTML(result.body))
          throw DownloadError::invalidArtifact(description, "response body begins with HTML markup");
        return std::move(result.body);
      },
      stop);
}

}  // namespace sonalith::FileDownloader
