// The chunk road's own work against its model calls, per decode path: a 10-minute stream of tone
// bursts through the generated truth networks, fed one chunk at a time (and, for one path, two at a
// time, so that the look-ahead runs); the last minute is measured. The library's stage timers split
// the calling thread's wall time in the same run into its model calls, its mel front end and the
// rest (own work: own_no_mel_pct_of_total). The look-ahead thread's model calls and mel are counted
// apart (us_chunk_lookahead_*): they overlap the calling thread's decode, and only the time the
// calling thread waits for them is its own. Target: own work at most 5% of the model time.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <random>

#include "Sonalith/ASR/Parakeet/Streaming/Multilingual/StreamingNemotronMultilingualAsrManager.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/StageTiming.hpp"

namespace {

using namespace sonalith;
using Clock = std::chrono::steady_clock;

constexpr int kChunk = 17920;

std::filesystem::path multilingualDir() { return parlune::testing::testDataDir() / "multilingual"; }

// The truth networks under the names the manager loads.
void makeSet(const std::filesystem::path& folder, const std::vector<std::string>& networks) {
  std::filesystem::create_directories(folder);
  for (const char* f : {"metadata.json", "tokenizer.json"})
    std::filesystem::copy(multilingualDir() / "assets" / f, folder / f);
  std::vector<std::pair<std::string, std::string>> all = {{"encoder", "encoder"}};
  for (const auto& n : networks)
    all.emplace_back(n, n.starts_with("joint_noencproj_batched") ? "joint_noencproj_batched" : n);
  for (const auto& [from, to] : all)
    std::filesystem::copy(multilingualDir() / "truth" / ("truth_" + from + ".mlmodelc"), folder / (to + ".mlmodelc"),
                          std::filesystem::copy_options::recursive);
}

std::vector<float> stream(int chunks) {
  std::vector<float> out(static_cast<std::size_t>(chunks) * kChunk, 0.0f);
  std::mt19937 rng(1);
  for (std::size_t at = 1280; at + 8000 < out.size(); at += 1280 * (4 + rng() % 6)) {
    const double f = 200.0 + 100.0 * static_cast<double>(rng() % 30);
    for (std::size_t s = 0; s < 3200; ++s) out[at + s] = 0.3f * static_cast<float>(std::sin(2 * M_PI * f * s / 16000));
  }
  return out;
}

// `perCall` chunks handed to each process(): with two, every other chunk's mel and encoder run on
// the look-ahead thread while the chunk before decodes.
void ChunkRoad(benchmark::State& state, std::vector<std::string> networks, int perCall = 1) {
  parlune::testing::TempDir dir;
  makeSet(dir.path() / "set", networks);
  const int chunks = 536;  // 10 minutes
  const int measured = 54;  // the last minute
  const auto audio = stream(chunks);
  parlune::testing::StageSplit split;
  double lookaheadModel = 0, lookaheadMel = 0;
  for (auto _ : state) {
    StreamingNemotronMultilingualAsrManager m;
    m.loadModels(dir.path() / "set");
    parlune::testing::StageTimes times;
    using Times = parlune::testing::StageTimes;
    double wall = 0, model = 0, mel = 0, allModel = 0, allMel = 0;
    int64_t modelScopes = 0, melScopes = 0;
    for (int c = 0; c < chunks; c += perCall) {
      times.reset();
      const auto start = Clock::now();
      m.process(std::span<const float>(audio.data() + static_cast<std::size_t>(c) * kChunk,
                                       static_cast<std::size_t>(perCall) * kChunk));
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      if (c >= chunks - measured) {
        wall += elapsed;
        // The calling thread's stages against its own wall time; the look-ahead thread's apart.
        model += times.callerModelSeconds();
        mel += times.callerMelSeconds();
        modelScopes += Times::callerModel.scopes;
        melScopes += Times::callerMel.scopes;
        allModel += times.modelSeconds();
        allMel += times.melSeconds();
      }
    }
    split = {wall, model, mel, measured};
    split.modelScopes = modelScopes;
    split.melScopes = melScopes;
    split.cost = times.scopeCost();
    lookaheadModel = allModel - model;
    lookaheadMel = allMel - mel;
    benchmark::DoNotOptimize(m.finish());
  }
  for (const auto& [name, value] : parlune::testing::splitCounters(split, "chunk")) state.counters[name] = value;
  state.counters["us_chunk_lookahead_models"] = lookaheadModel * 1e6 / measured;
  state.counters["us_chunk_lookahead_mel"] = lookaheadMel * 1e6 / measured;
  state.counters["real_time_factor"] = (split.total - split.timerWall()) / (measured * 1.12);
}

BENCHMARK_CAPTURE(ChunkRoad, B1, std::vector<std::string>{"decoder_joint"})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ChunkRoad, B1TwoChunksACall, std::vector<std::string>{"decoder_joint"}, 2)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ChunkRoad, B3B1, std::vector<std::string>{"decoder_joint_noencproj"})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ChunkRoad, B2, std::vector<std::string>{"decoder_joint_argmax"})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ChunkRoad, Bare, std::vector<std::string>{"decoder", "joint"})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ChunkRoad, SpeculativeK8, std::vector<std::string>{"decoder", "joint", "joint_noencproj_batched_k8"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
