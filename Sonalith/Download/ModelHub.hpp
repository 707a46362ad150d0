#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Base/AppLogger.hpp"
#include "Sonalith/Download/DownloadTypes.hpp"
#include "Sonalith/Download/HFTreeLister.hpp"
#include "Sonalith/Download/HttpClient.hpp"
#include "Sonalith/Download/ModelCache.hpp"
#include "Sonalith/Download/RetryPolicy.hpp"
#include "Sonalith/Download/HubRegistry.hpp"

namespace sonalith::ModelHub {

bool offlineMode();
void setOfflineMode(bool on);
const HttpSession& session();

struct RepoDownloadOptions {
  std::optional<std::string> variant;
  std::set<std::string> additionalModelNames;
  DownloadConfig config = DownloadConfig::defaultConfig();
  DownloadProgressHandler progressHandler;
  std::optional<HttpSessionConfiguration> configuration;
  std::stop_token stop;
};

// Fills the repository's folder under `directory` with the files of its required models,
// one after another, resuming partial files.
void download(Repo repo, const std::filesystem::path& directory, const RepoDownloadOptions& options = {});

struct SubdirectoryDownloadOptions {
  DownloadConfig config = DownloadConfig::defaultConfig();
  DownloadProgressHandler progressHandler;
  std::function<bool(const std::string& repoPath)> shouldSkip;
  std::optional<HttpSessionConfiguration> configuration;
  std::stop_token stop;
};

// Fetches every file below `subdirectory` of the repository into `localRoot` (mirroring the
// repository's layout), up to `maxConcurrentFiles` at once; progress never decreases.
void download(Repo repo, const std::string& subdirectory, const std::filesystem::path& localRoot,
              const SubdirectoryDownloadOptions& options = {});

HFTreeLister::IncludeRule repoIncludeRule(const std::optional<std::string>& subPath,
                                          const std::vector<std::string>& patterns);

std::string fetchFile(const std::string& url, const std::string& description, int maxAttempts, double minBackoff,
                      std::stop_token stop = {});
// One authorized request; a failed status throws DownloadError::downloadFailed.
std::pair<std::string, HttpResponse> fetchWithAuth(const std::string& url, std::stop_token stop = {});

// ---- load side ----

struct LoadOptions {
  std::optional<std::string> variant;
  DownloadConfig config = DownloadConfig::defaultConfig();
  DownloadProgressHandler progressHandler;
  std::stop_token stop;
  // The engine's own check and download of its files, in place of the repository-wide one
  // (an engine that fetches a language pack or single files); it also serves a repair that
  // has no listing to fetch by.
  std::function<void()> ensure;
  // Local paths keep the repository's sub-folder, as a sub-folder download lays them out;
  // required names are then repository paths.
  bool mirrorsRepository = false;
  // The engine keeps its files in a layout of its own that no listing maps (single front-end
  // files renamed or moved on download): a repair removes the failing file and has `ensure`
  // fetch it again; the next load checks what came.
  bool ownLayout = false;
};

// A downloaded bundle or file that still failed to load after the repair pass:
// "<asset> at <path> failed to load (<cause>); re-fetched once from <repository>: <what
// happened>", or "…; the hub could not be reached (<why>) for a fresh copy from <repository>",
// or "…; the hub could not be reached (offline mode)".
class ModelLoadError : public std::runtime_error {
 public:
  ModelLoadError(std::filesystem::path path, const std::string& asset, const std::string& cause,
                 const std::string& outcome, std::exception_ptr last);
  // "bundle 'Encoder.mlmodelc'", "'vocab.json'".
  static std::string assetName(const std::filesystem::path& path);
  const std::filesystem::path& path() const { return path_; }
  // The loader's own error of the last attempt.
  std::exception_ptr cause() const { return cause_; }

 private:
  std::filesystem::path path_;
  std::exception_ptr cause_;
};

// Runs `read` on the downloaded `path`. A failure passes through unchanged; the repair pass
// around it learns which file failed and fetches that one again.
void readAssetImpl(const std::filesystem::path& path, const std::function<void()>& read);
template <typename Read>
auto readAsset(const std::filesystem::path& path, Read&& read) -> decltype(read()) {
  if constexpr (std::is_void_v<decltype(read())>) {
    readAssetImpl(path, read);
  } else {
    std::optional<decltype(read())> result;
    readAssetImpl(path, [&] { result.emplace(read()); });
    return std::move(*result);
  }
}
// platform::Model::load through readAsset.
std::shared_ptr<platform::Model> loadModel(const std::filesystem::path& bundle,
                                           const platform::ModelConfiguration& configuration,
                                           std::stop_token stop = {});

// Loads through `load`, downloading what the cache lacks first; a first load failure that
// is neither a cancellation nor a transient network failure repairs the cache once and loads
// again. The repair fetches again the files whose size (or, where the listing publishes one,
// SHA-256) differs from the hub's listing; when none does, the failing model's files that no
// digest can vouch for get one fresh copy. The failing model is the one readAsset saw fail,
// else every required file. When a load still fails after a size or
// digest repair, the failing model's unverifiable files get their fresh copy too and one more
// load follows. What still fails ends in a ModelLoadError in its full form.
void loadWithRecoveryImpl(Repo repo, const std::filesystem::path& directory, const std::set<std::string>& requiredFiles,
                          const LoadOptions& options, const std::function<void()>& load);

template <typename Load>
auto loadWithRecovery(Repo repo, const std::filesystem::path& directory, const std::set<std::string>& requiredFiles,
                      const LoadOptions& options, Load&& load) -> decltype(load()) {
  if constexpr (std::is_void_v<decltype(load())>) {
    loadWithRecoveryImpl(repo, directory, requiredFiles, options, load);
  } else {
    std::optional<decltype(load())> result;
    loadWithRecoveryImpl(repo, directory, requiredFiles, options, [&] { result.emplace(load()); });
    return std::move(*result);
  }
}

// A model whose files the engine pins by SHA-256 and fetches with its own download, outside any
// hub listing (the cleanup engine's language model). The load road is the same: `options.ensure`
// (required) makes a copy present, a first load failure removes what fails its digest, `ensure`
// fetches it again, one more load follows, and what still fails is a ModelLoadError naming
// `folder`.
struct PinnedModelSource {
  std::filesystem::path folder;  // the model's own folder, locked while loading
  std::string repository;        // where the engine's download fetches from
  // Hashes the files against their pins and removes those that differ or are missing from the
  // record of a whole copy, so that `ensure` fetches them again; returns their names.
  std::function<std::vector<std::string>(std::stop_token)> removeUnverified;
};
void loadWithRecoveryImpl(const PinnedModelSource& source, const LoadOptions& options,
                          const std::function<void()>& load);

template <typename Load>
auto loadWithRecovery(const PinnedModelSource& source, const LoadOptions& options, Load&& load) -> decltype(load()) {
  if constexpr (std::is_void_v<decltype(load())>) {
    loadWithRecoveryImpl(source, options, load);
  } else {
    std::optional<decltype(load())> result;
    loadWithRecoveryImpl(source, options, [&] { result.emplace(load()); });
    return std::move(*result);
  }
}

using LoadedModels = std::map<std::string, std::shared_ptr<platform::Model>>;

// Makes sure the repository's required files and `modelNames` exist in its folder
// (downloading what is missing), then loads each named compiled bundle in order with
// `computeUnits`. A first load failure of complete files is repaired once, as in
// `loadWithRecovery`, with the bundle that failed as the failing model; a download failure
// is passed on and keeps the partial files.
LoadedModels loadModels(Repo repo, const std::vector<std::string>& modelNames, const std::filesystem::path& directory,
                        platform::ComputeUnits computeUnits, const LoadOptions& options = {});
// One pass of `loadModels`, without any repair.
LoadedModels loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames,
                            const std::filesystem::path& directory, platform::ComputeUnits computeUnits,
                            const LoadOptions& options = {});

// What the repair pass after a failed load did, for the final diagnosis.
struct RepairReport {
  std::vector<std::string> refetched;  // paths in the repository folder, removed for a fresh copy
  int verifiedByDigest = 0;            // kept files whose content matched the published SHA-256
  int sizeOnly = 0;                    // kept files that matched their size, with no digest to check
  bool download = false;               // something was missing or removed
  bool damageFound = false;            // a file differed from the listing in kind, size or digest
  bool listed = false;                 // the hub's listing was had; `fetch` holds what to fetch
  std::vector<RemoteFile> fetch;       // listed files that are missing or were removed
};

// Logs why the load may still fail after `tried`: files smaller than listed, or all sizes
// matching and what the repair already did.
void logLoadFailureSizeDiagnosis(Repo repo, const std::filesystem::path& directory,
                                 const std::set<std::string>& requiredFiles, const RepairReport& tried = {});
void clearCache(Repo repo, const std::filesystem::path& directory);
void clearAllCaches();

namespace detail {
// Held while one folder is downloaded, repaired or loaded. Serializes the threads of this
// process (re-entrant per thread) and, by an advisory lock (flock) on a file next to the folder,
// other processes. Where that file cannot be made (a read-only models folder), only the threads
// are serialized.
class FolderLock {
 public:
  struct State;
  explicit FolderLock(std::shared_ptr<State> state);
  FolderLock(FolderLock&&) noexcept = default;
  FolderLock& operator=(FolderLock&&) = delete;
  ~FolderLock();

 private:
  std::shared_ptr<State> state_;
  std::unique_lock<std::recursive_mutex> lock_;
};
FolderLock lockFolder(const std::filesystem::path& folder);
// The file whose lock stands for `folder` across processes.
std::filesystem::path folderLockFile(const std::filesystem::path& folder);
const AppLogger& logger();
std::string renderList(const std::vector<std::string>& names);
// The cache check of a load: the names that are missing or incomplete (all of them, sorted,
// on a revision mismatch).
std::vector<std::string> incompleteForLoad(Repo repo, const std::filesystem::path& folder,
                                           const std::set<std::string>& requiredFiles);
// Removes the required files that differ from the hub listing in kind, size or published
// SHA-256. When none of `failing` (bundle or file names; empty: every required name) is
// found damaged or missing, its files without a digest are removed too. Without a listing,
// `failing` is removed. Nothing else is touched.
// `fresh` files (just fetched) are neither checked nor removed again. A listing that fails
// for want of a network is passed on, with nothing removed.
RepairReport repairCache(Repo repo, const std::filesystem::path& folder, const std::set<std::string>& requiredFiles,
                         const std::set<std::string>& failing, std::stop_token stop = {},
                         const std::set<std::string>& fresh = {}, bool mirrorsRepository = false);
// Whether the first load failure may touch the cache (the recovery table), with its logs.
bool shouldRepair(std::exception_ptr firstFailure);
}  // namespace detail

}  // namespace sonalith::ModelHub
