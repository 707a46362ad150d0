// One LuxTTS synthesis of 500 generated frames from a 5 s prompt on the benchmark models
// (testdata/luxtts/bench: the generated networks plus dense layers that spend arithmetic), all in
// one run: our own work (prompt mel, loudness, conditions, noise, the four solver updates, the
// vocoder's mel, clipping) against the six predictions, which the synthesizer times itself.
// Counters: "own_share" (our work over everything), "mel_share" (the prompt's mel over
// everything) and "rtf" (wall time over audio time).
#include <benchmark/benchmark.h>

#include <chrono>
#include <numeric>

#include "Sonalith/Shared/AudioConverter.hpp"
#include "Sonalith/TTS/LuxTts/LuxTtsMelExtractor.hpp"
#include "Sonalith/TTS/LuxTts/LuxTtsModelStore.hpp"
#include "Sonalith/TTS/LuxTts/LuxTtsSynthesizer.hpp"
#include "tests/support/TempDir.hpp"

namespace {

using namespace sonalith;
using Clock = std::chrono::steady_clock;

void BM_Synthesize500Frames(benchmark::State& state) {
  const auto data = parlune::testing::testDataDir() / "luxtts";
  auto store = std::make_shared<LuxTtsModelStore>(data / "bench", "gpu");
  store->loadIfNeeded();
  store->vocoder(555);
  const auto prompt = AudioConverter(24000.0).resampleAudioFile(data / "prompts" / "speech-5s-24k.wav");
  // m = 469 = 7 · 67: 67 prompt tokens and 125 text tokens at speed 1.75 give g = 500.
  std::vector<int32_t> promptIds(67), textIds(125);
  std::iota(promptIds.begin(), promptIds.end(), 1);
  for (size_t i = 0; i < textIds.size(); ++i) textIds[i] = int32_t(1 + i % 60);
  const LuxTtsSynthesizer synthesizer(store);
  const LuxTtsMelExtractor mel;
  synthesizer.synthesize(promptIds, textIds, prompt, 1.75f, 42);  // first touches of the runtime's buffers
  double wall = 0, models = 0, melSeconds = 0, audio = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto result = synthesizer.synthesize(promptIds, textIds, prompt, 1.75f, 42);
    wall += std::chrono::duration<double>(Clock::now() - start).count();
    if (result.generatedFrames != 500) state.SkipWithError("expected 500 generated frames");
    models += result.predictionSeconds;
    audio += double(result.samples.size()) / 48000.0;
    const auto melStart = Clock::now();
    benchmark::DoNotOptimize(mel.extract(prompt).data());
    melSeconds += std::chrono::duration<double>(Clock::now() - melStart).count();
  }
  state.counters["own_share"] = (wall - models) / wall;
  state.counters["mel_share"] = melSeconds / wall;
  state.counters["rtf"] = wall / audio;
}
BENCHMARK(BM_Synthesize500Frames)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
BENCHMARK_MAIN();
