/*
 * Before anything loads StyleTTS2 or kokoro assets, these functions make sure those files are on
 * disk. Each one checks the target folder first and calls the hub only when something is
 * incomplete or absent. Hub failures become StyleTTS2Error::downloadFailed with a context prefix,
 * and cancellations pass through untouched. loadG2P and loadLexiconCache pair these ensure steps
 * with ModelHub::loadWithRecovery, which receives the ensure step as a callback alongside the
 * reading body. Apart from one lazily built logger, the disk is the only state.
 */
#include "Sonalith/TTS/StyleTTS2/Assets/StyleTTS2ResourceDownloader.hpp"

#include <set>
#include <string>

#include "Sonalith/Catalog/ModelNames.hpp"
#include "Sonalith/Catalog/ModelNamesSynthesis.hpp"
#include "Sonalith/Catalog/ModelRegistry.hpp"
#include "Sonalith/Catalog/Repo.hpp"
#include "Base/CancellationError.hpp"
#include "Sonalith/Download/AssetDownloader.hpp"
#include "Sonalith/Download/HFClient.hpp"
#include "Sonalith/Download/HubRegistry.hpp"
#include "Sonalith/Download/ModelCache.hpp"
#include "Sonalith/Download/ModelHub.hpp"
#include "Base/ErrorDescription.hpp"
#include "Sonalith/TTS/G2P/G2PModel.hpp"
#include "Sonalith/TTS/Shared/LexiconAssetCache.hpp"
#include "Sonalith/TTS/Shared/TtsCacheDirectory.hpp"
#include "Sonalith/TTS/StyleTTS2/StyleTTS2Error.hpp"

namespace sonalith::StyleTTS2ResourceDownloader {

namespace fs = std::filesystem;

namespace {

// With no directory given, the default cache root is used.
fs::path rootOf(const std::optional<fs::path>& directory) { return directory ? *directory : defaultCacheRoot(); }

// A folder counts as complete when ModelCache reports no incomplete file among the given names.
bool allComplete(const fs::path& folder, const std::set<std::string>& names) {
  return ModelCache::incompleteFiles(folder, names).empty();
}

// The hub download, its failure turned into downloadFailed(prefix + text); a cancellation stays one.
void download(Repo repo, const fs::path& root, const ModelHub::RepoDownloadOptions& options,
              const std::string& prefix) {
  try {
    ModelHub::download(repo, root, options);
  } catch (...) {
    // Rethrowing the original exception keeps it recognisable as a cancellation to callers that
    // test isCancellation.
    if (isCancellation(std::current_exception())) throw;
    throw StyleTTS2Error::downloadFailed(prefix + describe(std::current_exception()));
  }
}

}  // namespace

// The logger is a function-local static, built on first use and shared by every function here.
const AppLogger& logger() {
  static const AppLogger instance("StyleTTS2ResourceDownloader");
  return instance;
}

fs::path rootDirectory(const std::optional<fs::path>& directory) { return rootOf(directory); }

fs::path ensureDefaultModels(const std::optional<fs::path>& directory, const DownloadProgressHandler& progressHandler,
                             std::stop_token stop) {
  const auto root = rootOf(directory);
  const auto folder = root / Repo(Repo::styletts2).folderName();
  // Fast path: a complete cached set returns the folder with no network access.
  if (allComplete(folder, ModelNames::StyleTTS2::requiredModels())) {
    logger().info("StyleTTS2 default models found in cache at " + folder.string());
    return folder;
  }
  logger().info("Downloading StyleTTS2 LibriTTS models (iteration_3) from HuggingFace\u2026");
  ModelHub::RepoDownloadOptions options;
  options.progressHandler = progressHandler;
  options.stop = stop;
  // An empty prefix leaves the message as the hub's own error text.
  download(Repo::styletts2, root, options, "");
  return folder;
}

void ensureBucket(int64_t forT, const fs::path& styleTTS2Folder, std::stop_token stop) {
  const auto names = ModelNames::StyleTTS2::bucketModels(static_cast<int>(forT));
  // The catalogue lists names only for real bucket sizes, so any other T (for example 100) gives
  // an empty set and is refused before any disk check.
  if (names.empty()) throw StyleTTS2Error::noBucketAvailable(forT);
  const auto missing = ModelCache::incompleteFiles(styleTTS2Folder, names);
  // Nothing is fetched when every bundle of the bucket is already complete.
  if (missing.empty()) return;
  const std::string t = std::to_string(forT);
  logger().info("Fetching StyleTTS2 bucket T=" + t + " (" + std::to_string(missing.size()) + " bundles)");
  // The folder is root + the catalogue's folder name, which may have several components.
  auto root = styleTTS2Folder;
  // Strips one parent for each component of the repo folder name. For example, folder
  // "/cache/styletts2" with a one-part name gives root "/cache", the root the hub download
  // expects.
  for (const auto& part : fs::path(Repo(Repo::styletts2).folderName())) {
    if (!part.empty()) root = root.parent_path();
  }
  ModelHub::RepoDownloadOptions options;
  // For example, bucket 128 passes the variant "t128" to the hub download.
  options.variant = "t" + t;
  options.stop = stop;
  download(Repo::styletts2, root, options, "bucket T=" + t + " \u2014 ");
}

void ensureG2PAssets(const std::optional<fs::path>& directory, const DownloadProgressHandler& progressHandler,
                     std::stop_token stop) {
  const auto root = rootOf(directory);
  const auto folder = root / Repo(Repo::kokoro).folderName();
  // The G2P assets go under the kokoro repo folder, not the StyleTTS2 one.
  if (allComplete(folder, ModelNames::G2P::requiredModels())) return;
  logger().info("Downloading kokoro G2P CoreML assets (g2p-only variant) from HuggingFace\u2026");
  ModelHub::RepoDownloadOptions options;
  options.variant = "g2p-only";
  options.progressHandler = progressHandler;
  options.stop = stop;
  download(Repo::kokoro, root, options, "kokoro G2P assets: ");
}

// This always uses the default cache root and takes no directory argument, and it creates the
// folder before checking for the file.
fs::path ensureLexiconCache(std::stop_token stop) {
  const auto folder = defaultCacheRoot() / Repo(Repo::kokoro).folderName();
  fs::create_directories(folder);
  const std::string fileName = LexiconAssetCache::fileName;
  const auto file = folder / fileName;
  std::error_code ec;
  // Any existing file is accepted as is, with no completeness check like the one for bundles; an
  // error while checking counts as absent.
  if (fs::exists(file, ec)) return folder;
  try {
    const Repo repo = Repo::kokoro;
    const std::string remote(repo.remotePath());
    // The catalogue's revision (with its overrides), each segment percent-encoded.
    const auto url = ModelRegistry::resolveModel(remote, ModelRegistry::percentEncodePathSegments(fileName),
                                                 ModelRegistry::percentEncodePathSegments(hub::revision(repo)));
    // A single-file download to the catalogue URL. Failures are wrapped below with the file name
    // as prefix.
    AssetDownloader::ensure(
        {fileName, url, file, true, AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter())},
        HFClient::session(), logger(), stop);
  } catch (...) {
    if (isCancellation(std::current_exception())) throw;
    throw StyleTTS2Error::downloadFailed(fileName + ": " + describe(std::current_exception()));
  }
  return folder;
}

void loadG2P(std::stop_token stop) {
  ModelHub::LoadOptions options;
  options.variant = "g2p-only";
  options.stop = stop;
  // The ensure step uses the default root, matching the defaultCacheRoot() handed to
  // loadWithRecovery.
  options.ensure = [&] { ensureG2PAssets(std::nullopt, {}, stop); };
  ModelHub::loadWithRecovery(Repo::kokoro, defaultCacheRoot(), ModelNames::G2P::requiredModels(), options,
                             [] { G2PModel::shared().ensureModelsAvailable(); });
}

void loadLexiconCache(LexiconAssetCache& cache, const std::set<std::string, std::less<>>& allowedTokens,
                      std::stop_token stop) {
  fs::path folder;
  ModelHub::LoadOptions options;
  options.stop = stop;
  // The ensure step fills folder, and the reading body uses that same variable to locate the
  // lexicon file.
  options.ensure = [&] { folder = ensureLexiconCache(stop); };
  ModelHub::loadWithRecovery(Repo::kokoro, defaultCacheRoot(), {LexiconAssetCache::fileName}, options, [&] {
    ModelHub::readAsset(folder / LexiconAssetCache::fileName, [&] { cache.ensureLoaded(folder, allowedTokens); });
  });
}

}  // namespace sonalith::StyleTTS2ResourceDownloader
