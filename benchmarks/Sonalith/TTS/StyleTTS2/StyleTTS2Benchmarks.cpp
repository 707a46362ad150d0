// One StyleTTS2 synthesis of 57, 128 and 256 tokens on the generated models that spend roughly the
// real network's multiply-adds (testdata/styletts2/bench), in one run: our work (the reference mel,
// array building and reading, durations, alignment, both aligned products, the transpose, the
// shifts, the blend and the noise) against the eight predictions, which the synthesizer times
// itself. Counters: "glue_share" (our work over everything; target at most 0.05), "rtf" (wall time
// over audio time), "mel_ms" and "glue_ms".
#include <benchmark/benchmark.h>

#include <chrono>

#include "Sonalith/Shared/AudioConverter.hpp"
#include "Sonalith/TTS/StyleTTS2/Assets/StyleTTS2ModelStore.hpp"
#include "Sonalith/TTS/StyleTTS2/Pipeline/Preprocess/StyleTTS2MelExtractor.hpp"
#include "Sonalith/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2Synthesizer.hpp"
#include "Sonalith/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "tests/support/TempDir.hpp"

namespace {

using namespace sonalith;
namespace C = StyleTTS2Constants;
using Clock = std::chrono::steady_clock;

std::shared_ptr<StyleTTS2ModelStore> loadedStore() {
  static const auto store = [] {
    auto s = std::make_shared<StyleTTS2ModelStore>(parlune::testing::testDataDir() / "styletts2" / "bench",
                                                   platform::ComputeUnits::cpuAndGPU);
    s->loadIfNeeded();
    return s;
  }();
  return store;
}

void BM_Synthesize(benchmark::State& state) {
  const auto n = state.range(0);
  const auto store = loadedStore();
  const StyleTTS2Synthesizer synthesizer(store);
  const StyleTTS2MelExtractor extractor(C::melNFFT, C::melWinLength, C::melHopLength, C::melNMels,
                                        C::melFilterSampleRate, C::melLogMean, C::melLogStd, C::melLogEpsilon);
  const auto recording =
      AudioConverter(24000.0).resampleAudioFile(parlune::testing::testDataDir() / "styletts2" / "reference.wav");
  std::vector<int32_t> ids;
  for (int64_t j = 0; j < n; ++j) ids.push_back(static_cast<int32_t>((j * 7 + 3) % 41));
  // Bucket models load on their first use, outside the measured run.
  store->bertModel(n);
  store->samplerModel(n);

  double total = 0, predictions = 0, mel = 0, audio = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto reference = extractor.compute(recording);
    mel += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    StyleTTS2StageTimings timings;
    const auto samples = synthesizer.synthesize(ids, reference.mel, reference.frames, C::defaultAlpha,
                                                C::defaultBeta, 42, {}, &timings);
    total += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    predictions += timings.predictions();
    audio += static_cast<double>(samples.size()) / static_cast<double>(C::sampleRate);
    benchmark::DoNotOptimize(samples.data());
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["glue_share"] = (total - predictions) / total;
  state.counters["glue_ms"] = (total - predictions) / iterations;
  state.counters["mel_ms"] = mel / iterations;
  state.counters["rtf"] = total / 1000.0 / audio;
}
BENCHMARK(BM_Synthesize)->Arg(57)->Arg(128)->Arg(256)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
