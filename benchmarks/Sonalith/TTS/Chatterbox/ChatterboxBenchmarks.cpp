// One synthesis of the generated repository per iteration (tools/make_chatterbox_models.py), timed
// stage by stage in the same run. Counters, per generated token: "loop_ms_per_token" (the loop's
// own work: guidance, the alignment watch, the sampler over 8194 logits, step inputs and output
// reads), "decode_ms_per_token" (the decode calls) and "loop_over_decode" (target at most 0.05).
// Shares of the wall time: prefill, state seeding, flow and vocoder (each with its noise, also
// given alone); "rtf" is wall time over the seconds of audio.
// Copies, from the library's copy stage in the same run: "copy_us_per_token" is the copying of
// the decode stretch (the layer's input, output and state buffers inside the decode calls,
// "layer_copy_us_per_token", and the loop's reads of the outputs), "copy_share_of_decode" its
// share of the decode stretch (target under 0.10). The state seeding is a copy made once per
// synthesis and shown as seed_share. The generated decode network itself passes its cache
// through (an Identity per state), which ONNX Runtime copies inside the run: that is the
// network's work, as a real decoder's attention over its cache is.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "Platform/NeuralRuntime/StageTimer.hpp"
#include "Sonalith/TTS/Chatterbox/ChatterboxModels.hpp"
#include "Sonalith/TTS/Chatterbox/Pipeline/ChatterboxSynthesizer.hpp"
#include "tests/support/TempDir.hpp"

namespace {

using namespace sonalith;
using Clock = std::chrono::steady_clock;

// The stages one synthesis reported, in order (the sink runs on the synthesizing thread).
struct Reported {
  platform::Stage stage;
  int64_t ns;
  bool insideModelCall;
};
std::vector<Reported> reported;

void recordStage(platform::Stage stage, platform::StageTime time) {
  // A copy closed while a model call is still open is the layer's own.
  reported.push_back({stage, time.wallNanos, platform::detail::openStageScopes > 0});
}

// The copies of the decode stretch: after the prefill's call (its outputs are read inside the
// stretch) and before the flow's call, the second to last.
struct DecodeCopies {
  double all = 0, layer = 0;
};
DecodeCopies decodeCopies() {
  std::vector<std::size_t> calls;
  for (std::size_t i = 0; i < reported.size(); ++i) {
    if (reported[i].stage == platform::Stage::modelCall) calls.push_back(i);
  }
  DecodeCopies c;
  if (calls.size() < 3) return c;
  for (std::size_t i = calls.front() + 1; i < calls[calls.size() - 2]; ++i) {
    if (reported[i].stage != platform::Stage::copy) continue;
    c.all += static_cast<double>(reported[i].ns) * 1e-9;
    if (reported[i].insideModelCall) c.layer += static_cast<double>(reported[i].ns) * 1e-9;
  }
  return c;
}


void BM_SynthesisStages(benchmark::State& state) {
  parlune::testing::TempDir root("chatterbox-bench");
  std::filesystem::create_directory_symlink(parlune::testing::testDataDir() / "chatterbox" / "hub",
                                            root / "chatterbox-multilingual");
  const ChatterboxSynthesizer synthesizer{ChatterboxModels::load(root.path())};
  double wall = 0, audio = 0, prefill = 0, seed = 0, loop = 0, decode = 0, flow = 0, vocoder = 0;
  double flowNoise = 0, vocoderNoise = 0, decodeStretch = 0, copies = 0, layerCopies = 0;
  long tokens = 0;
  reported.reserve(4096);
  for (auto _ : state) {
    ChatterboxSynthesizer::LoopTimings t;
    reported.clear();
    platform::setStageSink(recordStage);
    const auto start = Clock::now();
    const auto r = synthesizer.synthesize("hello world, this is a quick test", "en", 0.5f, 0.8f, 2.0f, 0.05f, 1.0f,
                                          7, &t);
    wall += std::chrono::duration<double>(Clock::now() - start).count();
    platform::setStageSink(nullptr);
    const auto c = decodeCopies();
    copies += c.all;
    layerCopies += c.layer;
    decodeStretch += r.decodeSeconds;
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
  state.counters["copy_us_per_token"] = copies * perToken * 1000.0;
  state.counters["layer_copy_us_per_token"] = layerCopies * perToken * 1000.0;
  state.counters["copy_share_of_decode"] = decodeStretch > 0 ? copies / decodeStretch : 0;
  std::printf("Chatterbox decode: copies %.1f us per token (layer %.1f), %.3f%% of the decode stretch (%.1f ms per token)\n",
              copies * perToken * 1000.0, layerCopies * perToken * 1000.0,
              decodeStretch > 0 ? 100.0 * copies / decodeStretch : 0.0, decodeStretch * perToken);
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
