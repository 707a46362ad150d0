#pragma once

#include <filesystem>
#include <memory>
#include <stop_token>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Sonalith/Download/DownloadTypes.hpp"

namespace sonalith {

// The CAM++ pair: the preprocessor (waveform to features, processor only) and the embedding
// network (features to embedding, processor and graphics processor). Copies share the models.
struct CampPlusModels {
  std::shared_ptr<platform::Model> preprocessor;
  std::shared_ptr<platform::Model> model;

  // "<Application Support>/Sonalith/Models/campplus", filled from the hub unless both compiled
  // models are there (or always, with `force`). Only the package's models folder is used;
  // without one this throws ASRError::processingFailed.
  static std::filesystem::path download(bool force = false, const DownloadProgressHandler& progressHandler = {},
                                        std::stop_token stop = {});
  // Each model compiled or, when only its ".mlpackage" is there, compiled first;
  // ASRError::processingFailed("CAM++ model not found: <name>") when neither is.
  static CampPlusModels load(const std::filesystem::path& folder, std::stop_token stop = {});
  static CampPlusModels downloadAndLoad(const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});
  static bool modelsExist(const std::filesystem::path& folder);
};

}  // namespace sonalith
