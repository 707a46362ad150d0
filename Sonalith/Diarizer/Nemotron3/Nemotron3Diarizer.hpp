#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "Sonalith/Diarizer/Nemotron3/Nemotron3Models.hpp"
#include "Sonalith/Diarizer/Nemotron3/Nemotron3StateUpdater.hpp"
#include "Sonalith/Diarizer/Nemotron3/Nemotron3StreamingFrontend.hpp"
#include "Base/AppLogger.hpp"

namespace sonalith {

// Eight speaker slots at 10 ms, streamed (audio appended in pieces, each chunk run once its
// look-ahead has arrived) or for a whole recording. Serves one caller at a time.
class Nemotron3Diarizer {
 public:
  struct PipelineProfile {
    double melSeconds = 0;
    double chunkSliceSeconds = 0;
    double inferenceSeconds = 0;
    double inputPrepSeconds = 0;
    double predictSeconds = 0;
    double readbackSeconds = 0;
    double stateUpdateSeconds = 0;
    double outputAppendSeconds = 0;
    double totalSeconds = 0;
    int64_t chunkCount = 0;
    int64_t skippedChunks = 0;
  };

  struct Activity {
    std::vector<float> probabilities;  // frameCount × numSpeakers, frame-major
    int64_t frameCount = 0;
  };

  Nemotron3Diarizer(Nemotron3Config config, Nemotron3Models models);

  const Nemotron3Config& config() const { return config_; }
  int64_t streamedFrameCount() const { return streamedFrameCount_; }
  const PipelineProfile& lastProfile() const { return lastProfile_; }

  // 16 kHz mono samples. After finishStream() and before reset() the samples are dropped, with
  // one warning per stream.
  void appendAudio(std::span<const float> samples);
  // Every chunk whose look-ahead has arrived. A chunk moves the stream on only when its model
  // call and update succeed; results made before a failure come first from the next call.
  std::vector<Nemotron3ChunkResult> processBufferedAudio(std::stop_token stop = {});
  // Everything left, the last chunk possibly short; nothing on a second call.
  std::vector<Nemotron3ChunkResult> finishStream(std::stop_token stop = {});
  void reset();

  // A whole recording; chunks whose core has no true entry in `speechMask` (one per 10 ms mel
  // frame) are skipped as silence.
  Activity processComplete(std::span<const float> samples, const std::optional<std::vector<bool>>& speechMask = std::nullopt,
                           std::stop_token stop = {});
  // One caller-made chunk; moves the state on but neither the front end nor streamedFrameCount.
  Nemotron3ChunkResult step(std::span<const float> chunkFeatures, int64_t chunkMelLength, int64_t leftOffsetMel,
                            int64_t rightOffsetMel);

  static std::vector<Nemotron3Segment> segments(std::span<const float> probabilities, int64_t frameCount,
                                                int64_t numSpeakers, float threshold, float frameSeconds,
                                                float minDurationSeconds);

 private:
  struct Timed {
    Nemotron3ChunkResult result;
    Nemotron3Models::Output output;
    double inferenceSeconds = 0;
    double updateSeconds = 0;
  };
  Timed processChunk(const Nemotron3Chunk& chunk);
  std::vector<Nemotron3ChunkResult> runChunks(bool final, std::stop_token stop);

  Nemotron3Config config_;
  Nemotron3Models models_;
  Nemotron3StateUpdater updater_;
  Nemotron3StreamingState state_;
  AppLogger logger_{"Nemotron3Diarizer"};
  Nemotron3StreamingFrontend frontend_;
  bool streamFinished_ = false;
  bool warnedAfterFinish_ = false;
  int64_t streamedFrameCount_ = 0;
  PipelineProfile lastProfile_;
  std::vector<Nemotron3ChunkResult> pending_;  // made before a failure, owed to the next call
};

}  // namespace sonalith
