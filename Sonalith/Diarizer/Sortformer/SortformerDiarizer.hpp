#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/NeuralRuntime/ModelConfiguration.hpp"
#include "Sonalith/Diarizer/Sortformer/SortformerModels.hpp"
#include "Sonalith/Diarizer/Sortformer/SortformerStateUpdater.hpp"
#include "Sonalith/Diarizer/Sortformer/SortformerTypes.hpp"
#include "Sonalith/Diarizer/Timeline/Diarizer.hpp"
#include "Base/AppLogger.hpp"
#include "Sonalith/Shared/AudioMelSpectrogram.hpp"

namespace sonalith {

// The streaming Sortformer diarizer: an incremental mel front end cut into chunks of core frames
// with left and right context, one model step per chunk fed with the speaker cache and FIFO of
// earlier embeddings, and the chunk's confirmed and tentative probabilities handed to the
// timeline. Every public call holds the diarizer's lock (then the timeline's).
class SortformerDiarizer : public Diarizer {
 public:
  explicit SortformerDiarizer(SortformerConfig config = SortformerConfig::defaults(),
                              DiarizerTimelineConfig timelineConfig = DiarizerTimelineConfig::sortformerDefault());

  // Compiles and loads the package, then installs it as initialize(models) does.
  void initialize(const std::filesystem::path& mainModelPath,
                  std::optional<platform::ComputeUnits> computeUnits = std::nullopt);
  // Throws SortformerError::configurationError, installing nothing, when the models declare
  // another geometry than the configuration's.
  void initialize(SortformerModels models);

  const SortformerConfig& config() const { return config_; }
  SortformerStreamingState state() const;

  bool isAvailable() const override;
  int64_t numFramesProcessed() const override;
  std::optional<int64_t> targetSampleRate() const override { return config_.sampleRate; }
  std::optional<double> modelFrameHz() const override {
    return 1.0 / static_cast<double>(config_.frameDurationSeconds());
  }
  std::optional<int64_t> numSpeakers() const override { return config_.numSpeakers; }
  std::shared_ptr<DiarizerTimeline> timeline() const override { return timeline_; }

  void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate = std::nullopt) override;
  std::optional<DiarizerTimelineUpdate> process() override;
  std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                std::optional<double> sourceSampleRate = std::nullopt) override;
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

  // Mel frames computed in this mel stream (for tests and benchmarks).
  int64_t melFramesEmitted() const;

 private:
  struct Collected {
    std::vector<float> finalized;
    int64_t frames = 0;
    std::vector<float> tentative;
    int64_t chunks = 0;
  };
  struct MelStream {
    std::vector<float> audioBuffer;
    float lastAudioSample = 0;
    int64_t melFramesEmitted = 0;
    bool melInputExhausted = false;
    bool warnedDroppedAudio = false;
    std::vector<float> featureBuffer;
    int64_t startFeat = 0;
    int64_t realSamplesReceived = 0;
  };
  struct Cut {
    int64_t first = 0;  // frame in featureBuffer
    int64_t end = 0;    // core end
    int64_t last = 0;   // one past the chunk's last frame
    int64_t leftOffset = 0;
    int64_t rightContextFrames = 0;  // encoder frames
  };

  void requireModels() const;
  std::vector<float> normalize(std::span<const float> samples, std::optional<double> sourceSampleRate) const;
  void resetMelStream();
  void resetBuffers(bool keepingSpeakers);
  bool appendAudioLocked(std::span<const float> samples);
  void emitFrames(int64_t n);
  void flushTailLocked();
  std::optional<Cut> nextCut(bool tail) const;
  void commit(const Cut& cut, bool tail);
  StreamingUpdateResult runChunk(std::span<const float> features, int64_t chunkLength, int64_t leftContext,
                                 int64_t rightContext);
  // Runs the ready chunks (and, with `tail`, the frames left without a full right context) into
  // `out`. A failing chunk stays queued; the ones before it are in `out`.
  void runChunks(Collected& out, bool tail);
  std::optional<DiarizerTimelineUpdate> deliver(const Collected& collected);
  std::optional<DiarizerTimelineUpdate> processLocked();
  std::optional<DiarizerTimelineUpdate> finalizeLocked();

  mutable std::mutex lock_;
  const SortformerConfig config_;
  AppLogger logger_{"SortformerDiarizerPipeline"};
  const SortformerStateUpdater stateUpdater_;
  std::shared_ptr<DiarizerTimeline> timeline_;
  SortformerStreamingState state_;
  int64_t numFramesProcessed_ = 0;
  bool finalized_ = false;
  std::optional<SortformerModels> models_;
  AudioMelSpectrogram melSpectrogram_;
  MelStream mel_;
  int64_t diarizerChunkIndex_ = 0;
};

}  // namespace sonalith
