#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Platform/NeuralRuntime/ModelConfiguration.hpp"
#include "Sonalith/Diarizer/Sortformer/SortformerTypes.hpp"
#include "Sonalith/Shared/ANEMemoryUtils.hpp"
#include "Sonalith/Download/DownloadTypes.hpp"

namespace sonalith {

// The loaded streaming Sortformer model with the six input arrays every step reuses. Copies share
// the model and the arrays, so one step at a time runs on a value and its copies.
class SortformerModels {
 public:
  // The model's own geometry, from its metadata.
  struct EmbeddedConfig {
    int64_t chunkLen = 0;
    int64_t chunkLeftContext = 0;
    int64_t chunkRightContext = 0;
    int64_t fifoLen = 0;
    int64_t spkcacheLen = 0;
    bool operator==(const EmbeddedConfig&) const = default;
  };

  struct MainModelOutput {
    std::vector<float> predictions;      // cache, FIFO, chunk rows of numSpeakers values
    std::vector<float> chunkEmbeddings;  // preEncoderDims values a chunk frame
    int64_t chunkLength = 0;             // valid chunk frames after subsampling
  };

  // Physical memory in bytes, for the compute-unit rule; tests put their own.
  using MemorySource = std::function<uint64_t()>;

  // Throws SortformerError::modelLoadFailed without a model, DiarizerError::memoryAllocationFailed
  // when an array cannot be made.
  SortformerModels(const SortformerConfig& config, std::shared_ptr<platform::Model> main, double compilationDuration);

  // Compiles the package at `mainModelPath` and loads it.
  static SortformerModels load(const SortformerConfig& config, const std::filesystem::path& mainModelPath,
                               std::optional<platform::ComputeUnits> computeUnits = std::nullopt);
  // The configuration's variant bundle from the hub, into `cacheDirectory` (default: the package's
  // models folder), repaired once when a first load fails.
  static SortformerModels loadFromHuggingFace(const SortformerConfig& config,
                                              std::optional<std::filesystem::path> cacheDirectory = std::nullopt,
                                              std::optional<platform::ComputeUnits> computeUnits = std::nullopt,
                                              DownloadProgressHandler progressHandler = {}, std::stop_token stop = {});

  static platform::ComputeUnits recommendedComputeUnits(const SortformerConfig& config);
  static platform::ComputeUnits recommendedComputeUnits(const SortformerConfig& config, const MemorySource& memory);
  static platform::ModelConfiguration defaultConfiguration();
  // Parses the five geometry keys; absent when one is missing or no plain decimal integer.
  static std::optional<EmbeddedConfig> parseEmbeddedConfig(const platform::ModelDescription& description);

  std::optional<EmbeddedConfig> embeddedConfig() const;
  const std::shared_ptr<platform::Model>& mainModel() const { return mainModel_; }
  double compilationDuration() const { return compilationDuration_; }

  // One streaming step. Throws SortformerError::inferenceFailed for a missing output or one that
  // reports more chunk frames than it holds.
  MainModelOutput runMainModel(std::span<const float> chunk, int64_t chunkLength, std::span<const float> spkcache,
                               int64_t spkcacheLength, std::span<const float> fifo, int64_t fifoLength,
                               const SortformerConfig& config) const;

 private:
  std::shared_ptr<platform::Model> mainModel_;
  double compilationDuration_ = 0;
  int64_t preEncoderDims_ = 0;
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
  platform::MultiArray chunkArray_;
  platform::MultiArray chunkLengthArray_;
  platform::MultiArray fifoArray_;
  platform::MultiArray fifoLengthArray_;
  platform::MultiArray spkcacheArray_;
  platform::MultiArray spkcacheLengthArray_;
};

// Reads a float output whether the model wrote it in single or half precision.
std::optional<std::vector<float>> readFloatOutput(const platform::DictionaryFeatureProvider& outputs,
                                                  const std::string& name);

}  // namespace sonalith
