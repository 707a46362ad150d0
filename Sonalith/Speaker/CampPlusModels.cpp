/*
 * Locates, downloads and loads the two CAM++ models. download and downloadAndLoad hand the
 * repository, the "CAM++" display name and both file names to the shared download helpers; load
 * opens each model from a folder with its own compute units, preprocessor first. All steps log
 * through one named logger.
 */
#include "Sonalith/Speaker/CampPlusModels.hpp"

#include <string>

#include "Sonalith/Catalog/ModelNames.hpp"
#include "Sonalith/Catalog/Repo.hpp"
#include "Base/AppLogger.hpp"
#include "Sonalith/Shared/ASRError.hpp"
#include "Sonalith/Download/BundleLoading.hpp"

namespace sonalith {

namespace fs = std::filesystem;

namespace {

// Built on first use and shared by every call in this file.
const AppLogger& logger() {
  static const AppLogger instance("CampPlusModels");
  return instance;
}

std::shared_ptr<platform::Model> loadModel(const fs::path& folder, std::string_view name, platform::ComputeUnits units,
                                           std::stop_token stop) {
  platform::ModelConfiguration configuration;
  configuration.computeUnits = units;
  // The stop token reaches the loader; a null model becomes ASRError::processingFailed naming it.
  auto model = loadCompiledOrPackage(folder, name, configuration, stop);
  if (!model) throw ASRError::processingFailed("CAM++ model not found: " + std::string(name));
  return model;
}

}  // namespace

bool CampPlusModels::modelsExist(const fs::path& folder) {
  return filesExist(folder, {ModelNames::CampPlus::preprocessorFile, ModelNames::CampPlus::modelFile});
}

fs::path CampPlusModels::download(bool force, const DownloadProgressHandler& progressHandler, std::stop_token stop) {
  return downloadPackageModels(Repo::campPlus, "CAM++", {ModelNames::CampPlus::preprocessorFile, ModelNames::CampPlus::modelFile},
                               force, logger(), progressHandler, std::move(stop));
}

CampPlusModels CampPlusModels::load(const fs::path& folder, std::stop_token stop) {
  CampPlusModels models;
  // Preprocessor on processor only, network on processor and graphics processor; if the first load
  // throws, the second is never tried.
  models.preprocessor = loadModel(folder, ModelNames::CampPlus::preprocessor, platform::ComputeUnits::cpuOnly, stop);
  models.model = loadModel(folder, ModelNames::CampPlus::model, platform::ComputeUnits::cpuAndGPU, stop);
  logger().info("Loaded CAM++ speaker-embedding models");
  return models;
}

CampPlusModels CampPlusModels::downloadAndLoad(const DownloadProgressHandler& progressHandler, std::stop_token stop) {
  CampPlusModels models;
  // The callback writes into `models` by reference; when it is not called, both pointers stay null
  // and a later embed throws notInitialized.
  loadPackageModels(Repo::campPlus, "CAM++", {ModelNames::CampPlus::preprocessorFile, ModelNames::CampPlus::modelFile}, logger(), progressHandler, stop,
                    [&](const fs::path& folder) { models = load(folder, stop); });
  return models;
}

}  // namespace sonalith
