/*
 * Fetches and loads one Vedevuz variant's models, and keeps them until unload. loadIfNeeded
 * downloads the bundles when any is incomplete, records the folder in repoDirectory_ and loads the
 * encoder. synthesizer() then loads each frame-count bucket from that folder the first time it is
 * asked for and caches it by bucket size. The mutex guards only the cached pointers and the
 * folder; downloads and model loads run outside it. So loadIfNeeded must have run its ensure step
 * before any bucket can load.
 */
#include "Sonalith/TTS/Vedevuz/Assets/VedevuzModelStore.hpp"

#include <functional>
#include <set>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Sonalith/Catalog/ModelNamesSynthesis.hpp"
#include "Sonalith/Catalog/Repo.hpp"
#include "Base/CancellationError.hpp"
#include "Sonalith/Download/ModelCache.hpp"
#include "Sonalith/Download/ModelHub.hpp"
#include "Base/ErrorDescription.hpp"
#include "Sonalith/TTS/Shared/TtsCacheDirectory.hpp"
#include "Sonalith/TTS/Vedevuz/VedevuzError.hpp"

namespace sonalith {

namespace fs = std::filesystem;

namespace VedevuzResourceDownloader {

fs::path ensureModels(VedevuzVariant variant, const std::optional<fs::path>& directory,
                      const DownloadProgressHandler& progressHandler, std::stop_token stop) {
  static const AppLogger logger("VedevuzResourceDownloader");
  // The root falls back to the shared default cache. The variant picks the repo, and the repo
  // names the subfolder.
  const fs::path root = directory ? *directory : defaultCacheRoot();
  const Repo repo = variant == VedevuzVariant::nano ? Repo::vedevuzNano : Repo::vedevuzMicro;
  const fs::path folder = root / repo.folderName();
  const std::string name(rawValue(variant));
  // Complete bundles only, so a cut-off download resumes.
  if (ModelCache::incompleteFiles(folder, ModelNames::Vedevuz::requiredModels()).empty()) {
    logger.info("Vedevuz " + name + " models found in cache at " + folder.string());
    return folder;
  }
  logger.info("Downloading Vedevuz " + name + " CoreML models from HuggingFace\u2026");
  ModelHub::RepoDownloadOptions options;
  options.progressHandler = progressHandler;
  options.stop = stop;
  try {
    ModelHub::download(repo, root, options);
  } catch (...) {
    // A cancellation passes through unchanged; every other failure becomes downloadFailed with its
    // description.
    if (isCancellation(std::current_exception())) throw;
    throw VedevuzError::downloadFailed(describe(std::current_exception()));
  }
  // The folder is returned without checking the files again after a download.
  return folder;
}

}  // namespace VedevuzResourceDownloader

VedevuzModelStore::VedevuzModelStore(VedevuzVariant variant, std::optional<fs::path> directory,
                                     platform::ComputeUnits computeUnits)
    : variant_(variant), directory_(std::move(directory)), computeUnits_(computeUnits) {}

VedevuzModelStore::~VedevuzModelStore() = default;

std::shared_ptr<platform::Model> VedevuzModelStore::load(const fs::path& folder, const std::string& file,
                                                         std::stop_token stop) const {
  const fs::path path = folder / file;
  // The error code is ignored, so a path whose status cannot be read counts as missing and throws
  // modelFileNotFound.
  std::error_code ec;
  if (!fs::exists(path, ec)) throw VedevuzError::modelFileNotFound(file);
  platform::ModelConfiguration configuration;
  configuration.computeUnits = computeUnits_;
  return ModelHub::readAsset(path, [&] {
    try {
      return platform::Model::load(path, configuration, stop);
    } catch (...) {
      // A cancelled load is rethrown as it is. Any other load error is reported as corruptedModel
      // for this file name.
      if (isCancellation(std::current_exception())) throw;
      throw VedevuzError::corruptedModel(file, describe(std::current_exception()));
    }
  });
}

namespace {

// The bundles of the variant's folder, through the shared repair: a damaged one is fetched
// again once. `ensure` fetches what is missing.
template <typename Load>
auto withRepair(VedevuzVariant variant, const std::optional<fs::path>& directory, std::set<std::string> files,
                std::function<void()> ensure, std::stop_token stop, Load&& load) {
  // The repo and root are worked out the same way as in ensureModels, so recovery repairs the same
  // folder that ensureModels filled.
  ModelHub::LoadOptions options;
  options.stop = stop;
  options.ensure = std::move(ensure);
  return ModelHub::loadWithRecovery(variant == VedevuzVariant::nano ? Repo::vedevuzNano : Repo::vedevuzMicro,
                                    directory ? *directory : defaultCacheRoot(), files, options,
                                    std::forward<Load>(load));
}

}  // namespace

void VedevuzModelStore::loadIfNeeded(std::stop_token stop) {
  {
    std::lock_guard lock(mutex_);
    // A quick exit when the encoder is already loaded. The lock is released before any download or
    // load.
    if (encoder_) return;
  }
  fs::path folder;
  auto model = withRepair(
      variant_, directory_, ModelNames::Vedevuz::requiredModels(),
      [&] {
        // The folder is captured by reference here and read by the load lambda below. Storing it
        // in repoDirectory_ lets synthesizer() find bucket files later.
        folder = VedevuzResourceDownloader::ensureModels(variant_, directory_, {}, stop);
        std::lock_guard lock(mutex_);
        repoDirectory_ = folder;
      },
      stop, [&] { return load(folder, std::string(ModelNames::Vedevuz::encoderFile), stop); });
  {
    std::lock_guard lock(mutex_);
    // Two callers that both pass the early check each load the encoder; the later assignment
    // replaces the earlier one.
    encoder_ = std::move(model);
  }
  logger_.info("Vedevuz " + std::string(rawValue(variant_)) + " encoder loaded from " + folder.string());
}

std::shared_ptr<platform::Model> VedevuzModelStore::encoder() const {
  std::lock_guard lock(mutex_);
  if (!encoder_) throw VedevuzError::notInitialized();
  // The caller gets a shared copy, so a later unload() does not free a model that is still in use.
  return encoder_;
}

std::optional<int64_t> VedevuzModelStore::bucketFor(int64_t frames) {
  // Returns the first entry of frameBuckets that is not below frames, or nullopt when every entry
  // is smaller.
  for (const int bucket : VedevuzConstants::frameBuckets) {
    if (bucket >= frames) return bucket;
  }
  return std::nullopt;
}

std::pair<std::shared_ptr<platform::Model>, int64_t> VedevuzModelStore::synthesizer(int64_t frames,
                                                                                     std::stop_token stop) {
  const auto bucket = bucketFor(frames);
  if (!bucket) throw VedevuzError::durationOverflow(frames, VedevuzConstants::maxFrames);
  fs::path folder;
  {
    std::lock_guard lock(mutex_);
    if (const auto found = buckets_.find(*bucket); found != buckets_.end()) return {found->second, *bucket};
    // repoDirectory_ is set only by loadIfNeeded's ensure step. unload() does not clear it, so
    // buckets can load again after an unload.
    if (!repoDirectory_) throw VedevuzError::notInitialized();
    folder = *repoDirectory_;
  }
  const auto file = ModelNames::Vedevuz::synthesizerFile(static_cast<int>(*bucket));
  std::error_code ec;
  if (!fs::exists(folder / file, ec)) throw VedevuzError::modelFileNotFound(file);
  // The ensure step does nothing here, so a bucket file is never downloaded on demand; it must
  // already be in the folder, which the check above requires.
  auto model = withRepair(variant_, directory_, {file}, [] {}, stop, [&] { return load(folder, file, stop); });
  {
    std::lock_guard lock(mutex_);
    buckets_[*bucket] = model;
  }
  logger_.info("Vedevuz " + std::string(rawValue(variant_)) + " synthesizer bucket f" + std::to_string(*bucket) +
               " loaded");
  return {model, *bucket};
}

// This drops the store's references only. repoDirectory_ stays, and models that callers still hold
// stay alive until they are released.
void VedevuzModelStore::unload() {
  std::lock_guard lock(mutex_);
  encoder_.reset();
  buckets_.clear();
}

}  // namespace sonalith
