#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace parlune::testing {

// A model hub on 127.0.0.1 (free port) serving in-memory repositories through the hub's
// file and tree endpoints, with a script of faults per path. Every request is logged with
// its target and headers.
class TestHubServer {
 public:
  enum class Validator { strongETag, weakETag, lastModified, none };

  struct Fault {
    enum class Kind {
      status,          // answer `status` with `body`/`contentType` (and "Retry-After" when set)
      shortBody,       // a complete 200 answer with only the first `bytes` bytes
      dropAfter,       // announce the full length, send `bytes` bytes, close the connection
      stall,           // send `bytes` bytes, then nothing until released or stopped
      slowFirstByte,   // send nothing until released (or stopped), then answer normally
      redirect,        // 302 to `location` (absolute or relative)
      ignoreRange,     // answer 200 with the whole file even when a range was asked
      wrongRangeStart, // answer 206 starting at `bytes` instead of the asked offset
      linkNext,        // tree page only: a "Link" header with rel="next" to `location`
    };
    Kind kind = Kind::status;
    int status = 500;
    std::string body;
    std::string contentType = "text/plain";
    std::optional<std::string> retryAfter;
    int64_t bytes = 0;
    std::string location;

    static Fault httpStatus(int status, std::string body = "error", std::string contentType = "text/plain");
    static Fault rateLimited(int status, std::string retryAfter);
    static Fault htmlPage(int status, std::string contentType = "text/html; charset=utf-8");
    static Fault shortBody(int64_t bytes);
    static Fault dropAfter(int64_t bytes);
    static Fault stall(int64_t afterBytes);
    static Fault slowFirstByte();
    static Fault redirect(std::string location);
    static Fault ignoreRange();
    static Fault wrongRangeStart(int64_t start);
    static Fault linkNext(std::string location);
  };

  struct RecordedRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::string path;    // decoded path
    std::multimap<std::string, std::string> headers;
    std::optional<std::string> header(const std::string& name) const;
  };

  TestHubServer();
  ~TestHubServer();
  TestHubServer(const TestHubServer&) = delete;
  TestHubServer& operator=(const TestHubServer&) = delete;

  std::string baseURL() const;
  // The address of a hub that has just closed: every request to it fails to connect.
  static std::string closedBaseURL();
  int port() const { return port_; }

  // Files of repository `repo` ("owner/name") at `path` (may contain "/"); folders are implied.
  void setFile(const std::string& repo, const std::string& path, std::string content,
               Validator validator = Validator::strongETag, bool sendContentLength = true);
  // Every file under `folder`, at its path relative to the folder; how many.
  size_t setFolder(const std::string& repo, const std::filesystem::path& folder);
  void removeFile(const std::string& repo, const std::string& path);
  // Entries per tree page; 0 puts everything on one page.
  void setTreePageSize(int entries);
  // Per-file size reported by the tree, in place of the real size (-1 leaves the size out).
  void setListedSize(const std::string& repo, const std::string& path, int64_t size);
  // Tree entries of files carry "lfs": {"oid": <SHA-256 of the content>, "size": …}, as the
  // hub lists large files.
  void setListsContentDigests(bool on);

  // Faults for requests whose decoded path ends with `pathSuffix` ("resolve/main/a.bin" or
  // "tree/main"), used one per request in order; afterwards the path is served normally.
  void addFaults(const std::string& pathSuffix, std::vector<Fault> faults);
  // Ends every stall and slow first byte that is waiting.
  void releaseStalls();

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requestsFor(const std::string& pathSuffix) const;
  // Blocks until `count` requests were logged in all (generous timeout); false on timeout.
  bool waitForRequests(size_t count, double timeoutSeconds = 60) const;
  // The same for requests whose decoded path ends with `pathSuffix`.
  bool waitForRequestsFor(const std::string& pathSuffix, size_t count, double timeoutSeconds = 60) const;
  void clearLog();

 private:
  struct FileEntry {
    // Shared with the responses in flight, hashed once: big files cost no copy per request.
    std::shared_ptr<const std::string> content = std::make_shared<const std::string>();
    size_t contentHash = 0;
    Validator validator;
    bool sendContentLength;
    std::optional<int64_t> listedSize;
    int generation;
    mutable std::optional<std::string> sha256 = std::nullopt;  // made when first listed
  };

  void handleResolve(const void* request, void* response);
  void handleTree(const void* request, void* response);
  std::optional<Fault> takeFault(const std::string& path);
  bool waitForRelease();

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, std::map<std::string, FileEntry>> repos_;
  std::map<std::string, std::deque<Fault>> faults_;
  std::vector<RecordedRequest> log_;
  int pageSize_ = 0;
  bool listsDigests_ = false;
  int generation_ = 0;
  bool released_ = false;
  bool stopping_ = false;
  bool listenEnded_ = false;
};

}  // namespace parlune::testing
