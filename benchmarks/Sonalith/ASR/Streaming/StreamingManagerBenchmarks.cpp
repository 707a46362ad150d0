// The streaming managers' own work per chunk against their model calls, over the last minute of
// a 10-minute stream (words and pauses, fed as 100 ms buffers), on the generated model sets.
//
// Each configuration streams in pairs of runs, five pairs, the median pair reported:
//   the plain set       every network through ONNX Runtime: the managers' whole cost;
//   the timed set       the same networks behind scripted bundles that time each ONNX prediction.
// Model calls are the time inside the ONNX predictions of the timed run; the managers' own work
// is the plain run's time less those calls. The mel front end's share of the own work is the
// same number of chunk spectrograms timed alone. Reported per chunk, with the real-time factor.
// On a shared machine the pairs scatter by some microseconds per chunk: read the figures as such.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>

#include "Sonalith/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "Sonalith/Shared/Environment.hpp"
#include "tests/Sonalith/ASR/Streaming/TruthTimeline.hpp"
#include "tests/support/TimedModelFolder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace sonalith;
using namespace parlune::testing::streaming;
using Clock = std::chrono::steady_clock;
using TimedFolder = parlune::testing::TimedModelFolder;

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
  return parlune::testing::streamLastMinute(manager, audio, kTimedSeconds, kBuffer, timedStart,
                                            [&](const float* at, std::size_t n) { manager.process(monoBuffer(at, n)); });
}

template <class Manager>
void report(benchmark::State& state, const std::function<std::unique_ptr<Manager>(const fs::path&)>& make,
            const fs::path& folder, const fs::path& wordsJson, const std::function<double(int64_t)>& melSeconds) {
  const auto& audio = stream(wordsJson);
  for (auto _ : state) {
    // The machine is shared: the best of three runs of each kind.
    struct Pair {
      LastMinute plain;
      double model;
      double own() const { return plain.seconds - model; }
    };
    std::vector<Pair> pairs;
    TimedFolder timed(folder);
    for (int run = 0; run < 5; ++run) {
      auto plain = make(folder);
      const LastMinute m = streamThrough(*plain, audio, [] {});
      auto wrapped = make(timed.dir.path());
      streamThrough(*wrapped, audio, [&] { timed.nanoseconds = 0; });
      pairs.push_back({m, double(timed.nanoseconds.load()) * 1e-9});
    }
    std::sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.own() < b.own(); });
    const LastMinute whole = pairs[2].plain;
    const double model = pairs[2].model, own = pairs[2].own();
    const double mel = melSeconds(whole.chunks);
    state.SetIterationTime(whole.seconds);
    const double perChunk = 1e6 / double(whole.chunks);
    state.counters["chunks"] = double(whole.chunks);
    state.counters["us_chunk_total"] = whole.seconds * perChunk;
    state.counters["us_chunk_models"] = model * perChunk;
    state.counters["us_chunk_mel"] = mel * perChunk;
    state.counters["us_chunk_own_no_mel"] = (own - mel) * perChunk;
    state.counters["own_no_mel_pct_of_models"] = 100.0 * (own - mel) / model;
    state.counters["mel_pct_of_own"] = 100.0 * mel / own;
    state.counters["rtf"] = whole.seconds / kTimedSeconds;
  }
}

double eouMelSeconds(StreamingChunkSize size, int64_t chunks) {
  AudioMelSpectrogram mel;
  const std::vector<float> chunk(static_cast<std::size_t>(geometry(size).chunkSamples), 0.1f);
  const auto start = Clock::now();
  for (int64_t i = 0; i < chunks; ++i) benchmark::DoNotOptimize(mel.computeFlat(chunk, 0.0f));
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double nemotronMelSeconds(int64_t chunkSamples, int64_t chunks) {
  NemotronMelExtractor mel(128);
  const std::vector<float> chunk(static_cast<std::size_t>(chunkSamples), 0.1f);
  const auto start = Clock::now();
  for (int64_t i = 0; i < chunks; ++i) benchmark::DoNotOptimize(mel.melSpectrogram(chunk));
  return std::chrono::duration<double>(Clock::now() - start).count();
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
        root / "parakeet-eou-streaming" / std::string(geometry(size).modelSubdirectory), root / "words.json",
        [size](int64_t chunks) { return eouMelSeconds(size, chunks); });
  })->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

void registerNemotron(const std::string& set) {
  benchmark::RegisterBenchmark(("Nemotron/" + set).c_str(), [set](benchmark::State& state) {
    const fs::path root = parlune::testing::testDataDir() / "nemotron";
    const fs::path folder = root / "nemotron-streaming" / set;
    int64_t chunkSamples = 0;
    report<StreamingNemotronAsrManager>(
        state,
        [&chunkSamples](const fs::path& f) {
          auto m = std::make_unique<StreamingNemotronAsrManager>();
          m->setPartialCallback([](const std::string& t) { benchmark::DoNotOptimize(t.size()); });
          m->loadModels(f);
          chunkSamples = m->config().chunkSamples();
          return m;
        },
        folder, root / "words.json", [&chunkSamples](int64_t chunks) { return nemotronMelSeconds(chunkSamples, chunks); });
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
