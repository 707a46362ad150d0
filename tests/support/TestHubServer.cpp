#include "tests/support/TestHubServer.hpp"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "Base/FileDigest.hpp"

namespace parlune::testing {

namespace {

// The handlers take untyped pointers; these two cast them back to the httplib types the routes
// pass in.
const httplib::Request& asRequest(const void* p) { return *static_cast<const httplib::Request*>(p); }
httplib::Response& asResponse(void* p) { return *static_cast<httplib::Response*>(p); }

// Example: hash 42 at generation 3 gives "42-3", sent as "\"42-3\"" for strong tags and W/"42-3"
// for weak ones. The Last-Modified value cycles every 7 generations.
std::string validatorValue(TestHubServer::Validator v, size_t contentHash, int generation) {
  const auto hash = std::to_string(contentHash) + "-" + std::to_string(generation);
  switch (v) {
    case TestHubServer::Validator::strongETag: return "\"" + hash + "\"";
    case TestHubServer::Validator::weakETag: return "W/\"" + hash + "\"";
    case TestHubServer::Validator::lastModified: {
      // A distinct date per generation, so a replaced file gets a new validator.
      static const char* days[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
      return std::string(days[generation % 7]) + ", 0" + std::to_string(1 + generation % 7) +
             " Jan 2026 10:00:00 GMT";
    }
    // An empty value means handleResolve sends neither ETag nor Last-Modified.
    case TestHubServer::Validator::none: return {};
  }
  return {};
}

// An empty suffix matches every string.
bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

using Fault = TestHubServer::Fault;

// Each factory sets kind plus the field that kind reads: bytes for the body and range faults,
// location for redirect and linkNext.
Fault Fault::httpStatus(int status, std::string body, std::string contentType) {
  Fault f;
  f.kind = Kind::status;
  f.status = status;
  f.body = std::move(body);
  f.contentType = std::move(contentType);
  return f;
}
// A status fault whose Retry-After both handlers send along with the body.
Fault Fault::rateLimited(int status, std::string retryAfter) {
  Fault f = httpStatus(status, "slow down");
  f.retryAfter = std::move(retryAfter);
  return f;
}
Fault Fault::htmlPage(int status, std::string contentType) {
  return httpStatus(status, "<!DOCTYPE html>\n<html><head><title>Sign in</title></head><body>Portal</body></html>",
                    std::move(contentType));
}
// shortBody shortens the declared body; dropAfter drops the connection after that many bytes;
// stall waits for releaseStalls() at that point and then drops.
Fault Fault::shortBody(int64_t bytes) {
  Fault f;
  f.kind = Kind::shortBody;
  f.bytes = bytes;
  return f;
}
Fault Fault::dropAfter(int64_t bytes) {
  Fault f;
  f.kind = Kind::dropAfter;
  f.bytes = bytes;
  return f;
}
Fault Fault::stall(int64_t afterBytes) {
  Fault f;
  f.kind = Kind::stall;
  f.bytes = afterBytes;
  return f;
}
Fault Fault::slowFirstByte() {
  Fault f;
  f.kind = Kind::slowFirstByte;
  return f;
}
Fault Fault::redirect(std::string location) {
  Fault f;
  f.kind = Kind::redirect;
  f.location = std::move(location);
  return f;
}
Fault Fault::ignoreRange() {
  Fault f;
  f.kind = Kind::ignoreRange;
  return f;
}
Fault Fault::wrongRangeStart(int64_t start) {
  Fault f;
  f.kind = Kind::wrongRangeStart;
  f.bytes = start;
  return f;
}
Fault Fault::linkNext(std::string location) {
  Fault f;
  f.kind = Kind::linkNext;
  f.location = std::move(location);
  return f;
}

// Compares names case-insensitively and returns the first matching entry.
std::optional<std::string> TestHubServer::RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return v;
  }
  return std::nullopt;
}

TestHubServer::TestHubServer() : server_(std::make_unique<httplib::Server>()) {
  server_->set_logger([this](const httplib::Request& req, const httplib::Response&) { (void)req; });
  // Runs before routing, so requests no route matches are logged too. Returning Unhandled lets
  // routing go on.
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    RecordedRequest r;
    r.method = req.method;
    r.target = req.target;
    r.path = req.path;
    for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
    {
      std::lock_guard lock(mutex_);
      log_.push_back(std::move(r));
    }
    changed_.notify_all();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Groups: 1 the "owner/name" repo, 2 the revision, 3 an optional folder with its leading slash.
  server_->Get(R"(/api/models/([^/]+/[^/]+)/tree/([^/]+)(/.*)?)",
               [this](const httplib::Request& req, httplib::Response& res) { handleTree(&req, &res); });
  // Groups: 1 repo, 2 revision, 3 the file path, which may contain slashes.
  server_->Get(R"(/([^/]+/[^/]+)/resolve/([^/]+)/(.+))",
               [this](const httplib::Request& req, httplib::Response& res) { handleResolve(&req, &res); });
  server_->set_keep_alive_max_count(100);
  // Idle kept-alive connections hold the shutdown up to this long.
  server_->set_keep_alive_timeout(1);
  // The OS picks a free port; a value of 0 or less means binding failed.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test hub: cannot bind to 127.0.0.1");
  // listenEnded_ lets the constructor tell a loop that exited early from one not yet started.
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    {
      std::lock_guard lock(mutex_);
      listenEnded_ = true;
    }
    changed_.notify_all();
  });
  // stop() is lost when it comes before the accept loop runs, so wait for the loop.
  std::unique_lock lock(mutex_);
  while (!server_->is_running() && !listenEnded_) changed_.wait_for(lock, std::chrono::milliseconds(1));
  // The thread must be joined before throwing, because destroying a joinable std::thread calls
  // std::terminate.
  if (listenEnded_) {
    lock.unlock();
    thread_.join();
    throw std::runtime_error("test hub: the accept loop ended at once");
  }
}

// stopping_ is set first so handlers blocked in waitForRelease wake up and return; otherwise
// stop() and join() could wait on them.
TestHubServer::~TestHubServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  server_->stop();
  thread_.join();
}

std::string TestHubServer::baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

// The temporary server is destroyed on return, so at that point nothing listens on the returned
// port.
std::string TestHubServer::closedBaseURL() {
  TestHubServer closed;
  return closed.baseURL();
}

// generation_ grows on every call, so re-setting identical content still yields a new validator.
void TestHubServer::setFile(const std::string& repo, const std::string& path, std::string content, Validator validator,
                            bool sendContentLength) {
  std::lock_guard lock(mutex_);
  const size_t hash = std::hash<std::string>{}(content);
  repos_[repo][path] = FileEntry{std::make_shared<const std::string>(std::move(content)), hash, validator,
                                 sendContentLength, std::nullopt, ++generation_};
}

// Walks the folder recursively and serves each regular file under its relative path with forward
// slashes. Returns how many files were set.
size_t TestHubServer::setFolder(const std::string& repo, const std::filesystem::path& folder) {
  size_t served = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    setFile(repo, std::filesystem::relative(entry.path(), folder).generic_string(),
            std::string(std::istreambuf_iterator<char>(in), {}));
    ++served;
  }
  return served;
}

// repos_[repo] creates an empty repo if missing, so its root listing then answers an empty array
// instead of 404.
void TestHubServer::removeFile(const std::string& repo, const std::string& path) {
  std::lock_guard lock(mutex_);
  repos_[repo].erase(path);
}

void TestHubServer::setTreePageSize(int entries) {
  std::lock_guard lock(mutex_);
  pageSize_ = entries;
}

// A negative size leaves the "size" field out of the listing.
void TestHubServer::setListedSize(const std::string& repo, const std::string& path, int64_t size) {
  std::lock_guard lock(mutex_);
  repos_[repo][path].listedSize = size;
}

void TestHubServer::setListsContentDigests(bool on) {
  std::lock_guard lock(mutex_);
  listsDigests_ = on;
}

// Faults are appended, and each matching request takes them in order, first in first out.
void TestHubServer::addFaults(const std::string& pathSuffix, std::vector<Fault> faults) {
  std::lock_guard lock(mutex_);
  auto& q = faults_[pathSuffix];
  for (auto& f : faults) q.push_back(std::move(f));
}

// released_ stays set, so every later stall or slow first byte passes at once.
void TestHubServer::releaseStalls() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

std::vector<TestHubServer::RecordedRequest> TestHubServer::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<TestHubServer::RecordedRequest> TestHubServer::requestsFor(const std::string& pathSuffix) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : log_)
    if (endsWith(r.path, pathSuffix)) out.push_back(r);
  return out;
}

// Counts every request logged since the last clearLog(); returns false if the timeout runs out
// first.
bool TestHubServer::waitForRequests(size_t count, double timeoutSeconds) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds), [&] { return log_.size() >= count; });
}

bool TestHubServer::waitForRequestsFor(const std::string& pathSuffix, size_t count, double timeoutSeconds) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds), [&] {
    return static_cast<size_t>(std::count_if(log_.begin(), log_.end(), [&](const RecordedRequest& r) {
             return endsWith(r.path, pathSuffix);
           })) >= count;
  });
}

void TestHubServer::clearLog() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

// Takes one fault per request, from the first suffix in faults_'s order that ends the path and
// still has one queued.
std::optional<Fault> TestHubServer::takeFault(const std::string& path) {
  std::lock_guard lock(mutex_);
  for (auto& [suffix, queue] : faults_) {
    if (!queue.empty() && endsWith(path, suffix)) {
      Fault f = std::move(queue.front());
      queue.pop_front();
      return f;
    }
  }
  return std::nullopt;
}

// Returns false when the server is stopping; the caller then abandons the response.
bool TestHubServer::waitForRelease() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return released_ || stopping_; });
  return !stopping_;
}

void TestHubServer::handleTree(const void* reqp, void* resp) {
  const auto& req = asRequest(reqp);
  auto& res = asResponse(resp);
  const std::string repo = req.matches[1];
  const std::string revision = req.matches[2];
  // Group 3 is empty when the URL names no folder.
  std::string folder = req.matches.size() > 3 ? std::string(req.matches[3]) : std::string();
  if (!folder.empty() && folder.front() == '/') folder.erase(0, 1);

  auto fault = takeFault(req.path);
  std::optional<std::string> linkOverride;
  if (fault) {
    if (fault->kind == Fault::Kind::status) {
      res.status = fault->status;
      if (fault->retryAfter) res.set_header("Retry-After", *fault->retryAfter);
      res.set_content(fault->body, fault->contentType);
      return;
    }
    // If the server stops while waiting, the handler returns without setting a response.
    if (fault->kind == Fault::Kind::slowFirstByte && !waitForRelease()) return;
    if (fault->kind == Fault::Kind::redirect) {
      res.status = 302;
      res.set_header("Location", fault->location);
      return;
    }
    // The listing is served as usual, but with this Link instead of the computed one.
    if (fault->kind == Fault::Kind::linkNext) linkOverride = fault->location;
  }

  nlohmann::json entries = nlohmann::json::array();
  int pageSize;
  {
    std::lock_guard lock(mutex_);
    pageSize = pageSize_;
    auto it = repos_.find(repo);
    if (it == repos_.end()) {
      res.status = 404;
      res.set_content(R"({"error":"Repository not found"})", "application/json");
      return;
    }
    const std::string prefix = folder.empty() ? std::string() : folder + "/";
    std::set<std::string> dirs;
    // The root always exists, even for an empty repo; a subfolder is 404 unless some path lies
    // under it.
    bool any = folder.empty();
    for (const auto& [path, entry] : it->second) {
      if (path.rfind(prefix, 0) != 0) continue;
      any = true;
      auto rest = path.substr(prefix.size());
      auto slash = rest.find('/');
      // Deeper paths collapse into one entry per direct subfolder: in folder "a", "a/b/c.bin"
      // lists directory "a/b" once.
      if (slash != std::string::npos) {
        auto dir = prefix + rest.substr(0, slash);
        if (dirs.insert(dir).second) entries.push_back({{"type", "directory"}, {"path", dir}, {"oid", "0"}});
      } else {
        nlohmann::json e = {{"type", "file"}, {"path", path}, {"oid", "1"}};
        const int64_t size = entry.listedSize.value_or(static_cast<int64_t>(entry.content->size()));
        if (size >= 0) e["size"] = size;
        if (listsDigests_) {
          // The digest is computed on first listing and cached in the entry.
          if (!entry.sha256) entry.sha256 = sonalith::FileDigest::sha256OfBytes(*entry.content);
          e["lfs"] = {{"oid", *entry.sha256}, {"size", entry.content->size()}, {"pointerSize", 134}};
        }
        entries.push_back(e);
      }
    }
    if (!any) {
      res.status = 404;
      res.set_content(R"({"error":"Entry not found"})", "application/json");
      return;
    }
  }
  size_t cursor = 0;
  // cursor indexes the full entry list; a non-numeric value makes stoul throw.
  if (req.has_param("cursor")) cursor = std::stoul(req.get_param_value("cursor"));
  nlohmann::json page = nlohmann::json::array();
  // A page size of 0 or less turns paging off. With 5 entries, size 2 and cursor 2, entries 2–3
  // are sent and the next cursor is 4.
  size_t end = pageSize > 0 ? std::min(entries.size(), cursor + static_cast<size_t>(pageSize)) : entries.size();
  for (size_t i = cursor; i < end; ++i) page.push_back(entries[i]);
  if (linkOverride) {
    res.set_header("Link", "<" + *linkOverride + ">; rel=\"next\"");
  } else if (end < entries.size()) {
    std::string next = baseURL() + "/api/models/" + repo + "/tree/" + revision + (folder.empty() ? "" : "/" + folder) +
                       "?cursor=" + std::to_string(end);
    res.set_header("Link", "<" + next + ">; rel=\"next\"");
  }
  res.set_content(page.dump(), "application/json");
}

void TestHubServer::handleResolve(const void* reqp, void* resp) {
  const auto& req = asRequest(reqp);
  auto& res = asResponse(resp);
  // We answer ranges ourselves, so faults can break them on purpose.
  const_cast<httplib::Request&>(req).ranges.clear();
  const std::string repo = req.matches[1];
  const std::string path = req.matches[3];

  auto fault = takeFault(req.path);
  if (fault && fault->kind == Fault::Kind::status) {
    res.status = fault->status;
    if (fault->retryAfter) res.set_header("Retry-After", *fault->retryAfter);
    res.set_content(fault->body, fault->contentType);
    return;
  }
  if (fault && fault->kind == Fault::Kind::redirect) {
    res.status = 302;
    res.set_header("Location", fault->location);
    return;
  }
  // Here a slow first byte aborted by shutdown answers 503.
  if (fault && fault->kind == Fault::Kind::slowFirstByte && !waitForRelease()) {
    res.status = 503;
    return;
  }

  std::shared_ptr<const std::string> content;
  std::string validator;
  Validator kind;
  bool sendLength;
  {
    std::lock_guard lock(mutex_);
    auto r = repos_.find(repo);
    auto f = r == repos_.end() ? nullptr : &r->second;
    // When the repo is missing, e stays a default iterator and is never compared.
    auto e = f ? f->find(path) : decltype(f->begin()){};
    if (!f || e == f->end()) {
      res.status = 404;
      res.set_content("Entry not found", "text/plain");
      return;
    }
    // Copying the shared_ptr keeps this body alive while it streams, even if setFile replaces the
    // entry.
    content = e->second.content;
    kind = e->second.validator;
    validator = validatorValue(kind, e->second.contentHash, e->second.generation);
    sendLength = e->second.sendContentLength;
  }
  if (kind == Validator::strongETag || kind == Validator::weakETag) res.set_header("ETag", validator);
  if (kind == Validator::lastModified) res.set_header("Last-Modified", validator);

  const int64_t size = static_cast<int64_t>(content->size());
  int64_t start = 0;
  int status = 200;
  if (req.has_header("Range") && !(fault && fault->kind == Fault::Kind::ignoreRange)) {
    auto range = req.get_header_value("Range");
    int64_t asked = 0;
    // Only the start of "bytes=N-…" is read: "bytes=100-199" gives 100. Without the prefix, asked
    // stays 0.
    if (range.rfind("bytes=", 0) == 0) asked = std::stoll(range.substr(6));
    bool rangeApplies = true;
    // If If-Range doesn't match, the whole body is sent with 200.
    if (req.has_header("If-Range")) {
      // Weak tags never match If-Range.
      rangeApplies = kind != Validator::weakETag && kind != Validator::none &&
                     req.get_header_value("If-Range") == validator;
    }
    if (rangeApplies) {
      if (asked >= size) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        res.set_content("", "text/plain");
        return;
      }
      start = asked;
      status = 206;
    }
  }
  // Forces a 206 from the fault's byte, clamped to the size, whatever the request asked.
  if (fault && fault->kind == Fault::Kind::wrongRangeStart) {
    start = std::min(fault->bytes, size);
    status = 206;
  }
  res.status = status;
  // Example: start 40 of 100 bytes gives "bytes 40-99/100".
  if (status == 206)
    res.set_header("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(size - 1) + "/" +
                                        std::to_string(size));

  int64_t length = size - start;
  std::optional<int64_t> cutAfter;  // bytes of this body after which we stop
  bool stallAtCut = false;
  if (fault) {
    switch (fault->kind) {
      // length is also the declared Content-Length when one is sent, so the headers agree with the
      // shortened body.
      case Fault::Kind::shortBody: length = std::min(length, fault->bytes); break;
      case Fault::Kind::dropAfter: cutAfter = fault->bytes; break;
      case Fault::Kind::stall:
        cutAfter = fault->bytes;
        stallAtCut = true;
        break;
      default: break;
    }
  }
  const std::string type = "application/octet-stream";
  auto provide = [this, content, start, length, cutAfter, stallAtCut](size_t offset, httplib::DataSink& sink) {
    // Example: length 100 with dropAfter 30 writes 30 bytes; the next call returns false and the
    // connection drops.
    const int64_t limit = cutAfter ? std::min<int64_t>(*cutAfter, length) : length;
    if (static_cast<int64_t>(offset) >= limit) {
      if (cutAfter && stallAtCut) waitForRelease();
      if (cutAfter) return false;  // drop the connection
      // Chunked responses need done() to end the stream.
      if (sink.done) sink.done();
      return true;
    }
    // Writes at most 1 MiB per call.
    const int64_t n = std::min<int64_t>(limit - static_cast<int64_t>(offset), 1 << 20);
    return sink.write(content->data() + start + offset, static_cast<size_t>(n));
  };
  // Without a declared length, httplib sends the body chunked.
  if (sendLength) {
    res.set_content_provider(static_cast<size_t>(length), type,
                             [provide](size_t offset, size_t, httplib::DataSink& sink) { return provide(offset, sink); });
  } else {
    res.set_chunked_content_provider(type, [provide](size_t offset, httplib::DataSink& sink) { return provide(offset, sink); });
  }
}

}  // namespace parlune::testing
