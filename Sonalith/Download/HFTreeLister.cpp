/*
 * Lists the files of a hub repository by walking its tree API one folder at a time. listTree fills
 * a Walk with the caller's include rule, fetch function and result vector, then listFolder asks
 * the fetch for each page of a folder, retrying passing failures under RetryPolicy. It parses each
 * page as a JSON array, appends admitted files, and descends into an admitted folder as soon as it
 * meets it, before the rest of the page. The Walk's visited set and page counter are shared by the
 * whole recursion and bound repeats, depth and total pages. fetch builds the default page fetcher
 * over an HttpSession, and isSafeRelativePath and withoutEscapingPaths reject paths that would
 * leave the target folder.
 */
#include "Sonalith/Download/HFTreeLister.hpp"

#include <cctype>
#include <set>

#include <nlohmann/json.hpp>

#include "Base/AppLogger.hpp"
#include "Sonalith/Download/DownloadTypes.hpp"
#include "Sonalith/Download/HFClient.hpp"
#include "Sonalith/Download/HubRegistry.hpp"
#include "Sonalith/Download/RetryPolicy.hpp"
#include "Base/JsonFile.hpp"

namespace sonalith {

namespace {

// Built once, on the first call, as a function-local static.
const AppLogger& logger() {
  static const AppLogger log("HFTreeLister");
  return log;
}

// Large files carry "lfs": {"oid": <hex SHA-256 of the content>, "size": …}; the entry's own
// "oid" is a git object id, not a content digest.
std::optional<std::string> contentDigest(const nlohmann::json& entry) {
  auto lfs = entry.find("lfs");
  if (lfs == entry.end() || !lfs->is_object()) return std::nullopt;
  auto oid = lfs->find("oid");
  if (oid == lfs->end() || !oid->is_string()) return std::nullopt;
  auto hex = oid->get<std::string>();
  if (hex.size() != 64) return std::nullopt;
  // Each character is lowered before it is checked, so an upper-case digest comes back lower-case;
  // one non-hex character rejects the whole value.
  for (auto& c : hex) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return hex;
}

// The same attempts and back-off as a file transfer.
constexpr int listingAttempts = 4;
constexpr double listingMinBackoff = 1.0;

// A listing that never ends (a folder that names itself or an ancestor, folders nested without
// end, cursors without end) must fail, not exhaust the stack or run forever.
constexpr int maxFolderDepth = 32;
// Counted over the whole walk, not per folder, because Walk::pages is shared by every recursive
// call.
constexpr int maxPages = 10000;

// Holds references to listTree's arguments, so it is valid only during that call; `result` is the
// caller's vector, appended to in listing order.
struct Walk {
  const std::string& repo;
  const std::string& revision;
  const HFTreeLister::IncludeRule& include;
  const HFTreeLister::Fetch& fetch;
  std::vector<RemoteFile>& result;
  const std::stop_token& stop;
  std::set<std::string> visited;  // folders listed so far
  // Pages fetched so far across all folders, checked against maxPages before each request.
  int pages = 0;
};

// The reason goes only to the log; the caller sees a plain invalidResponse.
[[noreturn]] void refuseListing(const std::string& repo, const std::string& why) {
  logger().error("Refusing the listing of " + repo + ": " + why);
  throw DownloadError::invalidResponse();
}

// A folder entry of `folder`'s listing must lie strictly below it.
bool isStrictlyBelow(const std::string& path, const std::string& folder) {
  // Example: folder "a" admits "a/b" (longer than "a/", prefix "a", then '/'), but not "ab/c",
  // "a/" or "a" itself. The root "" admits any path.
  return folder.empty() || (path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 &&
                            path[folder.size()] == '/');
}

void listFolder(Walk& walk, const std::string& folder, int depth) {
  const std::string& repo = walk.repo;
  const auto& stop = walk.stop;
  // A second listing of the same folder fails at once, before the depth check and before any
  // request.
  if (!walk.visited.insert(folder).second) refuseListing(repo, "folder " + folder + " is listed twice");
  if (depth > maxFolderDepth)
    refuseListing(repo, "folders nest deeper than " + std::to_string(maxFolderDepth) + " levels at " + folder);
  // Page addresses already requested for this folder. A repeated cursor ends only this folder and
  // keeps what was gathered; the depth and page limits throw instead.
  std::set<std::string> fetched;
  // First page: "tree/<revision>" plus "/<folder>" below the root. percentEncodePath keeps '/', so
  // a nested folder stays several path segments.
  std::optional<std::string> next =
      hub::apiModels(repo, "tree/" + url::percentEncodePath(walk.revision) +
                               (folder.empty() ? std::string() : "/" + url::percentEncodePath(folder)));
  while (next) {
    const std::string address = *next;
    if (!fetched.insert(address).second) {
      logger().warning("Pagination cursor for " + (folder.empty() ? std::string("repo root") : folder) + " repeats " +
                       address + "; stopping after " + std::to_string(fetched.size()) + " page(s).");
      return;
    }
    if (++walk.pages > maxPages) refuseListing(repo, "more than " + std::to_string(maxPages) + " pages");
    // A passing failure of one page (5xx, rate limit, dropped connection) is retried like a file.
    const std::string label = "listing of " + repo + (folder.empty() ? std::string() : "/" + folder);
    auto page = RetryPolicy::withRetry(
        label, listingAttempts, listingMinBackoff, logger(),
        [&](int) -> HFTreeLister::Page {
          auto p = walk.fetch(address);
          const int status = p.response.statusCode;
          if (status == 429 || status == 503) {
            auto error = DownloadError::rateLimited(
                status, "Rate limited while " +
                            (folder.empty() ? std::string("listing files") : "listing files in " + folder) +
                            " (HTTP " + std::to_string(status) + ")");
            if (auto wait = HFClient::retryAfter(p.response))
              throw RetryPolicy::RetryAfterHint(std::make_exception_ptr(error), *wait);
            throw error;
          }
          if (status >= 500 && status <= 599)
            throw DownloadError::downloadFailed(label, std::make_exception_ptr(HTTPStatusError(status)));
          return p;
        },
        stop);
    const int status = page.response.statusCode;
    // This runs before the status checks, so an HTML error page, even one with status 404, is
    // reported as an HTML response and not as notFound.
    HFClient::validateJSONResponse(page.body, folder);
    if (status == 404) throw DownloadError::notFound(hub::mapRepoPath(repo), folder);
    // Any other failed status is a failure too, never an empty repository.
    if (status < 200 || status > 299) throw DownloadError::invalidResponse();
    auto json = parseJsonText(page.body);
    // Every entry is checked before any is used, so a malformed page throws before it adds a file
    // or opens a folder.
    if (!json.is_array()) throw DownloadError::invalidResponse();
    for (const auto& entry : json)
      if (!entry.is_object()) throw DownloadError::invalidResponse();
    for (const auto& entry : json) {
      auto p = entry.find("path");
      auto t = entry.find("type");
      // An entry without a string path and type is skipped, and any type other than "directory" or
      // "file" is ignored.
      if (p == entry.end() || !p->is_string() || t == entry.end() || !t->is_string()) continue;
      const auto path = p->get<std::string>();
      const auto type = t->get<std::string>();
      if (type == "directory") {
        // A folder that would leave the target folder is skipped, as its files would be.
        if (!isSafeRelativePath(path)) continue;
        // Also catches a folder listing itself, since a path is never strictly below itself.
        if (!isStrictlyBelow(path, folder))
          refuseListing(repo, "folder " + path + " is listed inside " + (folder.empty() ? std::string("the root") : folder));
        // Recursion happens mid-page, so a subfolder's files land in `result` before the parent
        // page's later entries.
        if (walk.include(path, true)) listFolder(walk, path, depth + 1);
      } else if (type == "file") {
        if (!walk.include(path, false)) continue;
        // Stays -1 when "size" is missing or jsonInteger gives no value.
        int64_t size = -1;
        if (auto s = entry.find("size"); s != entry.end()) size = jsonInteger(*s).value_or(size);
        // File paths are kept as listed; withoutEscapingPaths is what drops the escaping ones.
        walk.result.push_back(RemoteFile{path, size, contentDigest(entry)});
      }
    }
    // No next page ends this folder's loop.
    next = HFClient::nextPageURL(page.response);
  }
}

}  // namespace

std::vector<RemoteFile> HFTreeLister::listTree(const std::string& repoRemotePath, const std::string& revision,
                                               const std::string& startingAt, const IncludeRule& include,
                                               const Fetch& fetch, std::stop_token stop) {
  std::vector<RemoteFile> result;
  // Starts with nothing visited and no pages, with `startingAt` at depth 0.
  Walk walk{repoRemotePath, revision, include, fetch, result, stop, {}, 0};
  listFolder(walk, startingAt, 0);
  return result;
}

HFTreeLister::Fetch HFTreeLister::fetch(const HttpSession& session, std::stop_token stop) {
  // Captures a copy of the session and stop token, so the returned Fetch may outlive its
  // arguments.
  return [session, stop](const std::string& address) {
    // Checked on every page, so a switch to offline mode stops a listing between pages.
    if (HFClient::offlineMode()) throw DownloadError::networkDisabled("listTree(" + url::path(address) + ")");
    HttpRequest request;
    request.url = address;
    request.timeoutSeconds = 1800;
    HFClient::authorize(request);
    // A successful body over maxInMemoryBody throws dataLengthExceedsMaximum inside httpFetch; an
    // error page comes back cut at the cap.
    auto r = session.fetch(request, HFClient::maxInMemoryBody, stop);
    return Page{std::move(r.body), std::move(r.response)};
  };
}

bool isSafeRelativePath(const std::string& path) {
  // Rejects an empty path, a leading '/' and any embedded NUL before splitting.
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string::npos) return false;
  size_t start = 0;
  // Splits on '/': "a/b" passes, while "a//b", "a/b/", "./a" and "a/../b" each contain an empty,
  // "." or ".." part and fail.
  while (true) {
    auto slash = path.find('/', start);
    auto part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

std::vector<RemoteFile> withoutEscapingPaths(std::vector<RemoteFile> files) {
  // Removes in place and keeps the order of the remaining files.
  std::erase_if(files, [](const RemoteFile& f) { return !isSafeRelativePath(f.path); });
  return files;
}

}  // namespace sonalith
