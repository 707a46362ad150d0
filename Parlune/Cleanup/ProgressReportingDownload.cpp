/*
 * Streams one HTTP GET into a newly created file on the calling thread. start publishes its
 * HttpTransfer under the mutex so that cancel() from any thread can reach it. A cancel that came
 * earlier is replayed once the task exists, and the Finish guard drops the task on every exit. The
 * data callback enforces the byte limit, writes each piece and reports progress, capturing any
 * exception so nothing unwinds through the transfer; start rethrows it afterwards.
 */
#include "Parlune/Cleanup/ProgressReportingDownload.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string_view>
#include <system_error>
#include <utility>

#include "Sonalith/Download/HttpClient.hpp"
#include "Sonalith/Download/HubRegistry.hpp"
#include "Base/WriteAll.hpp"

namespace fs = std::filesystem;

namespace parlune {

namespace {

// A transfer that sends nothing for this long has failed; the same bound a system session
// puts on an idle request.
constexpr double idleTimeoutSeconds = 60;

// Closes the descriptor on every exit from start, throws included; the file itself stays for the
// caller to remove.
struct OutputFile {
  int fd;
  ~OutputFile() {
    if (fd >= 0) ::close(fd);
  }
};

fs::filesystem_error fileError(const char* what, const fs::path& path, int code) {
  return fs::filesystem_error(what, path, std::error_code(code, std::generic_category()));
}

}  // namespace

ProgressReportingDownload::ProgressReportingDownload() = default;
ProgressReportingDownload::~ProgressReportingDownload() = default;

ProgressReportingDownload::Outcome ProgressReportingDownload::start(const std::string& url, const fs::path& destination,
                                                                    int64_t maxBytes,
                                                                    const std::function<void(int64_t)>& progress) {
  // O_EXCL makes creation fail when the destination exists, so an existing file is never
  // overwritten or appended to.
  OutputFile out{::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)};
  if (out.fd < 0) throw fileError("Cannot create the download file", destination, errno);

  auto task = std::make_shared<sonalith::HttpTransfer>(sonalith::hub::proxySettings());
  bool cancelled = false;
  {
    std::lock_guard guard(lock_);
    task_ = task;
    // Read under the lock that publishes task_, so a concurrent cancel() either finds the task or
    // has already set the flag.
    cancelled = isCancelled_;
  }
  if (cancelled) task->cancel();
  struct Finish {
    ProgressReportingDownload* self;
    ~Finish() { self->finish(); }
  } finishing{this};

  Outcome outcome;
  int64_t received = 0;
  std::exception_ptr failure;  // nothing may be thrown through the transfer's callbacks
  sonalith::HttpTransferHandlers handlers;
  handlers.onResponse = [&](const sonalith::HttpResponse& response) {
    outcome.statusCode = response.statusCode;
    // Returning false for any other status stops the transfer before a body is written.
    return response.statusCode == 200;
  };
  handlers.onData = [&](std::string_view piece) {
    // Checked before writing, so no more than maxBytes reach the file, e.g. limit 7'755, 7'000
    // received and a 1'000-byte piece stops the transfer.
    if (received + static_cast<int64_t>(piece.size()) > maxBytes) {
      outcome.exceededLimit = true;
      return false;
    }
    try {
      if (!sonalith::writeAll(out.fd, piece)) throw fileError("Cannot write the download file", destination, errno);
      received += static_cast<int64_t>(piece.size());
      if (progress) progress(received);
    } catch (...) {
      failure = std::current_exception();
      return false;
    }
    return true;
  };
  sonalith::HttpRequest request;
  request.url = url;
  request.timeoutSeconds = idleTimeoutSeconds;
  task->perform(request, std::move(handlers));
  if (failure) std::rethrow_exception(failure);
  // The copy is moved into place and then trusted by its size: its bytes must be on disk first.
  if (outcome.statusCode == 200 && !outcome.exceededLimit && ::fdatasync(out.fd) != 0)
    throw fileError("Cannot write the download file", destination, errno);
  return outcome;
}

void ProgressReportingDownload::finish() {
  std::lock_guard guard(lock_);
  task_.reset();
}

void ProgressReportingDownload::cancel() {
  std::shared_ptr<sonalith::HttpTransfer> task;
  {
    std::lock_guard guard(lock_);
    // The flag is set first, so a start() that has not yet published its task cancels the task
    // itself.
    isCancelled_ = true;
    task = task_;
  }
  // Called outside the lock, so the transfer's cancel cannot deadlock with a start() taking lock_.
  if (task) task->cancel();
}

}  // namespace parlune
