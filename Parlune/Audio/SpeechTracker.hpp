#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "Parlune/Audio/AudioChunkStream.hpp"
#include "Sonalith/VAD/VadManager.hpp"

namespace parlune {

// Follows one recording's chunk stream with the voice-activity detector: one speech probability
// per chunk, in order, each chunk run with the state the previous one returned. The detector runs
// on a thread the tracker owns; results and `onSilence` come to the main thread. Lives on the
// main thread and needs a QCoreApplication.
class SpeechTracker {
 public:
  // Below this a chunk counts as silence for the silence stop.
  static constexpr float silenceProbability = 0.35f;
  static constexpr double chunkSeconds = 0.256;

  // Starts consuming `chunks` at once.
  SpeechTracker(std::shared_ptr<sonalith::VadManager> manager, ChunkStream chunks);
  // Stops and joins the detector thread, which lets go of the stream: waits at most for the
  // chunk in the detector. What the thread posted but has not run yet is dropped.
  ~SpeechTracker();
  SpeechTracker(const SpeechTracker&) = delete;
  SpeechTracker& operator=(const SpeechTracker&) = delete;

  // Seconds of silence since the last speech, after every processed chunk (0 included).
  std::function<void(double)> onSilence;

  const std::vector<float>& probabilities() const { return probabilities_; }
  bool failed() const { return failed_; }

  // Once the stream has ended and every chunk is processed: clears onSilence and hands over the
  // probabilities, or nothing when the detector failed during the recording.
  void finish(std::function<void(std::optional<std::vector<float>>)> done);

 private:
  void received(float probability);
  void ended();

  std::shared_ptr<char> alive_ = std::make_shared<char>();
  std::vector<float> probabilities_;
  bool failed_ = false;
  bool ended_ = false;
  std::function<void(std::optional<std::vector<float>>)> finishDone_;
  // Last, so it is stopped and joined before the members its thread posts about go.
  std::jthread detector_;
};

}  // namespace parlune
