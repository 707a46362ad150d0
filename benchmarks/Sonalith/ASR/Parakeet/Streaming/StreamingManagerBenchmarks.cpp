// The streaming managers' own work per chunk against their model calls, over the last minute of
// a 10-minute stream (words and pauses, fed as 100 ms buffers), on the generated model sets.
//
// Time is split inside one run: the library's stage timers sum its model calls and its mel front
// end, and own work is the rest of the measured stretch, so the three shares add up.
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
#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>

#include "Sonalith/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "Base/Environment.hpp"
#include "tests/Sonalith/ASR/Parakeet/Streaming/TruthTimeline.hpp"
#include "tests/support/StageTiming.hpp"

namespace {

namespace fs = std::filesystem;
using namespace sonalith;
using namespace parlune::testing::streaming;

constexpr double kStreamSeconds = 600;
constexpr double kTimedSeconds = 60;
constexpr std::size_t kBuffer = 1600;

const std::vector<float>& stream(const fs::path& wordsJson) {
  static std::map<fs::path, std::vector<float>> cache;
  auto& audio = cache[wordsJson];
  if (audio.empty()) {
    const auto words = loadWords(wordsJson);
    std::mt19937 rng(600);
    Recording r = randomRecording(rng, words, 160);
    audio = render(r, words);
    audio.resize(static_cast<std::size_t>(kStreamSeconds * 16000), 0.0f);
  }
  return audio;
}

using parlune::testing::LastMinute;

template <class Manager>
LastMinute streamThrough(Manager& manager, const std::vector<float>& audio, const std::function<void()>& timedStart) {
  return parlune::testing::streamLastMinute(manager, audio, kTimedSeconds, kBuffer, timedStart, monoBuffer,
                                            [&](const PcmBuffer& b) { manager.process(b); });
}

template <class Manager>
void report(benchmark::State& state, const std::function<std::unique_ptr<Manager>(const fs::path&)>& make,
            const fs::path& folder, const fs::path& wordsJson) {
  const auto& audio = stream(wordsJson);
  for (auto _ : state) {
    std::vector<parlune::testing::StageSplit> wallRuns, cpuRuns;
    for (int run = 0; run < 6; ++run) {
      const bool cpu = run % 2 == 1;
      auto manager = make(folder);
      parlune::testing::StageTimes times(cpu);
      const LastMinute m = streamThrough(*manager, audio, [&] { times.reset(); });
      (cpu ? cpuRuns : wallRuns).push_back(parlune::testing::stageSplit(times, m.seconds, m.cpuSeconds, m.chunks));
    }
    const auto split = parlune::testing::medianSplit(wallRuns);
    state.SetIterationTime(split.total - split.timerWall());
    for (const auto& [name, value] : parlune::testing::splitCounters(split, parlune::testing::medianSplit(cpuRuns), "chunk"))
      state.counters[name] = value;
    state.counters["rtf"] = (split.total - split.timerWall()) / kTimedSeconds;
  }
}

void registerEou(StreamingChunkSize size, bool fused) {
  const std::string name = std::string("EOU/") + std::string(geometry(size).modelSubdirectory) +
                           (fused ? "/fused" : "/reference");
  benchmark::RegisterBenchmark(name.c_str(), [size, fused](benchmark::State& state) {
    Environment::ScopedOverride env(std::map<std::string, std::string, std::less<>>{{"SONAL_EOU_FUSED", fused ? "1" : "0"}});
    const fs::path root = parlune::testing::testDataDir() / "eou";
    report<StreamingEouAsrManager>(
        state,
        [size](const fs::path& folder) {
          auto m = std::make_unique<StreamingEouAsrManager>(platform::ModelConfiguration{}, size);
          m->setPartialCallback([](const std::string& t) { benchmark::DoNotOptimize(t.size()); });
          m->loadModels(folder);
          return m;
        },
        root / "parakeet-eou-streaming" / std::string(geometry(size).modelSubdirectory), root / "words.json");
  })->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

void registerNemotron(const std::string& set) {
  benchmark::RegisterBenchmark(("Nemotron/" + set).c_str(), [set](benchmark::State& state) {
    const fs::path root = parlune::testing::testDataDir() / "nemotron";
    const fs::path folder = root / "nemotron-streaming" / set;
    report<StreamingNemotronAsrManager>(
        state,
        [](const fs::path& f) {
          auto m = std::make_unique<StreamingNemotronAsrManager>();
          m->setPartialCallback([](const std::string& t) { benchmark::DoNotOptimize(t.size()); });
          m->loadModels(f);
          return m;
        },
        folder, root / "words.json");
  })->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

const bool registered = [] {
  registerEou(StreamingChunkSize::ms160, false);
  registerEou(StreamingChunkSize::ms160, true);
  registerEou(StreamingChunkSize::ms320, false);
  registerEou(StreamingChunkSize::ms1280, false);
  registerNemotron("2240ms");
  registerNemotron("560ms");
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
