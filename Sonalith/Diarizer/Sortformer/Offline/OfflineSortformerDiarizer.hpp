#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Sonalith/Diarizer/Timeline/DiarizerTimeline.hpp"
#include "Sonalith/Catalog/ModelNamesDiarization.hpp"
#include "Sonalith/Shared/ANEMemoryUtils.hpp"
#include "Base/AppLogger.hpp"
#include "Sonalith/Shared/AudioMelSpectrogram.hpp"
#include "Sonalith/Download/DownloadTypes.hpp"

namespace sonalith {

// The whole-recording model's fixed geometry; only the precision and the overlap are free.
struct OfflineSortformerConfig {
  ModelNames::Sortformer::ModelPrecision precision = ModelNames::Sortformer::ModelPrecision::fp16;
  int64_t windowOutputFrames = 384;
  int64_t subsamplingFactor = 8;
  int64_t numSpeakers = 4;
  int64_t melFeatures = 128;
  int64_t sampleRate = 16000;
  int64_t melWindow = 400;
  int64_t melStride = 160;
  int64_t overlapOutputFrames = 100;

  OfflineSortformerConfig() = default;
  OfflineSortformerConfig(ModelNames::Sortformer::ModelPrecision precision, int64_t overlapOutputFrames)
      : precision(precision), overlapOutputFrames(overlapOutputFrames) {}
  static OfflineSortformerConfig offlineV2_1() { return {}; }

  int64_t windowMelFrames() const { return windowOutputFrames * subsamplingFactor; }
  float frameDurationSeconds() const {
    return static_cast<float>(subsamplingFactor) * static_cast<float>(melStride) / static_cast<float>(sampleRate);
  }
  bool operator==(const OfflineSortformerConfig&) const = default;
};

// The loaded offline model and its two input arrays, shared by copies.
class OfflineSortformerModels {
 public:
  // Throws SortformerError::modelLoadFailed without a model, DiarizerError::memoryAllocationFailed
  // when an array cannot be made.
  OfflineSortformerModels(const OfflineSortformerConfig& config, std::shared_ptr<platform::Model> main,
                          double compilationDuration);
  // A compiled bundle ("…mlmodelc") loads as it is; anything else is compiled first.
  static OfflineSortformerModels load(const OfflineSortformerConfig& config, const std::filesystem::path& modelPath,
                                      platform::ComputeUnits computeUnits);
  static OfflineSortformerModels loadFromHuggingFace(const OfflineSortformerConfig& config,
                                                     std::optional<std::filesystem::path> cacheDirectory,
                                                     platform::ComputeUnits computeUnits,
                                                     DownloadProgressHandler progressHandler = {},
                                                     std::stop_token stop = {});

  const OfflineSortformerConfig& config() const { return config_; }
  const std::shared_ptr<platform::Model>& mainModel() const { return mainModel_; }
  double compilationDuration() const { return compilationDuration_; }

  // Time-major mel values in; the model's "speaker_preds" out. Throws
  // SortformerError::inferenceFailed when the output is missing.
  std::vector<float> runOffline(std::span<const float> melTimeMajor, int64_t validMelFrames) const;

 private:
  std::shared_ptr<platform::Model> mainModel_;
  double compilationDuration_ = 0;
  OfflineSortformerConfig config_;
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
  platform::MultiArray melArray_;
  platform::MultiArray melLengthArray_;
};

// Diarizes a whole recording in overlapping 30.72 s windows of the offline model, stitches each
// window's speaker order onto the recording's and returns a finished timeline. Keeps nothing
// between calls; one lock serializes installs and runs.
class OfflineSortformerDiarizer {
 public:
  explicit OfflineSortformerDiarizer(OfflineSortformerConfig config = OfflineSortformerConfig::offlineV2_1(),
                                     std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);

  const OfflineSortformerConfig& config() const { return config_; }
  bool isAvailable() const;

  void initialize(const std::filesystem::path& modelPath, platform::ComputeUnits computeUnits);
  void initializeFromHuggingFace(platform::ComputeUnits computeUnits, DownloadProgressHandler progressHandler = {},
                                 std::optional<std::filesystem::path> cacheDirectory = std::nullopt,
                                 std::stop_token stop = {});
  // Throws SortformerError::configurationError, installing nothing, for models of another window.
  void initialize(OfflineSortformerModels models);

  std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                    std::optional<double> sourceSampleRate = std::nullopt);
  std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFile);

  // Windows run by the last call (for tests).
  int64_t lastWindowCount() const;

 private:
  AppLogger logger_{"OfflineSortformerDiarizer"};
  OfflineSortformerConfig config_;
  DiarizerTimelineConfig timelineConfig_;
  AudioMelSpectrogram melSpectrogram_;
  mutable std::mutex lock_;
  std::optional<OfflineSortformerModels> models_;
  int64_t lastWindowCount_ = 0;
};

}  // namespace sonalith
