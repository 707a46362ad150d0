#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Platform/NeuralRuntime/ModelConfiguration.hpp"
#include "Sonalith/Diarizer/LSEEND/LSEENDInput.hpp"
#include "Sonalith/Diarizer/LSEEND/LSEENDMetadata.hpp"
#include "Sonalith/Catalog/ModelNamesDiarization.hpp"
#include "Sonalith/Download/DownloadTypes.hpp"

namespace sonalith {

// One compiled LS-EEND model and its geometry. Predictions are serialized by its own lock.
class LSEENDModel {
 public:
  // Loads the bundle and reads its "config" metadata. Throws the runtime's errors,
  // LSEENDError::initializationFailed without a config or for a geometry that cannot be built,
  // and the JSON decoder's errors.
  LSEENDModel(const std::filesystem::path& modelURL, platform::ComputeUnits computeUnits);

  // The variant's model for a step, from `cacheDirectory` (default: the package's models folder),
  // downloaded from the hub when missing.
  static std::shared_ptr<LSEENDModel> loadFromHuggingFace(ModelNames::LSEEND::Variant variant,
                                                          ModelNames::LSEEND::StepSize stepSize,
                                                          std::optional<std::filesystem::path> cacheDirectory,
                                                          platform::ComputeUnits computeUnits,
                                                          DownloadProgressHandler progressHandler = {},
                                                          std::stop_token stop = {});

  const LSEENDMetadata& metadata() const { return metadata_; }

  // Runs one chunk; its state advances in place. Returns (chunkSize − warm-up) × maxSpeakers
  // probabilities, frame-major (none when the warm-up covers the chunk).
  std::vector<float> predict(LSEENDInput& input);

 private:
  LSEENDMetadata metadata_;
  std::shared_ptr<platform::Model> model_;
  std::mutex lock_;
};

}  // namespace sonalith
