#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "Platform/NeuralRuntime/ModelConfiguration.hpp"
#include "Sonalith/Diarizer/LSEEND/LSEENDFeatureProvider.hpp"
#include "Sonalith/Diarizer/LSEEND/LSEENDModel.hpp"
#include "Sonalith/Diarizer/Timeline/Diarizer.hpp"
#include "Sonalith/Catalog/ModelNamesDiarization.hpp"
#include "Base/AppLogger.hpp"
#include "Sonalith/Download/DownloadTypes.hpp"

namespace sonalith {

// The streaming LS-EEND diarizer: one recurrent model run chunk by chunk over the feature
// provider's input, every frame final at once and handed to the timeline. Serves one caller at a
// time (no lock of its own); the provider, the model and the timeline lock themselves.
class LSEENDDiarizer : public Diarizer {
 public:
  // No model: the timeline gets the given configuration or one slot of 0.1 s frames.
  explicit LSEENDDiarizer(std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
  // Installs the model; throws when its feature provider cannot be made.
  explicit LSEENDDiarizer(std::shared_ptr<LSEENDModel> model,
                          std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
  // The published model of a variant and step from the package's models folder, on the processor.
  static std::unique_ptr<LSEENDDiarizer> load(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize step,
                                              std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);

  // Installs a model into this diarizer: a new provider and a new timeline, the session cleared.
  // A failure leaves the diarizer as it was.
  void initialize(std::shared_ptr<LSEENDModel> model);
  void initialize(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize step,
                  std::optional<std::filesystem::path> cacheDirectory = std::nullopt,
                  platform::ComputeUnits computeUnits = platform::ComputeUnits::cpuOnly,
                  DownloadProgressHandler progressHandler = {});

  bool isAvailable() const override { return isAvailable_; }
  int64_t numFramesProcessed() const override { return timeline_->numFinalizedFrames(); }
  std::optional<int64_t> targetSampleRate() const override { return targetSampleRate_; }
  std::optional<double> modelFrameHz() const override { return modelFrameHz_; }
  std::optional<int64_t> numSpeakers() const override { return numSpeakers_; }
  std::shared_ptr<DiarizerTimeline> timeline() const override { return timeline_; }
  void setTimeline(std::shared_ptr<DiarizerTimeline> timeline) { timeline_ = std::move(timeline); }

  void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate = std::nullopt) override;
  using Diarizer::process;
  std::optional<DiarizerTimelineUpdate> process() override;
  std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                    std::optional<double> sourceSampleRate,
                                                    const DiarizerProcessOptions& options) override;
  std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFile,
                                                    const DiarizerProcessOptions& options) override;
  void reset() override;
  void cleanup() override;
  std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> samples,
                                                 std::optional<double> sourceSampleRate,
                                                 std::optional<std::string> name,
                                                 bool overwritingAssignedSpeakerName) override;
  std::optional<DiarizerTimelineUpdate> finalizeSession() override;

  const std::shared_ptr<LSEENDModel>& model() const { return model_; }
  LSEENDFeatureProvider* session() const { return session_.get(); }
  const DiarizerTimelineConfig& timelineConfig() const { return timelineConfig_; }
  int64_t framesFedToModel() const { return framesFedToModel_; }
  bool isFinalized() const { return finalized_; }

 private:
  struct Run {
    bool recordFrames = true;
    DiarizerProgressCallback progressCallback;
    int64_t totalSamples = -1;  // for progress; below 0: the ready chunks' samples
    std::stop_token stop;
  };
  void install(std::shared_ptr<LSEENDModel> model);
  // Runs every ready chunk and hands their probabilities to the timeline in one call.
  std::optional<DiarizerTimelineUpdate> flush(const Run& run);
  // Drains and finalizes when asked; progress counts `totalSamples`, the recording's samples.
  std::shared_ptr<DiarizerTimeline> completeRun(const DiarizerProcessOptions& options, int64_t totalSamples);
  void requireModel() const;
  int64_t samplesPerChunk() const;

  std::shared_ptr<LSEENDModel> model_;
  std::unique_ptr<LSEENDFeatureProvider> session_;
  std::shared_ptr<DiarizerTimeline> timeline_;
  bool isAvailable_ = false;
  std::optional<int64_t> targetSampleRate_;
  std::optional<double> modelFrameHz_;
  std::optional<int64_t> numSpeakers_;
  int64_t framesFedToModel_ = 0;
  // Counts the calls that start another session (initialize, reset, cleanup), so that a run sees
  // what its progress callback did.
  uint64_t sessionEpoch_ = 0;
  bool reportingProgress_ = false;  // a run's progress callback is running
  DiarizerTimelineConfig timelineConfig_;
  bool finalized_ = false;
  AppLogger logger_{"LSEENDDiarizer"};
};

}  // namespace sonalith
