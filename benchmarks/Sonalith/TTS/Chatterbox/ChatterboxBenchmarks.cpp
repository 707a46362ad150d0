// One synthesis of the generated repository per iteration (tools/make_chatterbox_models.py), timed
// stage by stage in the same run. Counters, per generated token: "loop_ms_per_token" (the loop's
// own work: guidance, the alignment watch, the sampler over 8194 logits, step inputs and output
// reads), "decode_ms_per_token" (the decode calls) and "loop_over_decode" (target at most 0.05).
// Shares of the wall time: prefill, state seeding, flow and vocoder (each with its noise, also
// given alone); "rtf" is wall time over the seconds of audio.
#include <benchmark/benchmark.h>

#include <chrono>

#include "Sonalith/TTS/Chatterbox/ChatterboxModels.hpp"
#include "Sonalith/TTS/Chatterbox/Pipeline/ChatterboxSynthesizer.hpp"
#include "tests/support/TempDir.hpp"

namespace {

using namespace sonalith;
using Clock = std::chrono::steady_clock;

void BM_SynthesisStages(benchmark::State& state) {
  parlune::testing::TempDir root("chatterbox-bench");
  std::filesystem::create_directory_symlink(parlune::testing::testDataDir() / "chatterbox" / "hub",
                                            root / "chatterbox-multilingual");
  const ChatterboxSynthesizer synthesizer{ChatterboxModels::load(root.path())};
  double wall = 0, audio = 0, prefill = 0, seed = 0, loop = 0, decode = 0, flow = 0, vocoder = 0;
  double flowNoise = 0, vocoderNoise = 0;
  long tokens = 0;
  for (auto _ : state) {
    ChatterboxSynthesizer::LoopTimings t;
    const auto start = Clock::now();
    const auto r = synthesizer.synthesize("hello world, this is a quick test", "en", 0.5f, 0.8f, 2.0f, 0.05f, 1.0f,
                                          7, &t);
    wall += std::chrono::duration<double>(Clock::now() - start).count();
    audio += static_cast<double>(r.samples.size()) / 24000.0;
    prefill += r.prefillSeconds;
    seed += t.seedSeconds;
    loop += t.loopWorkSeconds;
    decode += t.decodeCallSeconds;
    flow += r.flowSeconds;
    vocoder += r.vocoderSeconds;
    flowNoise += t.flowNoiseSeconds;
    vocoderNoise += t.vocoderNoiseSeconds;
    tokens += r.generatedTokenCount;
  }
  const double perToken = 1000.0 / static_cast<double>(std::max(tokens, 1L));
  state.counters["loop_ms_per_token"] = loop * perToken;
  state.counters["decode_ms_per_token"] = decode * perToken;
  state.counters["loop_over_decode"] = decode > 0 ? loop / decode : 0;
  state.counters["prefill_share"] = prefill / wall;
  state.counters["seed_share"] = seed / wall;
  state.counters["flow_share"] = flow / wall;
  state.counters["flow_noise_share"] = flowNoise / wall;
  state.counters["vocoder_share"] = vocoder / wall;
  state.counters["vocoder_noise_share"] = vocoderNoise / wall;
  state.counters["rtf"] = audio > 0 ? wall / audio : 0;
}
BENCHMARK(BM_SynthesisStages)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
