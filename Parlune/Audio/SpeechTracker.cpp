#include "Parlune/Audio/SpeechTracker.hpp"

#include <atomic>
#include <thread>

#include "Parlune/Shared/Background.hpp"

namespace parlune {

struct SpeechTracker::Shared {
  std::atomic<bool> trackerGone{false};
  std::atomic<bool> failed{false};
};

SpeechTracker::SpeechTracker(std::shared_ptr<sonalith::VadManager> manager, ChunkStream chunks)
    : shared_(std::make_shared<Shared>()) {
  std::weak_ptr<char> alive = alive_;
  // Detached: it ends with the stream, which the recorder ends on stop or cancel.
  std::thread([this, alive, shared = shared_, manager = std::move(manager), chunks = std::move(chunks)]() mutable {
    auto state = sonalith::VadStreamState::initial();
    const auto config = sonalith::VadSegmentationConfig{};
    while (auto chunk = chunks.next()) {
      if (shared->trackerGone || shared->failed) continue;
      try {
        auto result = manager->processStreamingChunk(*chunk, state, config, false, 1);
        state = result.state;
        postToMain(alive, [this, p = result.probability] { received(p); });
      } catch (...) {
        shared->failed = true;
        postToMain(alive, [this] { failed_ = true; });
      }
    }
    postToMain(alive, [this] { ended(); });
  }).detach();
}

SpeechTracker::~SpeechTracker() { shared_->trackerGone = true; }

void SpeechTracker::received(float probability) {
  if (failed_) return;
  probabilities_.push_back(probability);
  if (!onSilence) return;
  size_t silent = 0;
  for (auto it = probabilities_.rbegin(); it != probabilities_.rend() && *it < silenceProbability; ++it) ++silent;
  onSilence(double(silent) * chunkSeconds);
}

void SpeechTracker::ended() {
  ended_ = true;
  if (finishDone_) {
    auto done = std::move(finishDone_);
    finishDone_ = nullptr;
    finish(std::move(done));
  }
}

void SpeechTracker::finish(std::function<void(std::optional<std::vector<float>>)> done) {
  if (!ended_) {
    finishDone_ = std::move(done);
    return;
  }
  onSilence = nullptr;
  if (done) done(failed_ ? std::nullopt : std::optional<std::vector<float>>(probabilities_));
}

}  // namespace parlune
