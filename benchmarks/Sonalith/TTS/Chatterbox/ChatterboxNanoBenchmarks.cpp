// One Nano synthesis of the generated repository per iteration (tools/make_chatterbox_nano_models.py),
// for each capacity. Counters per generated token: "sampling_ms_per_token" (top-k by sort, top-p,
// penalty and the draw over 6563 logits), "step_input_ms_per_token" (embedding row, counter, logits
// read) and "loop_over_decode" (both against the decode calls; target at most 0.05). The vocoder
// noise (4,320,000 or 8,640,000 Gaussians) as a share of the vocoder stage; "rtf" is wall time over
// the seconds of audio.
#include <benchmark/benchmark.h>

#include <chrono>

#include "Sonalith/TTS/Chatterbox/Nano/ChatterboxNanoModels.hpp"
#include "Sonalith/TTS/Chatterbox/Nano/ChatterboxNanoSynthesizer.hpp"
#include "tests/support/TempDir.hpp"

namespace {

using namespace sonalith;
using Clock = std::chrono::steady_clock;

void BM_NanoSynthesis(benchmark::State& state) {
  const auto capacity = state.range(0) ? ChatterboxNanoOutputCapacity::extended : ChatterboxNanoOutputCapacity::standard;
  parlune::testing::TempDir root("chatterbox-nano-bench");
  std::filesystem::create_directory_symlink(parlune::testing::testDataDir() / "chatterbox-nano" / "hub",
                                            root / "chatterbox-nano");
  const ChatterboxNanoSynthesizer synthesizer{ChatterboxNanoModels::load(root.path(), capacity)};
  double wall = 0, audio = 0, sampling = 0, inputs = 0, decode = 0, vocoder = 0, noise = 0;
  long tokens = 0;
  for (auto _ : state) {
    ChatterboxNanoSynthesizer::LoopTimings t;
    const auto start = Clock::now();
    const auto r = synthesizer.synthesize("hello world, this is a quick test", 0.8f, 1000, 0.95f, 1.2f, 7, &t);
    wall += std::chrono::duration<double>(Clock::now() - start).count();
    audio += static_cast<double>(r.samples.size()) / 24000.0;
    sampling += t.samplingSeconds;
    inputs += t.stepInputSeconds;
    decode += t.decodeCallSeconds;
    vocoder += r.vocoderSeconds;
    noise += t.vocoderNoiseSeconds;
    tokens += r.decodeSteps;
  }
  const double perToken = 1000.0 / static_cast<double>(std::max(tokens, 1L));
  state.counters["sampling_ms_per_token"] = sampling * perToken;
  state.counters["step_input_ms_per_token"] = inputs * perToken;
  state.counters["decode_ms_per_token"] = decode * perToken;
  state.counters["loop_over_decode"] = decode > 0 ? (sampling + inputs) / decode : 0;
  state.counters["vocoder_noise_share"] = vocoder > 0 ? noise / vocoder : 0;
  state.counters["rtf"] = audio > 0 ? wall / audio : 0;
}
BENCHMARK(BM_NanoSynthesis)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
