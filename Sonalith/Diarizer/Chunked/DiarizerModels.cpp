/*
 * Finds and loads the chunked diarizer's segmentation and embedding models. download fills in the
 * default folder and configuration, maps the folder to the hub's base directory, asks the model
 * hub for every required name, and picks the two models out by file name, timing the whole step.
 * downloadIfNeeded and the optional-folder load forward to download. The two-path load skips the
 * hub's download and loads each bundle directly.
 */
#include "Sonalith/Diarizer/Chunked/DiarizerModels.hpp"

#include <chrono>
#include <vector>

#include "Sonalith/Catalog/ModelNames.hpp"
#include "Sonalith/Catalog/Repo.hpp"
#include "Base/AppLogger.hpp"
#include "Sonalith/Shared/DiarizerError.hpp"
#include "Sonalith/Download/ModelHub.hpp"
#include "Sonalith/Shared/MLModelConfigurationUtils.hpp"
#include "Base/SystemInfo.hpp"

namespace sonalith {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

const AppLogger& logger() {
  // Created on first use and shared by every call in this file.
  static const AppLogger instance("DiarizerModels");
  return instance;
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

const std::set<std::string>& DiarizerModels::requiredModelNames() {
  // Built once from the catalog's list; the set removes duplicates and orders the names.
  static const std::set<std::string> names = [] {
    const auto& required = ModelNames::Diarizer::requiredModels();
    return std::set<std::string>(required.begin(), required.end());
  }();
  return names;
}

fs::path DiarizerModels::defaultModelsDirectory() {
  return MLModelConfigurationUtils::defaultModelsDirectory(Repo(Repo::diarizer).folderName());
}

platform::ModelConfiguration DiarizerModels::defaultConfiguration() {
  return MLModelConfigurationUtils::diarizerDefaultConfiguration();
}

fs::path DiarizerModels::hubBaseDirectory(const fs::path& folder) {
  auto normal = folder.lexically_normal();
  // With R as the repository folder name, "models/R/" normalizes with an empty filename and
  // becomes "models/R" here.
  if (!normal.empty() && !normal.has_filename()) normal = normal.parent_path();  // a trailing slash
  if (normal.filename() != Repo(Repo::diarizer).folderName()) return folder;
  const auto base = normal.parent_path();
  // "models/R" gives "models", and a bare "R" gives "."; any other folder was returned above
  // unchanged and unnormalized.
  return base.empty() ? fs::path(".") : base;
}

DiarizerModels DiarizerModels::download(const std::optional<fs::path>& folder,
                                        const std::optional<platform::ModelConfiguration>& configuration,
                                        const DownloadProgressHandler& progressHandler, std::stop_token stop) {
  logger().info("Checking for diarizer models...");
  const auto started = Clock::now();
  // value_or evaluates the default directory even when a folder is given.
  const auto directory = folder.value_or(defaultModelsDirectory());
  const auto config = configuration.value_or(defaultConfiguration());
  SystemInfo::logOnce(ModelHub::detail::logger());

  ModelHub::LoadOptions options;
  options.progressHandler = progressHandler;
  options.stop = stop;
  // The hub takes a list, so the ordered names are copied into a vector.
  const std::vector<std::string> names(requiredModelNames().begin(), requiredModelNames().end());
  auto loaded = ModelHub::loadModels(Repo::diarizer, names, hubBaseDirectory(directory), config.computeUnits, options);

  const auto segmentation = loaded.find(std::string(ModelNames::Diarizer::segmentationFile));
  const auto embedding = loaded.find(std::string(ModelNames::Diarizer::embeddingFile));
  // A missing or null entry for either model is modelDownloadFailed, so a DiarizerModels returned
  // from here holds both models.
  if (segmentation == loaded.end() || embedding == loaded.end() || !segmentation->second || !embedding->second) {
    throw DiarizerError(DiarizerError::Code::modelDownloadFailed);
  }
  // The duration covers the whole check, download and load since started.
  return DiarizerModels{segmentation->second, embedding->second, secondsSince(started)};
}

DiarizerModels DiarizerModels::downloadIfNeeded(const std::optional<fs::path>& folder,
                                                const std::optional<platform::ModelConfiguration>& configuration,
                                                const DownloadProgressHandler& progressHandler, std::stop_token stop) {
  return download(folder, configuration, progressHandler, std::move(stop));
}

DiarizerModels DiarizerModels::load(const std::optional<fs::path>& folder,
                                    const std::optional<platform::ModelConfiguration>& configuration,
                                    const DownloadProgressHandler& progressHandler, std::stop_token stop) {
  // Same as download; the folder default is simply applied one step earlier.
  return download(folder.value_or(defaultModelsDirectory()), configuration, progressHandler, std::move(stop));
}

DiarizerModels DiarizerModels::load(const fs::path& localSegmentationModel, const fs::path& localEmbeddingModel,
                                    const std::optional<platform::ModelConfiguration>& configuration) {
  logger().info("Loading predownloaded models");
  const auto config = configuration.value_or(defaultConfiguration());
  // Timing starts after the configuration is resolved and covers only the two loads.
  const auto started = Clock::now();
  auto segmentation = ModelHub::loadModel(localSegmentationModel, config);
  auto embedding = ModelHub::loadModel(localEmbeddingModel, config);
  return DiarizerModels{std::move(segmentation), std::move(embedding), secondsSince(started)};
}

}  // namespace sonalith
