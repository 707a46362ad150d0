/*
 * Checks that a variant name stays inside the repository folder. When the cache lacks or holds an
 * incomplete copy of any required file, it downloads the LuxTTS repository into the cache root
 * through ModelHub. Download errors other than cancellation become downloadFailed.
 */
#include "Sonalith/TTS/LuxTts/LuxTtsResourceDownloader.hpp"

#include "Sonalith/Catalog/ModelNameSet.hpp"
#include "Sonalith/Catalog/ModelNamesSynthesis.hpp"
#include "Sonalith/Catalog/Repo.hpp"
#include "Base/AppLogger.hpp"
#include "Base/CancellationError.hpp"
#include "Sonalith/Download/ModelCache.hpp"
#include "Sonalith/Download/ModelHub.hpp"
#include "Sonalith/TTS/LuxTts/LuxTtsError.hpp"
#include "Sonalith/TTS/Shared/TtsCacheDirectory.hpp"

namespace sonalith::LuxTtsResourceDownloader {

namespace fs = std::filesystem;

namespace {
// Function-local static, made on first use.
const AppLogger& logger() {
  static const AppLogger instance("LuxTtsResourceDownloader");
  return instance;
}
}  // namespace

void requireSafeVariant(const std::string& variant) {
  // The variant becomes a folder name: refuse one that would leave the repository folder.
  const std::string encoder = variant + "/TextEncoder.mlmodelc";
  if (!ModelNames::isSafeRelativePath(variant) || !ModelNames::isSafeRelativePath(encoder)) {
    throw LuxTtsError::modelFileNotFound(encoder);
  }
}

fs::path ensureModels(const std::optional<fs::path>& directory, const std::string& variant,
                      const DownloadProgressHandler& progressHandler, std::stop_token stop) {
  requireSafeVariant(variant);
  const fs::path root = directory ? *directory : defaultCacheRoot();
  const fs::path folder = root / Repo(Repo::luxtts).folderName();
  const auto required = ModelNames::LuxTts::requiredFiles(variant);
  // All required files complete: no network request is made.
  if (ModelCache::incompleteFiles(folder, required).empty()) {
    logger().info("LuxTTS assets found in cache at " + folder.string());
    return folder;
  }
  logger().info("Downloading LuxTTS CoreML assets (" + variant + "/) from HuggingFace\u2026");
  ModelHub::RepoDownloadOptions options;
  options.variant = variant;
  options.progressHandler = progressHandler;
  options.stop = stop;
  try {
    ModelHub::download(Repo::luxtts, root, options);
  } catch (const std::exception& e) {
    // Cancellation is rethrown as is, so callers can tell it from a failed download.
    if (isCancellation(std::current_exception())) throw;
    throw LuxTtsError::downloadFailed(e.what());
  }
  // The same folder path as a cache hit; the download fills it under root.
  return folder;
}

}  // namespace sonalith::LuxTtsResourceDownloader
