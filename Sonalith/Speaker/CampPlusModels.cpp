#include "Sonalith/Speaker/CampPlusModels.hpp"

#include <string>
#include <system_error>

#include "Sonalith/ModelNames.hpp"
#include "Sonalith/Repo.hpp"
#include "Sonalith/Shared/AppLogger.hpp"
#include "Sonalith/Shared/ASRError.hpp"
#include "Sonalith/Shared/Download/BundleLoading.hpp"
#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "Sonalith/Shared/MLModelConfigurationUtils.hpp"

namespace sonalith {

namespace fs = std::filesystem;

namespace {

const AppLogger& logger() {
  static const AppLogger instance("CampPlusModels");
  return instance;
}

// Only the package's own models folder: a shared temporary folder could hold anyone's files.
fs::path modelsRoot() {
  auto root = MLModelConfigurationUtils::modelsRoot();
  if (!root) {
    throw ASRError::processingFailed("CAM++ models folder not available: neither an absolute XDG_DATA_HOME nor HOME is set");
  }
  return *root;
}

std::shared_ptr<platform::Model> loadModel(const fs::path& folder, std::string_view name, platform::ComputeUnits units,
                                           std::stop_token stop) {
  platform::ModelConfiguration configuration;
  configuration.computeUnits = units;
  auto model = loadCompiledOrPackage(folder, name, configuration, stop);
  if (!model) throw ASRError::processingFailed("CAM++ model not found: " + std::string(name));
  return model;
}

}  // namespace

bool CampPlusModels::modelsExist(const fs::path& folder) {
  std::error_code ec;
  return fs::exists(folder / ModelNames::CampPlus::preprocessorFile, ec) &&
         fs::exists(folder / ModelNames::CampPlus::modelFile, ec);
}

fs::path CampPlusModels::download(bool force, const DownloadProgressHandler& progressHandler, std::stop_token stop) {
  const auto root = modelsRoot();
  const auto folder = root / Repo(Repo::campPlus).folderName();
  if (force) {
    std::error_code ec;
    fs::remove_all(folder, ec);
  } else if (modelsExist(folder)) {
    logger().info("CAM++ models already present at: " + folder.string());
    return folder;
  }
  logger().info("Downloading CAM++ models from HuggingFace...");
  ModelHub::RepoDownloadOptions options;
  options.progressHandler = progressHandler;
  options.stop = stop;
  ModelHub::download(Repo::campPlus, root, options);
  return folder;
}

CampPlusModels CampPlusModels::load(const fs::path& folder, std::stop_token stop) {
  CampPlusModels models;
  models.preprocessor = loadModel(folder, ModelNames::CampPlus::preprocessor, platform::ComputeUnits::cpuOnly, stop);
  models.model = loadModel(folder, ModelNames::CampPlus::model, platform::ComputeUnits::cpuAndGPU, stop);
  logger().info("Loaded CAM++ speaker-embedding models");
  return models;
}

CampPlusModels CampPlusModels::downloadAndLoad(const DownloadProgressHandler& progressHandler, std::stop_token stop) {
  return load(download(false, progressHandler, stop), stop);
}

}  // namespace sonalith
