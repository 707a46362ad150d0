// The unified streaming manager's own work per window against its model calls, over the last
// minute of a 10-minute stream (words and pauses, fed as 100 ms buffers), on the generated set;
// and the offline recognizer's real-time factor over the same 10 minutes.
//
// Time is split inside one run: the library's stage timers sum its model calls and its mel front
// end (with its normalisation), and own work is the rest of the measured stretch, so the three shares add up.
// Own work is counted twice: in wall time (wall-clock timers only, whose reads cost tens of
// nanoseconds), and in CPU time of the thread that feeds the stream (the `_cpu` counters), which
// on a busy machine leaves out the time own work waits for a core. The CPU runs read the thread's
// CPU clock at every model call, a system call of over a microsecond here; its cost is measured on
// empty scopes in the same run and taken out, but what it costs the code around it is not, so their
// own work is an upper bound. The model calls also run on the runtime's worker threads, so own
// work's CPU time is weighed against their wall time (own_no_mel_cpu_pct_of_models;
// own_no_mel_pct_of_models is wall against wall). Six runs per configuration, alternately without
// and with the CPU clock; the run of median own share of each kind is reported.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "Sonalith/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Unified/UnifiedAsrManager.hpp"
#include "tests/Sonalith/ASR/Parakeet/Streaming/TruthTimeline.hpp"
#include "tests/Sonalith/ASR/Parakeet/Unified/UnifiedTimeline.hpp"
#include "tests/support/StageTiming.hpp"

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
                                            parlune::testing::streaming::monoBuffer, [&](const PcmBuffer& b) {
                                              manager.appendAudio(b);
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
      std::vector<parlune::testing::StageSplit> wallRuns, cpuRuns;
      for (int run = 0; run < 6; ++run) {
        const bool cpu = run % 2 == 1;
        auto manager = make(modelFolder());
        parlune::testing::StageTimes times(cpu);
        const LastMinute m = streamThrough(*manager, [&] { times.reset(); });
        (cpu ? cpuRuns : wallRuns).push_back(parlune::testing::stageSplit(times, m.seconds, m.cpuSeconds, m.chunks));
      }
      const auto split = parlune::testing::medianSplit(wallRuns);
      state.SetIterationTime(split.total - split.timerWall());
      for (const auto& [name, value] :
           parlune::testing::splitCounters(split, parlune::testing::medianSplit(cpuRuns), "window"))
        state.counters[name] = value;
      state.counters["rtf"] = (split.total - split.timerWall()) / kTimedSeconds;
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
