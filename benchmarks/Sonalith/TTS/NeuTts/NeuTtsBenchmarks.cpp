// One synthesis of the generated repository per iteration (tools/make_neutts_models.py), timed
// stage by stage in the same run. Counters, per generated token: "sample_ms_per_token" (top-k
// over 66048 logits, k = 50), "inputs_ms_per_token" (step inputs and the logits read),
// "decode_ms_per_token" (the decode calls) and "loop_over_decode" (their sum over the decode,
// target at most 0.05). Shares of the wall time: prefill, state seeding and codec; "rtf" is wall
// time over the seconds of audio. BM_SampleTopKLargeK sets the draw at a large k against k = 50.
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <vector>

#include "Sonalith/TTS/NeuTts/NeuTtsModels.hpp"
#include "Sonalith/TTS/NeuTts/NeuTtsSynthesizer.hpp"
#include "Sonalith/TTS/Shared/SplitMix64.hpp"
#include "tests/support/TempDir.hpp"

namespace {

using namespace sonalith;
using Clock = std::chrono::steady_clock;

void BM_SynthesisStages(benchmark::State& state) {
  parlune::testing::TempDir root("neutts-bench");
  std::filesystem::create_directory_symlink(parlune::testing::testDataDir() / "neutts" / "hub", root / "neutts-2e");
  const NeuTtsSynthesizer synthesizer{NeuTtsModels::load(root.path())};
  double wall = 0, audio = 0, prefill = 0, seed = 0, sample = 0, inputs = 0, decode = 0, codec = 0;
  long tokens = 0;
  for (auto _ : state) {
    NeuTtsSynthesizer::LoopTimings t;
    const auto start = Clock::now();
    const auto r = synthesizer.synthesize("The sun is out and the weather is fine today.", "emily", "neutral", 1.0f,
                                          50, 7, &t);
    wall += std::chrono::duration<double>(Clock::now() - start).count();
    audio += static_cast<double>(r.samples.size()) / 24000.0;
    prefill += r.prefillSeconds;
    seed += t.seedSeconds;
    sample += t.sampleSeconds;
    inputs += t.stepInputSeconds;
    decode += t.decodeCallSeconds;
    codec += r.codecSeconds;
    tokens += r.generatedTokenCount;
  }
  const double perToken = 1000.0 / static_cast<double>(std::max(tokens, 1L));
  state.counters["sample_ms_per_token"] = sample * perToken;
  state.counters["inputs_ms_per_token"] = inputs * perToken;
  state.counters["decode_ms_per_token"] = decode * perToken;
  state.counters["loop_over_decode"] = decode > 0 ? (sample + inputs) / decode : 0;
  state.counters["prefill_share"] = prefill / wall;
  state.counters["seed_share"] = seed / wall;
  state.counters["codec_share"] = codec / wall;
  state.counters["rtf"] = audio > 0 ? wall / audio : 0;
}
BENCHMARK(BM_SynthesisStages)->Unit(benchmark::kMillisecond)->Iterations(3);

// The top-k draw alone over 66048 logits of the generated decoder's size, a large k against
// k = 50 in the same run: "k_over_k50" is the cost of one draw at that k over one at 50. A scan
// of every slot per replacement made it grow with k times the vocabulary (about 2,300 at k = 4000,
// 12,000 at 16000, 105,000 at 66048); with the heap what grows is the softmax over the k slots.
void BM_SampleTopKLargeK(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  std::vector<float> logits(66048);
  uint64_t noise = 5;
  for (auto& x : logits) x = static_cast<float>(SplitMix64::next(noise) >> 40) / 16777216.0f * 20.0f;
  uint64_t rng = 1;
  const auto timed = [&](int slots) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(NeuTtsSynthesizer::sampleTopK(logits, slots, 1.0f, std::nullopt, rng));
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  double reference = 0, large = 0;
  for (auto _ : state) {
    reference += timed(50);
    large += timed(k);
  }
  state.counters["k_over_k50"] = reference > 0 ? large / reference : 0;
}
BENCHMARK(BM_SampleTopKLargeK)->Arg(4000)->Arg(16000)->Arg(66048)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
