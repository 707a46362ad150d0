#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Sonalith/Diarizer/Timeline/Diarizer.hpp"

namespace parlune::testing {

// A diarizer whose "model" reads the audio directly, so the contract suite can be checked
// without model files: 16 kHz, frames of 160 samples, two slots; slot k's probability is twice the
// mean magnitude of the frame's samples at positions ≡ k (mod 2), at most 1. Chunks are ten frames;
// the last two frames of what was processed stay tentative until more audio or the session's end.
class ScriptedDiarizer : public sonalith::Diarizer {
 public:
  static constexpr int64_t sampleRate = 16000;
  static constexpr int64_t frameSamples = 160;
  static constexpr int64_t chunkFrames = 10;
  static constexpr int64_t tentativeFrames = 2;

  ScriptedDiarizer();

  // One voice in slot `slot` for `seconds`, silence around it.
  static std::vector<float> voice(int slot, double seconds, double leadSeconds = 0.2);

  bool isAvailable() const override { return available_; }
  int64_t numFramesProcessed() const override { return timeline_->numFinalizedFrames(); }
  std::optional<int64_t> targetSampleRate() const override { return sampleRate; }
  std::optional<double> modelFrameHz() const override { return 100.0; }
  std::optional<int64_t> numSpeakers() const override { return 2; }
  std::shared_ptr<sonalith::DiarizerTimeline> timeline() const override { return timeline_; }

  void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) override;
  using Diarizer::process;
  std::optional<sonalith::DiarizerTimelineUpdate> process() override;
  std::shared_ptr<sonalith::DiarizerTimeline> processComplete(std::span<const float> samples,
                                                              std::optional<double> sourceSampleRate,
                                                              const sonalith::DiarizerProcessOptions& options) override;
  std::shared_ptr<sonalith::DiarizerTimeline> processComplete(const std::filesystem::path& audioFile,
                                                              const sonalith::DiarizerProcessOptions& options) override;
  void reset() override;
  void cleanup() override;
  std::shared_ptr<sonalith::DiarizerSpeaker> enrollSpeaker(std::span<const float> samples,
                                                           std::optional<double> sourceSampleRate,
                                                           std::optional<std::string> name,
                                                           bool overwritingAssignedSpeakerName) override;
  std::optional<sonalith::DiarizerTimelineUpdate> finalizeSession() override;

 private:
  void requireModels() const;
  std::vector<float> atTargetRate(std::span<const float> samples, std::optional<double> rate) const;
  std::vector<float> probabilities(int64_t fromFrame, int64_t toFrame) const;
  void resetStream();

  bool available_ = true;
  bool finished_ = false;
  std::vector<float> audio_;  // the session's audio
  int64_t reportedFrames_ = 0;  // finalized plus tentative frames handed to the timeline
  std::shared_ptr<sonalith::DiarizerTimeline> timeline_;
};

}  // namespace parlune::testing
