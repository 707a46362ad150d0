/*
 * Locates, downloads and loads the detector's two models, the preprocessor and the scorer, through
 * the shared download and bundle helpers, all logging under one name. load() turns a missing model
 * into ASRError::processingFailed. downloadAndLoad() runs load() on the folder the package helper
 * supplies, filling its result through a reference capture.
 */
#include "Sonalith/VAD/Fsmn/FsmnVadModels.hpp"

#include <string>
#include <system_error>

#include "Sonalith/Catalog/ModelNames.hpp"
#include "Sonalith/Catalog/Repo.hpp"
#include "Base/AppLogger.hpp"
#include "Sonalith/Download/BundleLoading.hpp"
#include "Sonalith/Shared/MLModelConfigurationUtils.hpp"
#include "Sonalith/Shared/ASRError.hpp"

namespace sonalith {

namespace fs = std::filesystem;

namespace {

// Created on first use and shared by every call in this file's functions.
const AppLogger& logger() {
  static const AppLogger instance("FsmnVadModels");
  return instance;
}

std::shared_ptr<platform::Model> loadModel(const fs::path& folder, std::string_view name,
                                           platform::ComputeUnits units, std::stop_token stop) {
  auto model = loadCompiledOrPackage(folder, name, MLModelConfigurationUtils::defaultConfiguration(units), stop);
  // A null model from the loader is reported as not found, naming the model.
  if (!model) throw ASRError::processingFailed("FSMN-VAD model not found: " + std::string(name));
  return model;
}

}  // namespace

bool FsmnVadModels::modelsExist(const fs::path& folder) {
  return filesExist(folder, {ModelNames::FsmnVad::preprocessorFile, ModelNames::FsmnVad::scorerFile});
}

fs::path FsmnVadModels::download(bool force, const DownloadProgressHandler& progressHandler, std::stop_token stop) {
  return downloadPackageModels(Repo::fsmnVad, "FSMN-VAD",
                               {ModelNames::FsmnVad::preprocessorFile, ModelNames::FsmnVad::scorerFile}, force, logger(),
                               progressHandler, std::move(stop));
}

FsmnVadModels FsmnVadModels::load(const fs::path& folder, std::stop_token stop) {
  FsmnVadModels models;
  // The preprocessor runs on the processor only, while the scorer may also use the neural engine;
  // the preprocessor loads first, so its failure stops before the scorer loads.
  models.preprocessor = loadModel(folder, ModelNames::FsmnVad::preprocessor, platform::ComputeUnits::cpuOnly, stop);
  models.scorer = loadModel(folder, ModelNames::FsmnVad::scorer, platform::ComputeUnits::cpuAndNeuralEngine, stop);
  logger().info("Loaded FSMN-VAD models");
  return models;
}

FsmnVadModels FsmnVadModels::downloadAndLoad(const DownloadProgressHandler& progressHandler, std::stop_token stop) {
  FsmnVadModels models;
  loadPackageModels(Repo::fsmnVad, "FSMN-VAD", {ModelNames::FsmnVad::preprocessorFile, ModelNames::FsmnVad::scorerFile}, logger(), progressHandler, stop,
                    [&](const fs::path& folder) { models = load(folder, stop); });
  return models;
}

}  // namespace sonalith
