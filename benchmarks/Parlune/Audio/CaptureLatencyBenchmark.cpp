// Capture-to-chunk latency and dropped samples over a 60 s recording from a virtual source:
// a private PulseAudio daemon plays a tone into a null sink whose monitor is recorded through
// the Qt Multimedia engine, as the application records a microphone.
//
// latency: from the moment the buffer that completed a chunk reached the tap to the moment a
//          reader thread took the chunk (what the application adds on top of the sound server).
// lag:     how far each chunk's arrival trails the ideal pace (first audio + n × 0.256 s),
//          which also holds the sound server's buffering jitter.
// dropped: samples missing against the wall-clock duration of the capture at 16 kHz.
#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "Parlune/Audio/AudioRecorder.hpp"
#include "Platform/Audio/QtAudioCaptureEngine.hpp"
#include "Platform/Audio/QtAudioDeviceSystem.hpp"
#include "tests/support/EventLoop.hpp"
#include "tests/support/PulseAudioServer.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Wraps the Qt engine to time-stamp every tapped buffer.
class TimedEngine final : public platform::AudioCaptureEngine {
 public:
  TimedEngine(std::mutex& mutex, std::vector<std::pair<size_t, Clock::time_point>>& arrivals)
      : mutex_(mutex), arrivals_(arrivals) {}
  int32_t selectInputDevice(uint32_t d) override { return inner_.selectInputDevice(d); }
  void installTap(uint32_t frames, Tap tap) override {
    inner_.installTap(frames, [this, tap](const sonalith::PcmBuffer& b) {
      const auto now = Clock::now();
      frames_ += b.frameLength();
      {
        std::lock_guard lock(mutex_);
        arrivals_.emplace_back(size_t(double(frames_) * 16000.0 / b.format().sampleRate), now);
      }
      tap(b);
    });
  }
  void removeTap() override { inner_.removeTap(); }
  void start() override { inner_.start(); }
  void stop() override { inner_.stop(); }
  void setConfigurationChangeHandler(std::function<void()> h) override { inner_.setConfigurationChangeHandler(h); }

 private:
  platform::QtAudioCaptureEngine inner_;
  std::mutex& mutex_;
  std::vector<std::pair<size_t, Clock::time_point>>& arrivals_;
  size_t frames_ = 0;
};

class TimedFactory final : public platform::AudioCaptureEngineFactory {
 public:
  std::unique_ptr<platform::AudioCaptureEngine> makeEngine() override {
    return std::make_unique<TimedEngine>(mutex, arrivals);
  }
  std::mutex mutex;
  std::vector<std::pair<size_t, Clock::time_point>> arrivals;  // (16 kHz samples so far, time)
};

void BM_CaptureSixtySeconds(benchmark::State& state) {
  const double seconds = double(state.range(0));
  parlune::testing::PulseAudioServer server;
  int argc = 0;
  QCoreApplication app(argc, nullptr);
  const auto tone = server.folder() / "tone.wav";
  parlune::testing::writeToneWav(tone, 440, 0.5, seconds + 5);
  platform::QtAudioDeviceSystem devices;
  for (auto _ : state) {
    auto factory = std::make_shared<TimedFactory>();
    parlune::AudioRecorder recorder(factory, devices);
    std::optional<parlune::ChunkStream> chunks;
    recorder.start(std::nullopt, 4096, [&](parlune::ChunkStream c, std::exception_ptr e) {
      if (!e) chunks = c;
    });
    if (!parlune::testing::processEventsUntil([&] { return chunks.has_value(); })) {
      state.SkipWithError("capture did not start");
      return;
    }
    std::vector<Clock::time_point> taken;
    std::thread reader([&] {
      while (chunks->next()) taken.push_back(Clock::now());
    });
    server.play(tone);
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    std::optional<parlune::Recording> recording;
    recorder.stop([&](parlune::Recording r) { recording = std::move(r); });
    while (!recording) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    reader.join();
    server.stopPlaying();

    std::vector<std::pair<size_t, Clock::time_point>> arrivals;
    {
      std::lock_guard lock(factory->mutex);
      arrivals = factory->arrivals;
    }
    if (arrivals.empty() || taken.empty()) {
      state.SkipWithError("no audio");
      return;
    }
    // A chunk is handed out inside the tap call of the buffer that completed it, so that buffer
    // is the last one to arrive before the reader took the chunk.
    std::vector<double> latency, lag;
    size_t a = 0;
    for (size_t n = 0; n < taken.size(); ++n) {
      while (a + 1 < arrivals.size() && arrivals[a + 1].second <= taken[n]) ++a;
      latency.push_back(std::chrono::duration<double, std::milli>(taken[n] - arrivals[a].second).count());
      const auto ideal = arrivals.front().second + std::chrono::duration<double>((n + 1) * 0.256 - 1024.0 / 48000);
      lag.push_back(std::chrono::duration<double, std::milli>(taken[n] - ideal).count());
    }
    const double wall = std::chrono::duration<double>(arrivals.back().second - arrivals.front().second).count();
    const double firstBuffer = double(arrivals.front().first);
    const double expected = wall * 16000.0 + firstBuffer;
    const double captured = double(recording->samples.size());
    std::sort(latency.begin(), latency.end());
    std::sort(lag.begin(), lag.end());
    auto pct = [](const std::vector<double>& v, double p) { return v[std::min(v.size() - 1, size_t(p * v.size()))]; };
    state.counters["chunks"] = double(taken.size());
    state.counters["latency_median_ms"] = pct(latency, 0.5);
    state.counters["latency_p99_ms"] = pct(latency, 0.99);
    state.counters["latency_max_ms"] = latency.back();
    state.counters["lag_median_ms"] = pct(lag, 0.5) - lag.front();
    state.counters["lag_max_ms"] = lag.back() - lag.front();
    state.counters["samples"] = captured;
    // Sound-server clock and our wall clock agree to well under one buffer over a minute.
    state.counters["dropped_samples"] = std::max(0.0, expected - captured - 1024.0 * 16000 / 48000);
  }
}
BENCHMARK(BM_CaptureSixtySeconds)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
