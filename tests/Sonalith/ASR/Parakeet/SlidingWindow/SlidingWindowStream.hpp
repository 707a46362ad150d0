#pragma once

// Audio for the sliding-window manager from a truth timeline, fed as the live inputs feed it.
#include <algorithm>
#include <chrono>
#include <thread>
#include <cmath>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "Sonalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"
#include "Base/LogCore.hpp"
#include "tests/support/TimelineModels.hpp"

namespace sonalith::testing {

using parlune::testing::Timeline;
using parlune::testing::TimelineModels;

// The timeline's audio, readable by windows that start on a frame and by windows that start
// half a frame in (the presets' windows start every 11 s, 137.5 frames apart): each frame's
// code and marker are written a second time 640 samples into the frame.
inline std::vector<float> twoPhaseAudio(const Timeline& tl) {
  std::vector<float> audio = TimelineModels::audio(tl);
  const double markerScale = std::ldexp(1.0, -30);
  for (int64_t g = 0; g < tl.totalFrames; ++g) {
    auto at = static_cast<size_t>(g * 1280 + 640);
    audio[at] = 0.0f;
    audio[at + 1] = static_cast<float>(static_cast<double>(g + 1) * markerScale);
  }
  for (const auto& t : tl.tokens) audio[static_cast<size_t>(t.frame * 1280 + 640)] = audio[static_cast<size_t>(t.frame * 1280)];
  return audio;
}

inline PcmBuffer monoBuffer(std::span<const float> samples, double rate = 16000) {
  auto buffer = PcmBuffer::make(*AudioFormat::monoFloat(rate), static_cast<uint32_t>(std::max<size_t>(samples.size(), 1)));
  buffer->setFrameLength(static_cast<uint32_t>(samples.size()));
  std::copy(samples.begin(), samples.end(), buffer->floatChannelData(0));
  return *buffer;
}

// Buffers of random sizes up to `maxBuffer` samples, in order; faster than real time, but never
// more than half the queue's bound ahead of recognition.
inline void streamInRandomBuffers(SlidingWindowAsrManager& manager, std::span<const float> audio, uint32_t seed,
                                  size_t maxBuffer = 6000) {
  std::mt19937 rng(seed);
  for (size_t at = 0; at < audio.size();) {
    while (manager.queuedSeconds() > SlidingWindowAsrManager::maxQueuedSeconds / 2) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const size_t n = std::min(audio.size() - at, std::uniform_int_distribution<size_t>(1, maxBuffer)(rng));
    manager.streamAudio(monoBuffer(audio.subspan(at, n)));
    at += n;
  }
}

inline std::vector<SlidingWindowTranscriptionUpdate> drain(Channel<SlidingWindowTranscriptionUpdate>& channel) {
  std::vector<SlidingWindowTranscriptionUpdate> out;
  while (auto u = channel.tryPop()) out.push_back(std::move(*u));
  return out;
}

// The messages of one log category, from any thread.
class ThreadSafeLogCapture {
 public:
  explicit ThreadSafeLogCapture(std::string category) : category_(std::move(category)) {
    LogChannel::setStandardErrorWriterForTesting([](std::string_view) { return true; });
    LogChannel::setSinkForTesting([this](const LogRecord& r) {
      if (r.category != category_) return;
      std::lock_guard lock(mutex_);
      lines_.push_back({r.level, std::string(r.message)});
    });
  }
  ~ThreadSafeLogCapture() {
    LogChannel::setSinkForTesting({});
    LogChannel::setStandardErrorWriterForTesting(nullptr);
  }
  ThreadSafeLogCapture(const ThreadSafeLogCapture&) = delete;
  ThreadSafeLogCapture& operator=(const ThreadSafeLogCapture&) = delete;

  struct Line {
    LogLevel level;
    std::string message;
  };
  std::vector<Line> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  size_t count(LogLevel level, const std::string& prefix) const {
    size_t n = 0;
    for (const auto& l : lines()) n += l.level == level && l.message.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  std::string category_;
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace sonalith::testing
