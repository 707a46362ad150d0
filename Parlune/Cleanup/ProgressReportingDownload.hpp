#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace sonalith {
class HttpTransfer;
}

namespace parlune {

// One plain GET of a whole file into a new file, with byte-count progress and cancellation
// that may come from any thread, also before the transfer exists. No token, no ranges, no
// retry; redirects are followed. Used by PinnedModel only.
class ProgressReportingDownload final {
 public:
  struct Outcome {
    int statusCode = 0;          // of the last hop; the body was written only for 200
    bool exceededLimit = false;  // more than `maxBytes` arrived; the transfer was stopped
  };

  ProgressReportingDownload();
  ~ProgressReportingDownload();
  ProgressReportingDownload(const ProgressReportingDownload&) = delete;
  ProgressReportingDownload& operator=(const ProgressReportingDownload&) = delete;

  // Runs the transfer on the calling thread, creating `destination` (which must not exist) and
  // writing the body of a 200 answer there. `progress` gets the bytes received so far after
  // each piece, on the calling thread. Throws the transfer's URLError (`cancelled` after
  // cancel()) and file-system errors.
  Outcome start(const std::string& url, const std::filesystem::path& destination, int64_t maxBytes,
                const std::function<void(int64_t)>& progress);
  // Safe from any thread, before, during or after start().
  void cancel();

 private:
  void finish();

  std::mutex lock_;
  std::shared_ptr<sonalith::HttpTransfer> task_;
  bool isCancelled_ = false;
};

}  // namespace parlune
