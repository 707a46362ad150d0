// The unified streaming manager's own work per window against its model calls, over the last
// minute of a 10-minute stream (words and pauses, fed as 100 ms buffers), on the generated set;
// and the offline recognizer's real-time factor over the same 10 minutes.
//
// Each latency streams in pairs of runs, three pairs, the median pair reported: the plain set
// (every network through ONNX Runtime) and the same networks behind scripted bundles that time
// each ONNX prediction. Own work = plain time − timed model calls; the mel front end with its
// normalisation is timed alone over as many windows and reported apart.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "Sonalith/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Unified/UnifiedAsrManager.hpp"
#include "tests/Sonalith/ASR/Streaming/TruthTimeline.hpp"
#include "tests/Sonalith/ASR/Unified/UnifiedTimeline.hpp"
#include "tests/support/TimedModelFolder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace sonalith;
using namespace parlune::testing::unified;
using Clock = std::chrono::steady_clock;

constexpr int64_t kStreamFrames = 7500;  // 10 minutes
constexpr double kTimedSeconds = 60;
constexpr std::size_t kBuffer = 1600;

const std::vector<float>& stream() {
  static const std::vector<float> audio = [] {
    std::mt19937 rng(600);
    return randomRecording(rng, kStreamFrames).samples;
  }();
  return audio;
}

using parlune::testing::LastMinute;

LastMinute streamThrough(StreamingUnifiedAsrManager& manager, const std::function<void()>& timedStart) {
  return parlune::testing::streamLastMinute(manager, stream(), kTimedSeconds, kBuffer, timedStart,
                                            [&](const float* at, std::size_t n) {
                                              manager.appendAudio(parlune::testing::streaming::monoBuffer(at, n));
                                              manager.processBufferedAudio();
                                            });
}

void registerLatency(int64_t left, int64_t chunk, int64_t right) {
  const auto config = UnifiedConfig::standard(left, chunk, right);
  benchmark::RegisterBenchmark(("UnifiedStreaming/" + config.contextSuffix()).c_str(), [config](benchmark::State& state) {
    auto make = [&](const fs::path& folder) {
      auto m = std::make_unique<StreamingUnifiedAsrManager>(std::nullopt, config);
      m->setPartialTranscriptCallback([](const std::string& t) { benchmark::DoNotOptimize(t.size()); });
      m->loadModels(folder);
      return m;
    };
    for (auto _ : state) {
      struct Pair {
        LastMinute plain;
        double model;
        double own() const { return plain.seconds - model; }
      };
      std::vector<Pair> pairs;
      parlune::testing::TimedModelFolder timed(modelFolder());
      for (int run = 0; run < 3; ++run) {
        auto plain = make(modelFolder());
        const LastMinute m = streamThrough(*plain, [] {});
        auto wrapped = make(timed.dir.path());
        streamThrough(*wrapped, [&] { timed.nanoseconds = 0; });
        pairs.push_back({m, double(timed.nanoseconds.load()) * 1e-9});
      }
      std::sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.own() < b.own(); });
      const auto& p = pairs[1];
      UnifiedMelExtractor mel(config, config.windowSamples());
      const std::vector<float> window(static_cast<std::size_t>(config.windowSamples()), 0.0f);
      const auto melStart = Clock::now();
      for (int64_t i = 0; i < p.plain.chunks; ++i) benchmark::DoNotOptimize(mel.features(window, window.size() / 2));
      const double melSeconds = std::chrono::duration<double>(Clock::now() - melStart).count();
      const double own = p.own() - melSeconds;
      state.SetIterationTime(p.plain.seconds);
      const double perWindow = 1e6 / double(p.plain.chunks);
      state.counters["windows"] = double(p.plain.chunks);
      state.counters["us_window_total"] = p.plain.seconds * perWindow;
      state.counters["us_window_models"] = p.model * perWindow;
      state.counters["us_window_mel"] = melSeconds * perWindow;
      state.counters["us_window_own_no_mel"] = own * perWindow;
      state.counters["own_no_mel_pct_of_models"] = 100.0 * own / p.model;
      state.counters["rtf"] = p.plain.seconds / kTimedSeconds;
    }
  })->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

void offline(benchmark::State& state) {
  UnifiedAsrManager manager;
  manager.loadModels(modelFolder());
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(manager.transcribe(stream()));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    state.counters["rtf"] = seconds / (double(stream().size()) / 16000.0);
  }
}
BENCHMARK(offline)->Name("UnifiedOffline/10min")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

const bool registered = [] {
  registerLatency(70, 13, 13);
  registerLatency(70, 7, 7);
  registerLatency(70, 2, 2);
  registerLatency(70, 7, 1);
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
