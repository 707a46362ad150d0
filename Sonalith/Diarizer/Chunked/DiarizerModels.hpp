#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Sonalith/Download/DownloadTypes.hpp"

namespace sonalith {

// The chunked diarizer's loaded model pair and the seconds it took to get them ready.
struct DiarizerModels {
  std::shared_ptr<platform::Model> segmentationModel;
  std::shared_ptr<platform::Model> embeddingModel;
  double compilationDuration = 0;

  static const std::set<std::string>& requiredModelNames();

  // The repository's folder in the package's models directory.
  static std::filesystem::path defaultModelsDirectory();
  // Every compute unit with low-precision accumulation, or processor and neural engine under CI.
  static platform::ModelConfiguration defaultConfiguration();

  // Downloads what is missing through the hub and loads both models (only the configuration's
  // compute units reach the hub). A folder named like the repository's folder is read as that
  // folder; any other folder is the base the repository's folder lives in, and nothing outside
  // it is read, written or purged.
  static DiarizerModels download(const std::optional<std::filesystem::path>& folder = std::nullopt,
                                 const std::optional<platform::ModelConfiguration>& configuration = std::nullopt,
                                 const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});
  static DiarizerModels downloadIfNeeded(const std::optional<std::filesystem::path>& folder = std::nullopt,
                                         const std::optional<platform::ModelConfiguration>& configuration = std::nullopt,
                                         const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});
  static DiarizerModels load(const std::optional<std::filesystem::path>& folder = std::nullopt,
                             const std::optional<platform::ModelConfiguration>& configuration = std::nullopt,
                             const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});
  // Two compiled bundles with the whole configuration; no download, no repair.
  static DiarizerModels load(const std::filesystem::path& localSegmentationModel,
                             const std::filesystem::path& localEmbeddingModel,
                             const std::optional<platform::ModelConfiguration>& configuration = std::nullopt);

  // The base folder the hub is given for a caller's folder (see download).
  static std::filesystem::path hubBaseDirectory(const std::filesystem::path& folder);
};

}  // namespace sonalith
