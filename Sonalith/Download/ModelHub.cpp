/*
 * Downloads model repositories from the hub into local cache folders and loads the compiled models
 * from them, repairing the cache once when a load fails. Both download paths take a folder lock,
 * recursive within the process and backed by an flock on a sibling lock file across processes.
 * They list the remote tree through an include rule, prepare the folder for the revision, and
 * fetch each file that is absent or of another size. On the load side, a failure that a new copy
 * could cure leads to a repair: local files are compared with the listing by size and SHA-256,
 * what differs is fetched again, and the load runs again. A thread-local record of failed reads
 * points the repair at the file that failed, and a last diagnosis logs whether the files are
 * truncated or intact.
 */
#include "Sonalith/Download/ModelHub.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "Sonalith/Catalog/ModelNames.hpp"
#include "Base/CancellationError.hpp"
#include "Sonalith/Download/FileDownloader.hpp"
#include "Sonalith/Download/HFClient.hpp"
#include "Base/Environment.hpp"
#include "Base/FileDigest.hpp"
#include "Base/ErrorDescription.hpp"
#include "Sonalith/Shared/MLModelConfigurationUtils.hpp"
#include "Base/SystemInfo.hpp"

namespace fs = std::filesystem;

namespace sonalith::ModelHub {

namespace {

bool endsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}
bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Returns the text after the last slash, or the whole string when there is none: "a/b/c.json"
// gives "c.json".
std::string lastComponent(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool isBundleName(const std::string& name) { return endsWith(name, ".mlmodelc") || endsWith(name, ".mlpackage"); }

// One directory prefix per required name, with a trailing slash so that it matches only that
// folder's contents: sub-path "q4" and name "Enc.mlmodelc" give "q4/Enc.mlmodelc/".
std::vector<std::string> includePatterns(const std::optional<std::string>& subPath, const std::set<std::string>& names) {
  std::vector<std::string> patterns;
  for (const auto& name : names)
    patterns.push_back(subPath && !subPath->empty() ? *subPath + "/" + name + "/" : name + "/");
  return patterns;
}

// Lexical test for lying under root without being root: with root /m, /m/a passes while /m and
// /m/../x fail. A relative path against an absolute root yields an empty relation and so false.
bool isStrictlyBelow(const fs::path& path, const fs::path& root) {
  const auto rel = path.lexically_normal().lexically_relative(root.lexically_normal());
  return !rel.empty() && *rel.begin() != ".." && *rel.begin() != "." && !rel.is_absolute();
}

}  // namespace

bool offlineMode() { return HFClient::offlineMode(); }
void setOfflineMode(bool on) { HFClient::setOfflineMode(on); }
const HttpSession& session() { return HFClient::session(); }

namespace detail {

const AppLogger& logger() {
  static const AppLogger log("DownloadUtils");
  return log;
}

// Shared by every FolderLock on the same lock file in this process. The recursive mutex serialises
// threads and lets one thread nest locks, depth counts nested holders, and fd is the lock-file
// descriptor while the outermost holder has it, or -1.
struct FolderLock::State {
  std::recursive_mutex mutex;
  fs::path lockFile;
  // Touched only by the thread that holds `mutex`.
  int depth = 0;
  int fd = -1;
};

// A trailing slash is dropped first so that the name comes from the last real component:
// /data/models/repoA/ gives /data/models/.repoA.lock.
fs::path folderLockFile(const fs::path& folder) {
  fs::path normal = fs::absolute(folder).lexically_normal();
  if (!normal.has_filename()) normal = normal.parent_path();
  // Next to the folder, not inside it: emptying or removing the folder must not drop the lock.
  return normal.parent_path() / ("." + normal.filename().string() + ".lock");
}

namespace {

// Returns a descriptor that holds an exclusive flock, or -1 when the file cannot be opened or
// locked; on -1 the caller goes on with the in-process lock only, so a failed file lock is not an
// error.
int lockAcrossProcesses(const fs::path& lockFile) {
  std::error_code ec;
  fs::create_directories(lockFile.parent_path(), ec);
  // O_CLOEXEC keeps the descriptor, and with it the lock, out of exec'd child processes; mode 0600
  // limits a new file to its owner.
  const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    logger().info("No lock against other processes at " + lockFile.string() + ": " + std::strerror(errno));
    return -1;
  }
  // A non-blocking attempt comes first only so that waiting on another process can be logged; the
  // blocking wait follows.
  int rc = ::flock(fd, LOCK_EX | LOCK_NB);
  if (rc != 0 && errno == EWOULDBLOCK) {
    logger().info("Waiting for another process that uses the folder of " + lockFile.string());
    // A blocking flock interrupted by a signal is retried; any other failure leaves rc non-zero.
    while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
  }
  // Covers a failed blocking wait and a non-blocking failure other than EWOULDBLOCK; the
  // descriptor is closed so that none is left open.
  if (rc != 0) {
    logger().warning("Cannot lock " + lockFile.string() + " against other processes: " + std::strerror(errno));
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Blocks until no other thread of this process holds the folder; the same thread may enter again
// without blocking.
FolderLock::FolderLock(std::shared_ptr<State> state) : state_(std::move(state)), lock_(state_->mutex) {
  // The in-process lock first, so one process holds the file lock once, for its outermost holder.
  if (state_->depth++ == 0) state_->fd = lockAcrossProcesses(state_->lockFile);
}

// Does nothing when its unique_lock owns no mutex. Otherwise the last nested holder closes the
// descriptor before the unique_lock member releases the mutex, so no other thread can find depth
// zero while the file lock is still held.
FolderLock::~FolderLock() {
  if (!lock_.owns_lock()) return;
  if (--state_->depth == 0 && state_->fd >= 0) {
    ::close(state_->fd);  // releases the file lock
    state_->fd = -1;
  }
}

// Maps each lock-file path to one shared State, so that FolderLocks on one folder share one mutex:
// "models/a" and "models/a/" both normalise to the same .a.lock.
FolderLock lockFolder(const fs::path& folder) {
  static std::mutex mapMutex;
  static std::map<std::string, std::shared_ptr<FolderLock::State>> states;
  std::shared_ptr<FolderLock::State> state;
  {
    // The map mutex is released before the folder mutex is awaited, so a thread blocked on one
    // folder does not hold up lookups for others.
    std::lock_guard lock(mapMutex);
    const auto file = folderLockFile(folder);
    auto& slot = states[file.string()];
    if (!slot) {
      slot = std::make_shared<FolderLock::State>();
      slot->lockFile = file;
    }
    state = slot;  // entries live for the process; there are a handful of folders
  }
  return FolderLock(std::move(state));
}

// Renders names as a bracketed list of quoted strings for log lines, for example ["a", "b"].
std::string renderList(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? ", \"" : "\"") + names[i] + "\"";
  return out + "]";
}

}  // namespace detail

using detail::logger;

// Builds the filter that the tree lister applies to each listed path: for a directory it decides
// whether to descend, for a file whether to download it. An empty pattern list accepts everything,
// limited to the sub-path when there is one.
HFTreeLister::IncludeRule repoIncludeRule(const std::optional<std::string>& subPathIn,
                                          const std::vector<std::string>& patterns) {
  // An empty sub-path is folded into none, so the rule never tests for a bare "/" prefix.
  std::optional<std::string> subPath = subPathIn && !subPathIn->empty() ? subPathIn : std::nullopt;
  return [subPath, patterns](const std::string& path, bool isDirectory) {
    // True for a bundle folder itself and for anything inside one, at any depth.
    const bool inBundle = endsWith(path, ".mlmodelc") || endsWith(path, ".mlpackage") ||
                          path.find(".mlmodelc/") != std::string::npos || path.find(".mlpackage/") != std::string::npos;
    const bool under = subPath && startsWith(path, *subPath + "/");
    auto matched = [&] {
      return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return startsWith(path, p); });
    };
    auto leadsTo = [&] {
      // A directory leads to a pattern when the pattern continues below it: directory "q4" leads
      // to "q4/Enc.mlmodelc/", so the lister descends into the ancestors of required bundles.
      return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return startsWith(p, path + "/"); });
    };
    if (!isDirectory) {
      if (subPath) {
        if (patterns.empty()) return under;
        // Bundle files under a sub-path need both tests: with sub-path "q4",
        // "q4/Dec.mlmodelc/model.mil" is skipped unless Dec.mlmodelc is required.
        if (inBundle) return matched() && under;
        // Loose files under the sub-path also pass by extension, so .json, .model and .bin files
        // come along without being named.
        return under && (matched() || endsWith(path, ".json") || endsWith(path, ".model") || endsWith(path, ".bin"));
      }
      if (patterns.empty()) return true;
      // Without a sub-path a file passes when it lies inside a required bundle, is named exactly
      // like a pattern without its slash, or ends in .json or .txt.
      return matched() ||
             std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return p == path + "/"; }) ||
             endsWith(path, ".json") || endsWith(path, ".txt");
    }
    if (!subPath) return patterns.empty() || matched() || leadsTo();
    if (inBundle) {
      // With no patterns, only the sub-path folder and the folders below it are entered.
      if (patterns.empty()) return path == *subPath || under;
      // A bundle directory under a sub-path is entered when it is a required bundle or lies inside
      // one (path plus "/" starts with the pattern), or when it leads to one.
      return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return startsWith(path + "/", p); }) ||
             leadsTo();
    }
    // A plain directory passes when it is the sub-path, lies below it, or lies on the way to a
    // pattern; entering it downloads nothing by itself, since files are filtered on their own.
    return path == *subPath || under || matched() || leadsTo();
  };
}

// Downloads a repository's required models, plus any additional names, into directory/folderName,
// one file at a time, under the folder lock.
void download(Repo repo, const fs::path& directory, const RepoDownloadOptions& options) {
  const auto folderName = hub::folderName(repo);
  // Checked before the lock is taken, so an offline caller fails at once instead of waiting on
  // another process.
  if (offlineMode()) throw DownloadError::networkDisabled("download(" + folderName + ")");
  const fs::path repoFolder = directory / folderName;
  auto folderLock = detail::lockFolder(repoFolder);
  logger().info("Downloading " + folderName + " from HuggingFace...");

  // A caller's own configuration gets a session of its own for the listing; otherwise the shared
  // session is used.
  const HttpSession listingSession = options.configuration ? HttpSession(*options.configuration) : session();
  const auto remote = hub::remotePath(repo);
  const auto revision = hub::revision(repo);
  const auto subPath = hub::subPath(repo);
  auto required = hub::requiredModelNames(repo, options.variant);
  // Additional names join the set, so any that duplicate the repository's own names collapse into
  // one.
  required.insert(options.additionalModelNames.begin(), options.additionalModelNames.end());
  const auto patterns = includePatterns(subPath, required);
  const auto& handler = options.progressHandler;

  if (handler) handler(DownloadProgress{0.0, DownloadPhase::listing()});
  auto fetch = HFTreeLister::fetch(listingSession, options.stop);
  auto files = withoutEscapingPaths(HFTreeLister::listTree(remote, revision, subPath.value_or(""),
                                                           repoIncludeRule(subPath, patterns), fetch, options.stop));

  // With a sub-path, required non-bundle names that the sub-path listing did not yield (compared
  // by last component) are looked for by a second listing from the root. Its rule rejects every
  // directory and keeps only files with those last components, so a required "tokenizer.json"
  // absent under "q4" is taken from the root.
  if (subPath && !subPath->empty()) {
    std::set<std::string> found;
    for (const auto& f : files) found.insert(lastComponent(f.path));
    std::set<std::string> missing;
    for (const auto& name : required)
      if (!isBundleName(name) && !found.count(lastComponent(name))) missing.insert(lastComponent(name));
    if (!missing.empty()) {
      auto rootFiles = withoutEscapingPaths(HFTreeLister::listTree(
          remote, revision, "",
          [&](const std::string& path, bool isDirectory) { return !isDirectory && missing.count(lastComponent(path)); },
          fetch, options.stop));
      // The root files keep their paths through localRelativePath, since they do not start with
      // the sub-path, so they land at the top of the repository folder.
      files.insert(files.end(), rootFiles.begin(), rootFiles.end());
    }
  }

  // Prepared only after listing succeeded, so a failed listing never empties the folder for a
  // revision change.
  ModelCache::prepareForDownload(repoFolder, revision);
  const int n = static_cast<int>(files.size());
  logger().info("Found " + std::to_string(n) + " files to download");
  int64_t total = 0;
  // Unknown (negative) sizes count as zero in the total.
  for (const auto& f : files) total += std::max<int64_t>(f.size, 0);
  int64_t done = 0;
  const ProgressReporter reporter{handler, 0.5};

  for (int i = 0; i < n; ++i) {
    throwIfCancelled(options.stop);
    const auto& file = files[static_cast<size_t>(i)];
    const auto relative = ModelCache::localRelativePath(file.path, subPath);
    const fs::path destination = repoFolder / relative;
    auto live = reporter.liveBytesCallback(done, total, i, n);
    std::error_code ec;
    // A file already present at its listed size counts as done and is not fetched; this is how an
    // interrupted download resumes file by file.
    if (ModelCache::matchesListedSize(destination, file.size)) {
      done += std::max<int64_t>(file.size, 0);
      continue;
    }
    // A copy of another size is damaged; it is replaced once the new one is complete.
    if (fs::exists(fs::symlink_status(destination, ec)))
      logger().info("Fetching " + relative + " again: the local copy differs from the listed size");
    // Parent folders are made even through stray files below the repository folder; a blocking
    // file at or above it makes this throw.
    ModelCache::createDirectoryRobustly(destination.parent_path(), repoFolder);
    if (file.size == 0) {
      // An empty file is made without any request; the temporary ofstream also truncates an
      // existing entry of another size.
      std::ofstream(destination, std::ios::binary);
      continue;
    }
    HttpRequest request;
    // The file path is percent-encoded here and the revision inside resolveModel, so names with
    // spaces or "#" still form a valid URL.
    request.url = hub::resolveModel(remote, url::percentEncodePath(file.path), revision);
    request.timeoutSeconds = options.config.timeout;
    HFClient::authorize(request);
    auto partial = FileDownloader::download(request, file, FileDownloader::partialPath(destination), live, 4, 1.0,
                                            options.config, options.configuration, options.stop);
    FileDownloader::moveIntoPlace(partial, destination);  // same folder, so a rename
    done += std::max<int64_t>(file.size, 0);
    const int k = i + 1;
    // Logs every tenth file and the last one: with n = 23 that is after 10, 20 and 23.
    if (k % 10 == 0 || k == n)
      logger().info("Downloaded " + std::to_string(k) + "/" + std::to_string(n) + " files");
    reporter.report(done, total, k, n);
  }

  // Checks only that each required model name now exists in the folder; the first one missing in
  // ascending order throws modelNotFound.
  ModelCache::verifyModelsPresent(repoFolder, required);
  logger().info("Downloaded all required models for " + folderName);
}

// Mirrors one sub-folder of a repository below localRoot: each listed file goes to localRoot
// joined with its listed path, and up to maxConcurrentFiles workers fetch files concurrently.
void download(Repo repo, const std::string& subdirectory, const fs::path& localRoot,
              const SubdirectoryDownloadOptions& options) {
  // The prepared folder may be emptied (a revision change), so it must lie strictly below
  // the local root. The empty sub-folder, the whole repository, prepares the root itself: only
  // for a repository at "main", whose preparation never empties a folder.
  const bool whole = subdirectory.empty() && hub::revision(repo) == "main";
  // Root /r with sub-folder "tts/en" prepares /r/tts/en; an empty sub-folder at "main" prepares
  // /r.
  const fs::path prepared = whole ? localRoot : localRoot / subdirectory;
  // An empty sub-folder at another revision also fails here, since /r is not strictly below /r.
  if (!whole && (!ModelNames::isSafeRelativePath(subdirectory) || !isStrictlyBelow(prepared, localRoot)))
    throw std::invalid_argument("Unsafe repository sub-folder: \"" + subdirectory + "\"");
  const auto folderName = hub::folderName(repo);
  if (offlineMode()) throw DownloadError::networkDisabled("download(" + folderName + "/" + subdirectory + ")");
  // Each prepared folder has its own lock, so mirrors of different sub-folders of one root can run
  // at once.
  auto folderLock = detail::lockFolder(prepared);
  const HttpSession listingSession = options.configuration ? HttpSession(*options.configuration) : session();
  const auto& handler = options.progressHandler;
  if (handler) handler(DownloadProgress{0.0, DownloadPhase::listing()});

  const auto remote = hub::remotePath(repo);
  const auto revision = hub::revision(repo);
  auto skip = options.shouldSkip;
  // The rule ignores the directory flag: shouldSkip sees folders and files alike, and whatever it
  // does not skip is listed.
  auto files = withoutEscapingPaths(HFTreeLister::listTree(
      remote, revision, subdirectory, [skip](const std::string& path, bool) { return !(skip && skip(path)); },
      HFTreeLister::fetch(listingSession, options.stop), options.stop));
  ModelCache::prepareForDownload(prepared, revision);
  const int n = static_cast<int>(files.size());
  logger().info("Found " + std::to_string(n) + " files in " + subdirectory);

  int64_t total = 0;
  for (const auto& f : files) total += std::max<int64_t>(f.size, 0);
  const ProgressReporter reporter{handler, 1.0};
  reporter.report(0, total, 0, n);
  ConcurrentProgress progress(reporter, total, n);

  if (n > 0) {
    // The worker count is clamped to 1..n, so a zero or negative maxConcurrentFiles still gives
    // one worker.
    const int width = std::max(1, std::min(n, options.config.maxConcurrentFiles));
    std::stop_source group;
    // The group stop source lets one failing worker stop all the others, and the caller's stop is
    // forwarded into it while forward lives.
    std::stop_callback forward(options.stop, [&group] { group.request_stop(); });
    std::atomic<int> next{0};
    std::mutex errorMutex;
    std::exception_ptr firstError;
    auto worker = [&] {
      while (!group.stop_requested()) {
        // Workers claim indices from a shared atomic counter, so each file goes to exactly one
        // worker, and a worker returns once the counter passes n.
        const int i = next.fetch_add(1);
        if (i >= n) return;
        const auto& file = files[static_cast<size_t>(i)];
        try {
          ByteProgressCallback onBytes;
          // A byte callback is made only for files of known positive size, and only when a
          // progress handler is set.
          if (file.size > 0 && handler) onBytes = progress.liveBytesCallback(i);
          auto outcome = FileDownloader::ensure(file, remote, localRoot / file.path, revision, std::nullopt,
                                                options.config, options.configuration, onBytes, group.get_token());
          progress.completeFile(i, file.size);
          const int c = progress.completedFiles();
          // Files that ensure found already present still count as completed but write no log
          // line.
          if (outcome != FileDownloader::Outcome::alreadyPresent && (c % 5 == 0 || c == n))
            logger().info("Downloaded " + std::to_string(c) + "/" + std::to_string(n) + " " + subdirectory + " files");
        } catch (...) {
          {
            std::lock_guard lock(errorMutex);
            // Only the first error is kept; any later error, from a worker stopped by the group,
            // is dropped.
            if (!firstError) firstError = std::current_exception();
          }
          group.request_stop();
          return;
        }
      }
    };
    {
      std::vector<std::jthread> workers;
      for (int w = 0; w < width; ++w) workers.emplace_back(worker);
    }
    // A worker's error comes first; failing that, a caller cancellation that stopped the workers
    // early is reported here.
    if (firstError) std::rethrow_exception(firstError);
    throwIfCancelled(options.stop);
  }
  logger().info("Downloaded " + subdirectory + " from " + folderName);
}

std::string fetchFile(const std::string& address, const std::string& description, int maxAttempts, double minBackoff,
                      std::stop_token stop) {
  if (offlineMode()) throw DownloadError::networkDisabled("fetchFile(" + description + ")");
  return FileDownloader::fetchData(address, description, maxAttempts, minBackoff, std::nullopt, stop);
}

// Reads the whole body into memory, up to HFClient::maxInMemoryBody, with a 1800-second timeout
// and the token as authorize allows. Any status outside 200..299, such as 404 or 304, becomes
// downloadFailed wrapping an HTTPStatusError.
std::pair<std::string, HttpResponse> fetchWithAuth(const std::string& address, std::stop_token stop) {
  if (offlineMode()) throw DownloadError::networkDisabled("fetchWithAuth(" + address + ")");
  HttpRequest request;
  request.url = address;
  request.timeoutSeconds = 1800;
  HFClient::authorize(request);
  auto result = session().fetch(request, HFClient::maxInMemoryBody, stop);
  const int status = result.response.statusCode;
  if (status < 200 || status > 299)
    throw DownloadError::downloadFailed(address, std::make_exception_ptr(HTTPStatusError(status)));
  return {std::move(result.body), std::move(result.response)};
}

// ---- load side ----------------------------------------------------------------------

namespace {
// A bundle that could not be read for a passing reason (I/O, memory): a new copy cures nothing.
bool isTransientLoadFailure(std::exception_ptr error) {
  try {
    // Rethrowing inside the try is how the stored exception's type is tested. Only the platform's
    // transientFailure code and bad_alloc count; anything else may be cured by a new copy.
    std::rethrow_exception(error);
  } catch (const platform::ModelError& e) {
    return e.code() == platform::ModelError::Code::transientFailure;
  } catch (const std::bad_alloc&) {
    return true;
  } catch (...) {
    return false;
  }
}

std::string loadFailureText(const std::string& asset, const fs::path& path, const std::string& cause,
                            const std::string& outcome) {
  // Gives, for example, "bundle 'A.mlmodelc' at /m/A.mlmodelc failed to load (bad header);
  // <outcome>", with the "; " part left out when the outcome is empty.
  return asset + " at " + path.string() + " failed to load (" + cause + ")" + (outcome.empty() ? "" : "; " + outcome);
}
}  // namespace

ModelLoadError::ModelLoadError(fs::path path, const std::string& asset, const std::string& cause,
                               const std::string& outcome, std::exception_ptr last)
    : std::runtime_error(loadFailureText(asset, path, cause, outcome)), path_(std::move(path)), cause_(std::move(last)) {}

std::string ModelLoadError::assetName(const fs::path& path) {
  const auto name = path.filename().string();
  // /m/Enc.mlmodelc gives "bundle 'Enc.mlmodelc'", and /m/vocab.json gives "'vocab.json'".
  return (isBundleName(name) ? "bundle '" : "'") + name + "'";
}

namespace {
// The files whose read failed during this thread's current load attempt, with their error; the
// innermost read names the file.
struct FailedRead {
  std::exception_ptr error;
  fs::path path;
};
// Thread-local, so loads on different threads keep separate records; each load attempt in
// withRecovery clears it first.
thread_local std::vector<FailedRead> failedReads;

std::optional<fs::path> failedPath(std::exception_ptr error) {
  // The first record for an error is the innermost read, because outer reads add no second record
  // for the same error.
  for (const auto& r : failedReads)
    if (r.error == error) return r.path;
  return std::nullopt;
}
}  // namespace

// Runs read, and on any exception records the path unless a nested readAssetImpl already recorded
// that error, then rethrows it unchanged; a bundle read that fails inside a nested file read so
// keeps the nested file's path.
void readAssetImpl(const fs::path& path, const std::function<void()>& read) {
  try {
    read();
  } catch (...) {
    const auto error = std::current_exception();
    if (!failedPath(error)) failedReads.push_back({error, path});
    throw;
  }
}

std::shared_ptr<platform::Model> loadModel(const fs::path& bundle, const platform::ModelConfiguration& configuration,
                                           std::stop_token stop) {
  // The whole platform load is one read of the bundle path, so a failure is charged to the bundle
  // unless a nested read claimed it.
  return readAsset(bundle, [&] { return platform::Model::load(bundle, configuration, stop); });
}

namespace detail {

std::vector<std::string> incompleteForLoad(Repo repo, const fs::path& folder, const std::set<std::string>& requiredFiles) {
  // A marker for another revision makes every required file count as incomplete, since the
  // folder's contents belong to that revision.
  if (!ModelCache::revisionMatches(folder, hub::revision(repo)))
    return std::vector<std::string>(requiredFiles.begin(), requiredFiles.end());
  return ModelCache::incompleteFiles(folder, requiredFiles);
}

// Repair runs only for failures that a fresh copy might cure. The checks run in this order:
// offline mode, cancellation, retryable network errors, then passing read or memory failures.
// Offline mode so wins even over a cancellation.
bool shouldRepair(std::exception_ptr error) {
  const auto text = describe(error);
  if (offlineMode()) {
    logger().warning("Offline mode: load failed and re-download blocked. " + text);
    return false;
  }
  if (isCancellation(error)) {
    logger().info("Load cancelled; preserving model cache. " + text);
    return false;
  }
  if (RetryPolicy::isRetryable(error)) {
    logger().warning("Load failed with transient network error; preserving model cache for resume. " + text);
    return false;
  }
  if (isTransientLoadFailure(error)) {
    logger().warning("Load failed for a passing reason (reading or memory); preserving model cache. " + text);
    return false;
  }
  logger().warning("First load failed: " + text);
  logger().info("Checking the cache against the hub and fetching again what differs\u2026");
  return true;
}

// Lists only the required names and their contents. With a sub-path each name gets the sub-path
// prefix, unless the folder mirrors the repository, in which case the names are used as repository
// paths as given.
std::vector<RemoteFile> listRequired(Repo repo, const std::set<std::string>& requiredFiles, std::stop_token stop,
                                     bool mirrorsRepository = false) {
  const auto subPath = hub::subPath(repo);
  std::vector<std::string> patterns;
  for (const auto& name : requiredFiles)
    patterns.push_back(subPath && !subPath->empty() && !mirrorsRepository ? *subPath + "/" + name : name);
  auto rule = [patterns](const std::string& path, bool isDirectory) {
    for (const auto& p : patterns) {
      // A path matches when it equals a pattern or lies inside it; a directory also matches when
      // it is an ancestor of a pattern, as "q4" is for "q4/Enc.mlmodelc".
      if (path == p || startsWith(path, p + "/")) return true;
      if (isDirectory && startsWith(p, path + "/")) return true;
    }
    return false;
  };
  return withoutEscapingPaths(HFTreeLister::listTree(hub::remotePath(repo), hub::revision(repo), subPath.value_or(""),
                                                     rule, HFTreeLister::fetch(session(), stop), stop));
}

// Compares each listed required file with its local copy and returns what to fetch. A missing file
// is only queued. A file that is not a regular file, has another size or fails its published
// SHA-256 is removed and queued. Names in fresh, just fetched, are skipped.
RepairReport repairCache(Repo repo, const fs::path& folder, const std::set<std::string>& requiredFiles,
                         const std::set<std::string>& failingNames, std::stop_token stop,
                         const std::set<std::string>& fresh, bool mirrorsRepository) {
  // When no failing name is known, every required file counts as failing.
  const std::set<std::string>& failing = failingNames.empty() ? requiredFiles : failingNames;
  auto ofFailing = [&](const std::string& relative) {
    return std::any_of(failing.begin(), failing.end(),
                       [&](const std::string& name) { return relative == name || startsWith(relative, name + "/"); });
  };
  RepairReport report;
  std::error_code ec;
  auto removeForRefetch = [&](const std::string& relative, const std::string& why) {
    logger().info("Removing " + (folder / relative).string() + " for re-download (" + why + ")");
    // Removal errors go into ec and are not checked; the file is queued all the same.
    fs::remove_all(folder / relative, ec);
    report.refetched.push_back(relative);
    report.download = true;
  };

  std::vector<RemoteFile> listed;
  try {
    listed = listRequired(repo, requiredFiles, stop, mirrorsRepository);
  } catch (const std::exception& e) {
    // Without the hub nothing can be fetched: the cache stays as it is.
    if (isCancellation(std::current_exception()) || RetryPolicy::isRetryable(std::current_exception())) throw;
    logger().warning(std::string("Cannot compare the cache with the hub listing: ") + e.what());
    // Nothing can be checked, so only what failed gets a fresh copy.
    for (const auto& name : failing)
      if (fs::exists(fs::symlink_status(folder / name, ec))) removeForRefetch(name, "no listing to check it against");
    report.download = true;
    return report;
  }
  report.listed = true;

  // A mirrored folder keeps listed paths as local paths; otherwise the sub-path prefix is dropped.
  const auto subPath = mirrorsRepository ? std::nullopt : hub::subPath(repo);
  bool failingDamageFound = false;
  std::vector<std::pair<std::string, RemoteFile>> unverifiedOfFailing;
  for (const auto& file : listed) {
    const auto relative = ModelCache::localRelativePath(file.path, subPath);
    if (fresh.count(relative)) continue;
    const fs::path local = folder / relative;
    if (!fs::exists(fs::symlink_status(local, ec))) {
      report.download = true;  // missing, or still a partial file that the download resumes
      report.fetch.push_back(file);
      failingDamageFound = failingDamageFound || ofFailing(relative);
      continue;
    }
    std::optional<std::string> damage;
    if (!fs::is_regular_file(local, ec)) {
      damage = "not a file";
    } else if (const auto size = static_cast<int64_t>(fs::file_size(local, ec)); file.size >= 0 && size != file.size) {
      damage = "size " + std::to_string(size) + ", listed " + std::to_string(file.size);
    } else if (file.sha256) {
      try {
        if (FileDigest::sha256OfFile(local, stop) == *file.sha256)
          ++report.verifiedByDigest;
        else
          damage = "content differs from the published SHA-256";
      } catch (const fs::filesystem_error& e) {
        // A filesystem_error while hashing counts as damage and carries its message; other
        // exceptions propagate.
        damage = e.code().message();
      }
    } else if (ofFailing(relative)) {
      // Same size and no digest: the decision waits until every file has been seen, because it
      // depends on damage found elsewhere in the failing model.
      unverifiedOfFailing.emplace_back(relative, file);
    } else {
      // Files of other models without a digest are kept on their size alone and counted.
      ++report.sizeOnly;
    }
    if (damage) {
      removeForRefetch(relative, *damage);
      report.fetch.push_back(file);
      report.damageFound = true;
      failingDamageFound = failingDamageFound || ofFailing(relative);
    }
  }
  // A size says nothing about the bytes inside a file: when nothing explains the failure,
  // the failing model's unverifiable files get one fresh copy.
  for (const auto& [relative, file] : unverifiedOfFailing) {
    // Take failing Enc.mlmodelc with one digest mismatch and two weight files without a digest:
    // the mismatch explains the failure, so both are kept and counted by size only. With no
    // mismatch, both are removed and fetched again.
    if (failingDamageFound) {
      ++report.sizeOnly;
    } else {
      removeForRefetch(relative, "no published digest to check it against");
      report.fetch.push_back(file);
    }
  }
  return report;
}

}  // namespace detail

namespace {

void downloadRequired(Repo repo, const fs::path& directory, const std::set<std::string>& requiredFiles,
                      const LoadOptions& options);
void diagnose(Repo repo, const fs::path& directory, const std::set<std::string>& requiredFiles,
              const RepairReport& tried, bool mirrorsRepository);

// Downloads what the cache lacks; a failure here ends the load without any repair.
void ensureCached(Repo repo, const fs::path& directory, const std::set<std::string>& requiredFiles,
                  const LoadOptions& options) {
  // A caller-supplied ensure replaces the whole check, as for an engine that handles its own
  // download.
  if (options.ensure) {
    options.ensure();
    return;
  }
  const fs::path folder = directory / hub::folderName(repo);
  auto incomplete = detail::incompleteForLoad(repo, folder, requiredFiles);
  if (incomplete.empty()) {
    logger().info("Found " + hub::folderName(repo) + " locally, no download needed");
    return;
  }
  // Offline, missing files are an error naming each incomplete file instead of starting a
  // download.
  if (offlineMode()) {
    logger().error("Offline mode: required models missing or incomplete at " + folder.string() + ": " +
                   detail::renderList(incomplete));
    throw DownloadError::modelMissing(hub::folderName(repo), incomplete);
  }
  logger().info("Models missing or incomplete in cache at " + folder.string() + ": " + detail::renderList(incomplete));
  // Downloads the whole required set; download skips files already present at their listed size.
  downloadRequired(repo, directory, requiredFiles, options);
}

void downloadRequired(Repo repo, const fs::path& directory, const std::set<std::string>& requiredFiles,
                      const LoadOptions& options) {
  RepoDownloadOptions d;
  d.variant = options.variant;
  // Names beyond the repository's own required set for the variant go in as additional names, so
  // that download fetches them too.
  const auto own = hub::requiredModelNames(repo, options.variant);
  for (const auto& name : requiredFiles)
    if (!own.count(name)) d.additionalModelNames.insert(name);
  d.config = options.config;
  d.progressHandler = options.progressHandler;
  d.stop = options.stop;
  download(repo, directory, d);
}

// Fetches the listed files a repair found missing or removed, each into its place.
void fetchListed(Repo repo, const fs::path& folder, const std::vector<RemoteFile>& files, const LoadOptions& options) {
  // Local paths are computed the same way repairCache computed them, so each fetched file replaces
  // exactly what the repair removed or found missing.
  const auto subPath = options.mirrorsRepository ? std::nullopt : hub::subPath(repo);
  const auto remote = hub::remotePath(repo);
  const auto revision = hub::revision(repo);
  int64_t total = 0;
  for (const auto& f : files) total += std::max<int64_t>(f.size, 0);
  const ProgressReporter reporter{options.progressHandler, 0.5};
  int64_t done = 0;
  const int n = static_cast<int>(files.size());
  for (int i = 0; i < n; ++i) {
    const auto& file = files[static_cast<size_t>(i)];
    const auto live = reporter.liveBytesCallback(done, total, i, n);
    FileDownloader::ensure(file, remote, folder / ModelCache::localRelativePath(file.path, subPath), revision, folder,
                           options.config, std::nullopt, live, options.stop);
    // Unknown sizes count as zero, so done never exceeds total.
    done += std::max<int64_t>(file.size, 0);
    reporter.report(done, total, i + 1, n);
  }
}

// The existence check of a model load; downloads what is missing. A failure here ends the
// load without any repair.
void ensureModelsPresent(Repo repo, const fs::path& directory, const std::set<std::string>& names,
                         const LoadOptions& options) {
  fs::create_directories(directory);
  const fs::path folder = directory / hub::folderName(repo);
  std::vector<std::string> missing;
  // Only the names are checked here, not their contents: a bundle that exists but is damaged is
  // left to the load and its repair.
  if (ModelCache::revisionMatches(folder, hub::revision(repo))) {
    missing = ModelCache::missingModels(folder, names);
  } else {
    missing.assign(names.begin(), names.end());
  }
  if (missing.empty()) {
    logger().info("Found " + hub::folderName(repo) + " locally, no download needed");
    // A cache hit reports 0.5, the end of the download half, so the bar goes on into loading,
    // which runs from 0.5 to 1.0.
    if (options.progressHandler) options.progressHandler({0.5, DownloadPhase::downloading(0, 0)});
    return;
  }
  if (offlineMode()) {
    logger().error("Offline mode: required models missing at " + folder.string() + ": " + detail::renderList(missing));
    throw DownloadError::modelMissing(hub::folderName(repo), missing);
  }
  logger().info("Models not found in cache at " + folder.string());
  downloadRequired(repo, directory, names, options);
}

// Loads each named bundle in order, checking its layout first so that a missing or malformed
// bundle fails with a ModelLayoutError charged to that bundle's path.
LoadedModels loadCompiled(Repo repo, const std::vector<std::string>& modelNames, const fs::path& directory,
                          platform::ComputeUnits computeUnits, const LoadOptions& options) {
  const fs::path folder = directory / hub::folderName(repo);
  platform::ModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  configuration.allowLowPrecisionAccumulationOnGPU = true;
  const auto& progress = options.progressHandler;
  LoadedModels models;
  const size_t n = modelNames.size();
  for (size_t i = 0; i < n; ++i) {
    const auto& name = modelNames[i];
    readAsset(folder / name, [&] { ModelCache::validateCompiledModelLayout(folder / name, name); });
    // With 4 models the reports are 0.5, 0.625, 0.75 and 0.875, then 1.0 after the loop.
    if (progress) progress({0.5 + 0.5 * static_cast<double>(i) / static_cast<double>(n), DownloadPhase::compiling(name)});
    const auto started = std::chrono::steady_clock::now();
    models[name] = loadModel(folder / name, configuration, options.stop);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    char elapsed[32];
    // The elapsed milliseconds are printed with two decimals: 1234.567 ms is logged as 1234.57.
    std::snprintf(elapsed, sizeof elapsed, "%.2f", ms);
    logger().info("Compiled model " + name + " in " + elapsed + " ms :: " + SystemInfo::summary());
  }
  if (progress) progress({1.0, DownloadPhase::compiling("")});
  return models;
}

std::set<std::string> namesToCheck(Repo repo, const std::vector<std::string>& modelNames, const LoadOptions& options) {
  // Returns the repository's own required names for the variant together with the names being
  // loaded, as one sorted set without duplicates.
  auto names = hub::requiredModelNames(repo, options.variant);
  names.insert(modelNames.begin(), modelNames.end());
  return names;
}

// A load failure: what failed (when readAsset saw it) and why.
struct Failure {
  std::exception_ptr error;
  std::optional<fs::path> path;
  std::string cause;
};

Failure failureOf(std::exception_ptr error) {
  auto path = failedPath(error);
  // The recorded path is read before the thread's record is cleared, so the next attempt starts
  // with an empty record.
  failedReads.clear();
  return {error, std::move(path), describe(error)};
}

// The failing name in the repository folder; nothing when the failure names no file in it.
std::set<std::string> failingNames(const Failure& failure, const fs::path& folder) {
  // With folder /m/repo, a failed path /m/repo/Enc.mlmodelc gives {"Enc.mlmodelc"}. A path outside
  // the folder, or the folder itself, gives the empty set, which the repairs treat as all required
  // files.
  if (!failure.path || !isStrictlyBelow(*failure.path, folder)) return {};
  return {failure.path->lexically_normal().lexically_relative(folder.lexically_normal()).generic_string()};
}

std::string repositoryName(Repo repo) {
  const auto subPath = hub::subPath(repo);
  // Remote "org/repo" with sub-path "q4" gives "org/repo/q4".
  return hub::remotePath(repo) + (subPath && !subPath->empty() ? "/" + *subPath : "");
}

std::string renderPaths(const std::vector<std::string>& paths) {
  std::string out;
  for (size_t i = 0; i < paths.size(); ++i) out += (i ? ", " : "") + paths[i];
  return out;
}

// The repair of files no listing maps: what failed (every required file when the failure
// names none) is removed for the engine's own download to bring again.
RepairReport removeFailing(const fs::path& folder, const std::set<std::string>& requiredFiles,
                           const std::set<std::string>& failing) {
  RepairReport report;
  // Download is always set, so that the engine's own ensure runs again even when nothing existed
  // to remove.
  report.download = true;
  std::error_code ec;
  for (const auto& name : failing.empty() ? requiredFiles : failing) {
    if (!fs::exists(fs::symlink_status(folder / name, ec))) continue;
    logger().info("Removing " + (folder / name).string() + " for re-download (it failed to load)");
    fs::remove_all(folder / name, ec);
    report.refetched.push_back(name);
  }
  return report;
}

// What the repair pass works on: a repository folder checked against the hub's listing, or a
// model the engine pins by digest and fetches on its own.
struct Source {
  fs::path folder;
  std::string asset;       // names the folder when no single file is known to have failed
  std::string repository;  // where a repair fetches from
  // Finds what to fetch again (`failing`: names in the folder, empty for all; `fresh`: just fetched).
  std::function<RepairReport(const std::set<std::string>& failing, const std::set<std::string>& fresh)> repair;
  // Fetches what the repair found.
  std::function<void(const RepairReport&)> fetch;
  // Logs why the load still fails; it is called once, after the last attempt.
  std::function<void(const RepairReport&)> diagnose;
  std::string matched;  // why nothing was fetched when nothing differed
};

// Ensure, load, and at most one repair pass. `ensure` is the cache check; a failure in it is
// never repaired, since purging after a failed download would lose good partial files.
template <typename Ensure, typename Load>
void withRecovery(const Source& source, const LoadOptions& options, const Ensure& ensure, const Load& load) {
  SystemInfo::logOnce(logger());
  const fs::path& folder = source.folder;
  auto folderLock = detail::lockFolder(folder);
  ensure();
  Failure first;
  try {
    // Cleared before each attempt, so a record left from an earlier attempt cannot name the wrong
    // file.
    failedReads.clear();
    load();
    return;
  } catch (...) {
    first = failureOf(std::current_exception());
  }
  // When no file was recorded, the message names the source as a whole.
  const std::string asset = first.path ? ModelLoadError::assetName(*first.path) : source.asset;
  const fs::path path = first.path.value_or(folder);
  auto fail = [&](const std::string& outcome, std::exception_ptr last) {
    throw ModelLoadError(path, asset, first.cause, outcome, last);
  };
  if (!detail::shouldRepair(first.error)) {
    if (offlineMode() && !isCancellation(first.error)) fail("the hub could not be reached (offline mode)", first.error);
    std::rethrow_exception(first.error);
  }
  const std::string from = "re-fetched once from " + source.repository + ": ";
  // Fetches what a repair found; a failure for want of the hub ends the load.
  std::vector<std::string> fetched;  // repository paths
  std::exception_ptr lastLoad = first.error;
  // Runs a repair and fetches what it found. Cancellation propagates; any other failure ends the
  // load as a ModelLoadError that carries the latest load error. The trailing return is never
  // reached, since fail always throws.
  auto refetch = [&](auto repair) {
    try {
      auto report = repair();
      for (const auto& file : report.fetch) fetched.push_back(file.path);
      source.fetch(report);
      return report;
    } catch (...) {
      const auto error = std::current_exception();
      if (isCancellation(error)) throw;
      if (RetryPolicy::isRetryable(error)) {
        fail("the hub could not be reached (" + describe(error) + ") for a fresh copy from " + source.repository,
             lastLoad);
      }
      fail(from + "the download failed (" + describe(error) + ")", lastLoad);
    }
    return RepairReport{};
  };

  // The first repair targets the file that failed, or every required file when none was recorded;
  // nothing counts as fresh yet.
  auto report = refetch([&] { return source.repair(failingNames(first, folder), {}); });
  if (!report.download)
    logger().info("The failing model's files match their published sizes and SHA-256 digests; loading again "
                  "without re-download");
  Failure last;
  try {
    failedReads.clear();
    load();
    return;
  } catch (...) {
    last = failureOf(std::current_exception());
  }
  // A cancelled reload propagates as it is, not as a load error.
  if (isCancellation(last.error)) std::rethrow_exception(last.error);
  lastLoad = last.error;
  // A size or digest repair that did not cure the load: the failing model may also hold
  // damage of the same size, so its files that no digest vouches for get a fresh copy.
  if (report.damageFound) {
    // Just-fetched files are passed as fresh, so the second pass does not remove them again.
    // Unless new damage turns up, that pass then fetches again the failing model's same-size files
    // that have no digest.
    const std::set<std::string> fresh(report.refetched.begin(), report.refetched.end());
    auto more = refetch([&] {
      auto r = source.repair(failingNames(last, folder), fresh);
      r.damageFound = false;
      return r;
    });
    report.refetched.insert(report.refetched.end(), more.refetched.begin(), more.refetched.end());
    report.sizeOnly = more.sizeOnly;
    report.verifiedByDigest = more.verifiedByDigest;
    // Loads again only when the second pass changed something; otherwise the last failure stands.
    if (!more.refetched.empty() || !more.fetch.empty()) {
      try {
        failedReads.clear();
        load();
        return;
      } catch (...) {
        last = failureOf(std::current_exception());
      }
      if (isCancellation(last.error)) std::rethrow_exception(last.error);
    }
  }
  // The diagnosis sees every removal from both passes, with the check counts of the latest pass.
  source.diagnose(report);
  if (fetched.empty()) fetched = report.refetched;  // no listing: the engine's own download fetched them
  const std::string what =
      fetched.empty()
          ? source.matched + ", so nothing was fetched; the load still fails (" + last.cause + ")"
          : std::to_string(fetched.size()) + " file(s) fetched again (" + renderPaths(fetched) +
                "), the load still fails (" + last.cause + ")";
  fail(from + what, last.error);
}

// `requiredFiles` and `options` are read at each use: an engine's own download may name the
// required files only once it ran.
Source repoSource(Repo repo, const fs::path& directory, const std::set<std::string>& requiredFiles,
                  const LoadOptions& options) {
  const fs::path folder = directory / hub::folderName(repo);
  return Source{
      folder,
      "'" + hub::folderName(repo) + "'",
      repositoryName(repo),
      [repo, folder, &requiredFiles, &options](const std::set<std::string>& failing,
                                               const std::set<std::string>& fresh) {
        // With ownLayout the failing files are removed by name for the engine's ensure to bring
        // back, instead of being compared with a listing.
        if (options.ownLayout) return removeFailing(folder, requiredFiles, failing);
        return detail::repairCache(repo, folder, requiredFiles, failing, options.stop, fresh,
                                   options.mirrorsRepository);
      },
      [repo, folder, directory, &requiredFiles, &options](const RepairReport& report) {
        // A report without a listing ensures the whole required set again; a listed report fetches
        // only the files it found.
        if (!report.listed) {
          if (options.ensure)
            options.ensure();
          else
            downloadRequired(repo, directory, requiredFiles, options);
        } else if (!report.fetch.empty()) {
          fetchListed(repo, folder, report.fetch, options);
        }
      },
      [repo, directory, &requiredFiles, &options](const RepairReport& report) {
        if (!options.ownLayout) diagnose(repo, directory, requiredFiles, report, options.mirrorsRepository);
      },
      "nothing differed from the listing",
  };
}

}  // namespace

void loadWithRecoveryImpl(Repo repo, const fs::path& directory, const std::set<std::string>& requiredFiles,
                          const LoadOptions& options, const std::function<void()>& load) {
  withRecovery(
      repoSource(repo, directory, requiredFiles, options), options,
      [&] { ensureCached(repo, directory, requiredFiles, options); }, load);
}

void loadWithRecoveryImpl(const PinnedModelSource& pinned, const LoadOptions& options,
                          const std::function<void()>& load) {
  // A pinned model has no repository listing, so the caller's ensure is the only way to fetch it
  // again.
  if (!options.ensure) throw std::invalid_argument("A pinned model is loaded with its own download (LoadOptions::ensure)");
  const Source source{
      pinned.folder,
      ModelLoadError::assetName(pinned.folder),
      pinned.repository,
      [&](const std::set<std::string>&, const std::set<std::string>&) {
        // Every file has its digest: what differs is known, and nothing else is fetched.
        RepairReport report;
        // Returns the files it removed; an empty result means every file matched, and the reload
        // runs without a download.
        report.refetched = pinned.removeUnverified(options.stop);
        report.download = !report.refetched.empty();
        return report;
      },
      [&](const RepairReport&) { options.ensure(); },
      [&](const RepairReport& report) {
        logger().error("Load of " + pinned.folder.string() + " still failing" +
                       (report.refetched.empty()
                            ? " with every file matching its pinned SHA-256 digest; fetching again cannot fix this."
                            : " after a fresh download of " + renderPaths(report.refetched) + "."));
      },
      "every file matched its pinned digest",
  };
  withRecovery(source, options, options.ensure, load);
}

// Checks, downloads what is missing and loads once, with no repair: a load failure propagates as
// it is.
LoadedModels loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames, const fs::path& directory,
                            platform::ComputeUnits computeUnits, const LoadOptions& options) {
  SystemInfo::logOnce(logger());
  auto folderLock = detail::lockFolder(directory / hub::folderName(repo));
  ensureModelsPresent(repo, directory, namesToCheck(repo, modelNames, options), options);
  return loadCompiled(repo, modelNames, directory, computeUnits, options);
}

LoadedModels loadModels(Repo repo, const std::vector<std::string>& modelNames, const fs::path& directory,
                        platform::ComputeUnits computeUnits, const LoadOptions& options) {
  const auto names = namesToCheck(repo, modelNames, options);
  LoadedModels models;
  // Runs the same steps as loadModelsOnce inside withRecovery, which takes the folder lock and
  // allows one repair pass.
  withRecovery(
      repoSource(repo, directory, names, options), options,
      [&] { ensureModelsPresent(repo, directory, names, options); },
      [&] { models = loadCompiled(repo, modelNames, directory, computeUnits, options); });
  return models;
}

void logLoadFailureSizeDiagnosis(Repo repo, const fs::path& directory, const std::set<std::string>& requiredFiles,
                                 const RepairReport& tried) {
  // The public entry point always treats the folder as not mirroring the repository.
  diagnose(repo, directory, requiredFiles, tried, false);
}

namespace {
// Lists the required files again and logs a single conclusion: truncated files, or matching sizes
// with advice that depends on whether every listed file has a digest. Offline it logs nothing, and
// a failed listing gives only a warning.
void diagnose(Repo repo, const fs::path& directory, const std::set<std::string>& requiredFiles,
              const RepairReport& tried, bool mirrorsRepository) {
  if (offlineMode()) return;
  const std::string refetched = std::to_string(tried.refetched.size()) + " file(s)";
  std::vector<RemoteFile> listed;
  try {
    // A default stop token never stops, so this listing cannot be cancelled.
    listed = detail::listRequired(repo, requiredFiles, {}, mirrorsRepository);
  } catch (const std::exception& e) {
    logger().warning(std::string("Load-failure size diagnosis unavailable: ") + e.what() +
                     (tried.refetched.empty() ? "" : " (after a fresh download of " + refetched + ")"));
    return;
  }
  const auto folderName = hub::folderName(repo);
  auto small = ModelCache::undersizedFiles(listed, directory / folderName,
                                           mirrorsRepository ? std::nullopt : hub::subPath(repo));
  if (!small.empty()) {
    logger().error("Load still failing and " + std::to_string(small.size()) + " " + folderName +
                   " file(s) are smaller than their published HuggingFace size \u2014 the cache is truncated; clear it "
                   "(ModelHub.clearCache) and re-download: " + renderPaths(small));
    return;
  }
  // Only bytes a digest vouches for clear the download; sizes alone leave room for damage.
  const bool allDigests = !listed.empty() && std::all_of(listed.begin(), listed.end(),
                                                          [](const RemoteFile& f) { return f.sha256.has_value(); });
  const std::string head = "Load still failing but all " + std::to_string(listed.size()) + " required " + folderName +
                           " files match their published HuggingFace sizes";
  const std::string advice = allDigests
                                 ? " The model likely cannot run on this hardware/OS; try a different precision or "
                                   "variant."
                                 : " Files without a published digest were checked by size only; clearing the cache "
                                   "(ModelHub.clearCache) fetches them all again.";
  const std::string checked = std::to_string(tried.verifiedByDigest) + " kept file(s) matched a published SHA-256, " +
                              std::to_string(tried.sizeOnly) + " by size only.";
  if (!tried.refetched.empty()) {
    logger().error(head + " \u2014 a fresh download of " + refetched + " did not help (" +
                   renderPaths(tried.refetched) + "); " + checked + advice);
  } else if (allDigests) {
    logger().error(head + " and SHA-256 digests \u2014 the download is intact and re-downloading cannot fix this." +
                   advice);
  } else {
    logger().error(head + " \u2014 nothing was re-downloaded; " + checked + advice);
  }
}

}  // namespace

void clearCache(Repo repo, const fs::path& directory) {
  std::error_code ec;
  // Errors are swallowed, and a folder that does not exist is not an error.
  fs::remove_all(directory / hub::folderName(repo), ec);
}

// Removes the configured models root, when one is set, and .cache/sonalith under a non-empty HOME.
// Failures are ignored, and the log line is written either way.
void clearAllCaches() {
  std::error_code ec;
  if (auto root = MLModelConfigurationUtils::modelsRoot()) fs::remove_all(*root, ec);
  if (auto home = Environment::get("HOME"); home && !home->empty()) fs::remove_all(fs::path(*home) / ".cache/sonalith", ec);
  logger().info("All model caches cleared");
}

}  // namespace sonalith::ModelHub
