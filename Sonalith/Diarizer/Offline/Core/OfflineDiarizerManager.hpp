#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Sonalith/Diarizer/Core/DiarizerTypes.hpp"
#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizerConfig.hpp"
#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizerModels.hpp"
#include "Sonalith/Diarizer/Offline/Core/OfflinePipelineRecords.hpp"
#include "Base/AppLogger.hpp"
#include "Sonalith/Shared/AudioSampleSource.hpp"

namespace sonalith {

// Whole-recording diarization: `prepare` (segmentation and embedding extraction on two threads
// joined by a chunk stream), then `cluster` (speakers, turns, the optional export). The model set
// is guarded: overlapping first calls load it once.
class OfflineDiarizerManager {
 public:
  // (completed chunks, expected chunks), called on the segmentation thread.
  using ProgressCallback = std::function<void(int64_t, int64_t)>;

  explicit OfflineDiarizerManager(OfflineDiarizerConfig config);

  void initialize(OfflineDiarizerModels models);
  // Loads (or, forced, purges and loads afresh) the model set; a first failure that is not
  // offline, a cancellation or transient is repaired once through the hub and loaded again.
  void prepareModels(std::optional<std::filesystem::path> directory = std::nullopt,
                     std::optional<platform::ModelConfiguration> configuration = std::nullopt,
                     bool forceRedownload = false, std::stop_token stop = {});
  // A whole set is installed: one given without some of its models counts as none.
  bool hasModels() const;

  DiarizationResult process(const std::vector<float>& audio, const ProgressCallback& progress = {},
                            std::stop_token stop = {});
  DiarizationResult process(std::shared_ptr<const AudioSampleSource> audioSource, double audioLoadingSeconds,
                            const ProgressCallback& progress = {}, std::stop_token stop = {});
  // Converts the file to a temporary disk-backed source, removed again on every outcome.
  DiarizationResult process(const std::filesystem::path& file, const ProgressCallback& progress = {},
                            std::stop_token stop = {});

  PreparedDiarization prepare(const std::vector<float>& audio, const ProgressCallback& progress = {},
                              std::stop_token stop = {});
  PreparedDiarization prepare(std::shared_ptr<const AudioSampleSource> audioSource, double audioLoadingSeconds,
                              const ProgressCallback& progress = {}, std::stop_token stop = {});
  DiarizationResult cluster(const PreparedDiarization& prepared) const;

 private:
  std::shared_ptr<const OfflineDiarizerModels> installedModels() const;
  void install(OfflineDiarizerModels models);
  void prewarmModelsIfNeeded(const OfflineDiarizerModels& models) const;
  void purgeDiarizerRepo(const std::filesystem::path& base) const;

  AppLogger logger_;
  const OfflineDiarizerConfig config_;
  mutable std::mutex modelsMutex_;  // held only to read or install the set
  std::shared_ptr<const OfflineDiarizerModels> models_;
  std::mutex loadMutex_;  // one load at a time
  // The models folder the set in place was prepared from; none when it was handed over.
  std::optional<std::filesystem::path> preparedFrom_;
};

}  // namespace sonalith
