/*
 * Feeds each chunk to the VAD manager on the detector thread, carrying the state from one chunk to
 * the next. It posts each probability, a failure flag and the stream's end to the main thread.
 * There received(), ended() and finish() keep the results, and finish() waits for the end before
 * handing them over.
 */
#include "Parlune/Audio/SpeechTracker.hpp"

#include "Parlune/Shared/Background.hpp"

namespace parlune {

SpeechTracker::SpeechTracker(std::shared_ptr<sonalith::VadManager> manager, ChunkStream chunks) {
  std::weak_ptr<char> alive = alive_;
  detector_ = std::jthread([this, alive, manager = std::move(manager), chunks = std::move(chunks)](
                               std::stop_token stop) mutable {
    auto state = sonalith::VadStreamState::initial();
    const auto config = sonalith::VadSegmentationConfig{};
    bool failed = false;
    // Ends with the stream, which the recorder ends on stop or cancel, or when the tracker goes.
    while (auto chunk = chunks.next(stop)) {
      // After a failure the chunks are only drained, so the stream still runs to its end and
      // ended() is still posted.
      if (failed) continue;
      try {
        auto result = manager->processStreamingChunk(*chunk, state, config, false, 1);
        state = result.state;
        postToMain(alive, [this, p = result.probability] { received(p); });
      } catch (...) {
        failed = true;
        postToMain(alive, [this] { failed_ = true; });
      }
    }
    postToMain(alive, [this] { ended(); });
  });
}

// The jthread asks its thread to stop and joins it.
SpeechTracker::~SpeechTracker() = default;

void SpeechTracker::received(float probability) {
  if (failed_) return;
  probabilities_.push_back(probability);
  if (!onSilence) return;
  size_t silent = 0;
  // Counts the trailing run below silenceProbability. For example, [0.9, 0.2, 0.1] gives 2 chunks,
  // reported as 0.512 s.
  for (auto it = probabilities_.rbegin(); it != probabilities_.rend() && *it < silenceProbability; ++it) ++silent;
  onSilence(double(silent) * chunkSeconds);
}

void SpeechTracker::ended() {
  ended_ = true;
  // A finish() that arrived before the end was parked; it runs now that every result has been
  // received.
  if (finishDone_) {
    auto done = std::move(finishDone_);
    finishDone_ = nullptr;
    finish(std::move(done));
  }
}

void SpeechTracker::finish(std::function<void(std::optional<std::vector<float>>)> done) {
  if (!ended_) {
    // A completion parked earlier is replaced by this one.
    finishDone_ = std::move(done);
    return;
  }
  onSilence = nullptr;
  if (done) done(failed_ ? std::nullopt : std::optional<std::vector<float>>(probabilities_));
}

}  // namespace parlune
