// Supertonic 3 speaking a 300-word English text with 8 steps on the generated models that spend
// arithmetic of the real networks' size (testdata/supertonic3/bench), for the dynamic and the
// bucketed estimator: our work (chunking, normalizing, tensors, noise, padding and cropping,
// joining) against the four models' predictions, which the synthesizer times itself, in the same
// run. Counters: "own_share" (our work over everything), "rtf" (wall time over audio time),
// "chunks".
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>

#include "Sonalith/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3UnicodeProcessor.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3Manager.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3Voice.hpp"
#include "tests/support/TempDir.hpp"

namespace {

using namespace sonalith;
using Clock = std::chrono::steady_clock;

std::string text300() {
  const std::vector<std::string> words{"morning", "the",   "river", "quietly", "carried", "light",  "over",
                                       "stones",  "while", "a",     "child",   "counted", "boats",  "near",
                                       "old",     "bridge", "and",  "laughed", "softly",  "before", "rain"};
  std::mt19937 rng(7);
  std::string out;
  int inSentence = 0;
  for (int w = 0; w < 300; ++w) {
    if (!out.empty()) out += ' ';
    std::string word = words[rng() % words.size()];
    if (inSentence == 0) word[0] = static_cast<char>(word[0] - 'a' + 'A');
    out += word;
    ++inSentence;
    if (inSentence >= 8 + static_cast<int>(rng() % 8)) {
      out += (rng() % 4 == 0) ? "," : ".";
      if (out.back() == '.') inSentence = 0;
    }
  }
  return out + ".";
}

void speak(benchmark::State& state, Supertonic3VectorEstimator choice) {
  const auto root = parlune::testing::testDataDir() / "supertonic3" / "bench";
  Supertonic3Manager manager(root, platform::ComputeUnits::all, choice, 1);
  manager.initialize();
  const auto voice = Supertonic3VoiceStyle::load(root / "supertonic-3" / fileName(Supertonic3Voice::m1));
  const auto text = text300();
  double own = 0, total = 0, audio = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto result = manager.synthesize(text, "en", voice, 8, Supertonic3Constants::defaultSpeed,
                                           Supertonic3Constants::defaultSilenceDuration);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    benchmark::DoNotOptimize(result.samples.data());
    total += wall;
    own += wall - result.modelSeconds;
    audio += static_cast<double>(result.samples.size()) / Supertonic3Constants::sampleRate;
  }
  state.counters["own_share"] = own / total;
  state.counters["rtf"] = total / audio;
  const auto processor = Supertonic3UnicodeProcessor::load(root / "supertonic-3" / "unicode_indexer.json");
  state.counters["chunks"] = static_cast<double>(Supertonic3Manager::planChunks(text, "en", processor).size());
}

void BM_Speak300WordsDynamic(benchmark::State& state) {
  speak(state, Supertonic3VectorEstimator::dynamic(Supertonic3Quantization::int8));
}
void BM_Speak300WordsBucketed(benchmark::State& state) {
  speak(state, Supertonic3VectorEstimator::aneBucketed(Supertonic3Quantization::int4));
}
BENCHMARK(BM_Speak300WordsDynamic)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Speak300WordsBucketed)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
