#include "Sonalith/VAD/Fsmn/FsmnVadModels.hpp"

#include <string>
#include <system_error>

#include "Sonalith/ModelNames.hpp"
#include "Sonalith/Repo.hpp"
#include "Sonalith/Shared/AppLogger.hpp"
#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "Sonalith/Shared/MLModelConfigurationUtils.hpp"
#include "Sonalith/Shared/MultiArrayHelpers.hpp"
#include "Sonalith/Shared/ASRError.hpp"

namespace sonalith {

namespace fs = std::filesystem;

namespace {

const AppLogger& logger() {
  static const AppLogger instance("FsmnVadModels");
  return instance;
}

// Only the package's own models folder: a shared temporary folder could hold anyone's files.
fs::path modelsRoot() {
  auto root = MLModelConfigurationUtils::modelsRoot();
  if (!root) throw ASRError::processingFailed("FSMN-VAD models folder not available: neither an absolute XDG_DATA_HOME nor HOME is set");
  return *root;
}

std::shared_ptr<platform::Model> loadModel(const fs::path& folder, std::string_view name,
                                           platform::ComputeUnits units, std::stop_token stop) {
  auto model =
      loadCompiledOrPackage(folder, name, MLModelConfigurationUtils::defaultConfiguration(units), stop);
  if (!model) throw ASRError::processingFailed("FSMN-VAD model not found: " + std::string(name));
  return model;
}

}  // namespace

bool FsmnVadModels::modelsExist(const fs::path& folder) {
  std::error_code ec;
  return fs::exists(folder / ModelNames::FsmnVad::preprocessorFile, ec) &&
         fs::exists(folder / ModelNames::FsmnVad::scorerFile, ec);
}

fs::path FsmnVadModels::download(bool force, const DownloadProgressHandler& progressHandler, std::stop_token stop) {
  const auto root = modelsRoot();
  const auto folder = root / Repo(Repo::fsmnVad).folderName();
  if (force) {
    std::error_code ec;
    fs::remove_all(folder, ec);
  } else if (modelsExist(folder)) {
    logger().info("FSMN-VAD models already present at: " + folder.string());
    return folder;
  }
  logger().info("Downloading FSMN-VAD models from HuggingFace...");
  ModelHub::RepoDownloadOptions options;
  options.progressHandler = progressHandler;
  options.stop = stop;
  ModelHub::download(Repo::fsmnVad, root, options);
  return folder;
}

FsmnVadModels FsmnVadModels::load(const fs::path& folder, std::stop_token stop) {
  FsmnVadModels models;
  models.preprocessor = loadModel(folder, ModelNames::FsmnVad::preprocessor, platform::ComputeUnits::cpuOnly, stop);
  models.scorer = loadModel(folder, ModelNames::FsmnVad::scorer, platform::ComputeUnits::cpuAndNeuralEngine, stop);
  logger().info("Loaded FSMN-VAD models");
  return models;
}

FsmnVadModels FsmnVadModels::downloadAndLoad(const DownloadProgressHandler& progressHandler, std::stop_token stop) {
  return load(download(false, progressHandler, stop), stop);
}

}  // namespace sonalith
