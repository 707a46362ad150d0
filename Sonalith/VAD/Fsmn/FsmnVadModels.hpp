#pragma once

#include <filesystem>
#include <memory>
#include <stop_token>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Sonalith/Download/DownloadTypes.hpp"

namespace sonalith {

// The loaded model pair of the frame-level detector: the feature preprocessor and the frame
// scorer.
struct FsmnVadModels {
  std::shared_ptr<platform::Model> preprocessor;
  std::shared_ptr<platform::Model> scorer;

  // "<Application Support>/Sonalith/Models/fsmn-vad", filled from the hub when a compiled
  // model is missing (or always, with `force`). Only the package's models folder is used;
  // without one this throws ASRError::processingFailed.
  static std::filesystem::path download(bool force = false, const DownloadProgressHandler& progressHandler = {},
                                        std::stop_token stop = {});
  static bool modelsExist(const std::filesystem::path& folder);
  // Preprocessor on the processor only, scorer on processor and neural engine.
  static FsmnVadModels load(const std::filesystem::path& folder, std::stop_token stop = {});
  static FsmnVadModels downloadAndLoad(const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});
};

}  // namespace sonalith
