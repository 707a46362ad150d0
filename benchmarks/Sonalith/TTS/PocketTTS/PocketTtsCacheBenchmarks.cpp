// Per chunk: cloning a 24-layer voice cache and restoring the state engine from a half-float
// snapshot, each against memcpy of the same bytes in the same run (counters "clone_over_memcpy"
// and "reset_over_memcpy"; target at most 1.3). "fp16_snapshot_ms" is the conversion of one voice.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsKVCache.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsStateEngine.hpp"
#include "tests/support/TempDir.hpp"

namespace {

using namespace sonalith;
using Clock = std::chrono::steady_clock;
constexpr int kLayers = 24;

double msOf(const auto& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

PocketTtsVoiceCacheSnapshot voice() {
  PocketTtsVoiceCacheSnapshot s;
  s.cacheSeqLen = 126;
  for (int i = 0; i < kLayers; ++i) s.layers.push_back({std::vector<float>(126 * 2048, 0.25f), 126});
  return s;
}

// memcpy of every array's bytes into fresh buffers that live together, as the clone's do.
double copyBytes(const std::vector<platform::MultiArray>& arrays) {
  return msOf([&] {
    std::vector<void*> copies;
    for (const auto& a : arrays) {
      const std::size_t bytes = static_cast<std::size_t>(a.count()) * platform::elementSize(a.dataType());
      copies.push_back(std::aligned_alloc(64, (bytes + 63) / 64 * 64));
      std::memcpy(copies.back(), a.dataPointer(), bytes);
      benchmark::DoNotOptimize(copies.back());
    }
    for (void* copy : copies) std::free(copy);
  });
}

void BM_CloneVoiceCache(benchmark::State& state) {
  const auto cache = PocketTtsSynthesizer::kvCacheStateFromSnapshot(voice(), kLayers, false);
  std::vector<platform::MultiArray> all = cache.caches;
  all.insert(all.end(), cache.positions.begin(), cache.positions.end());
  double clone = 0, copy = 0;
  for (auto _ : state) {
    clone += msOf([&] { benchmark::DoNotOptimize(PocketTtsSynthesizer::cloneKVCacheState(cache).caches.size()); });
    copy += copyBytes(all);
  }
  state.counters["clone_over_memcpy"] = clone / copy;
  state.counters["clone_ms"] = clone / double(state.iterations());
}
BENCHMARK(BM_CloneVoiceCache)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_StateEngineReset(benchmark::State& state) {
  const auto bundle = parlune::testing::testDataDir() / "pocket-tts" / "models" / "layers24" / "pocket_state.mlmodelc";
  platform::ModelConfiguration prefill, generate;
  prefill.functionName = "prefill";
  generate.functionName = "generate";
  PocketTtsStateEngine engine(PocketTtsStateModels{platform::Model::load(bundle, prefill), platform::Model::load(bundle, generate)},
                              kLayers);
  PocketTtsStateEngine::Fp16Snapshot snapshot;
  const double convert = msOf([&] { snapshot = PocketTtsStateEngine::fp16Snapshot(voice(), kLayers); });
  // As many resident buffers as the state holds, so both copies meet the same memory traffic.
  std::vector<std::vector<uint16_t>> targets(2 * kLayers,
                                             std::vector<uint16_t>(static_cast<std::size_t>(PocketTtsStateEngine::kBufferElements)));
  double reset = 0, copy = 0;
  for (auto _ : state) {
    reset += msOf([&] { engine.reset(snapshot); });
    copy += msOf([&] {
      for (int i = 0; i < kLayers; ++i) {
        std::memcpy(targets[2 * i].data(), snapshot.kBuffers[i].data(), targets[2 * i].size() * 2);
        std::memcpy(targets[2 * i + 1].data(), snapshot.vBuffers[i].data(), targets[2 * i + 1].size() * 2);
        benchmark::DoNotOptimize(targets[2 * i + 1].data());
      }
    });
  }
  state.counters["reset_over_memcpy"] = reset / copy;
  state.counters["reset_ms"] = reset / double(state.iterations());
  state.counters["fp16_snapshot_ms"] = convert;
}
BENCHMARK(BM_StateEngineReset)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
