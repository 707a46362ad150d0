#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Sonalith/Download/DownloadTypes.hpp"

namespace sonalith {

// The loaded model set of whole-file diarization, from the "offline" variant of Repo::diarizer.
struct OfflineDiarizerModels {
  std::shared_ptr<platform::Model> segmentationModel;
  std::shared_ptr<platform::Model> fbankModel;  // always on the processor only
  std::shared_ptr<platform::Model> embeddingModel;
  std::shared_ptr<platform::Model> pldaRhoModel;
  std::vector<double> pldaPsi;
  double compilationDuration = 0;  // seconds, downloads included

  struct LoadOptions {
    std::optional<std::filesystem::path> from;  // the models root; none: defaultModelsDirectory()
    std::optional<platform::ModelConfiguration> configuration;  // only its compute units are read
    DownloadProgressHandler progressHandler;
    std::stop_token stop;
  };

  static std::filesystem::path defaultModelsDirectory();
  // Downloads what is missing, loads the four models through the hub's guarded load and reads psi.
  static OfflineDiarizerModels load(const LoadOptions& options = {});
  // The psi vector of "plda-parameters.json", from the first of its candidate places under the
  // models root that exists.
  static std::vector<double> loadPLDAPsi(const std::filesystem::path& directory);
};

// ".cpuOnly", ".cpuAndGPU", ".all", ".cpuAndNeuralEngine" or ".unknown".
std::string computeUnitsName(platform::ComputeUnits units);

}  // namespace sonalith
