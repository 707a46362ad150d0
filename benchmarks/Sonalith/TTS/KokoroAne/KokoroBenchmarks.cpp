// Kokoro synthesis of 100 sentences' phonemes on the generated stages that spend the 82 M-parameter
// network's arithmetic (testdata/kokoro/bench), all in one run: our work (encoding, the voice row,
// the arrays and conversions between stages) against the seven predictions, which the pipeline
// times itself. Counters: "own_share" (our work over everything), "rtf" (wall time over audio
// time) and each stage's share of the predictions.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>

#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneModelStore.hpp"
#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneSynthesizer.hpp"
#include "tests/support/TempDir.hpp"

namespace {

using namespace sonalith;
using Clock = std::chrono::steady_clock;

// Words of 2 to 7 phonemes with stress marks, 4 to 14 words a sentence, ending in punctuation.
std::vector<std::string> sentences(const KokoroAneVocab& vocab) {
  std::vector<std::string> letters;
  for (const auto& [symbol, id] : vocab.map()) {
    if (symbol != " " && symbol != "ˈ" && symbol != "." && symbol.size() <= 2) letters.push_back(symbol);
  }
  std::sort(letters.begin(), letters.end());
  std::mt19937 rng(3);
  std::vector<std::string> out;
  for (int s = 0; s < 100; ++s) {
    std::string text;
    const int words = 4 + static_cast<int>(rng() % 11);
    for (int w = 0; w < words; ++w) {
      if (w) text += ' ';
      const int length = 2 + static_cast<int>(rng() % 6);
      for (int p = 0; p < length; ++p) {
        if (p == 1 && rng() % 2) text += "ˈ";
        text += letters[rng() % letters.size()];
      }
    }
    out.push_back(text + ".");
  }
  return out;
}

void BM_SynthesizeSentences(benchmark::State& state) {
  KokoroAneModelStore store(parlune::testing::testDataDir() / "kokoro" / "bench", KokoroAneComputeUnits::default_(),
                            KokoroAneVariant::english);
  store.loadIfNeeded();
  const auto vocab = store.vocabulary();
  const auto texts = sentences(vocab);
  double own = 0, total = 0, audio = 0;
  KokoroAneStageTimings stages;
  for (auto _ : state) {
    for (const auto& text : texts) {
      const auto start = Clock::now();
      const auto ids = vocab.encode(text);
      const auto style = store.voicePack("af_heart").slice(KokoroAneVocab::phonemeLength(text));
      auto result = KokoroAneSynthesizer::synthesize(ids, style.styleS, style.styleTimbre, 1.0f, store);
      const double wall = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      benchmark::DoNotOptimize(result.samples.data());
      total += wall;
      own += wall - result.timings.totalMs();
      audio += result.durationSeconds() * 1000.0;
      for (const auto stage : allKokoroAneStages()) stages.of(stage) += result.timings.of(stage);
    }
  }
  state.counters["own_share"] = own / total;
  state.counters["rtf"] = total / audio;
  for (const auto stage : allKokoroAneStages()) {
    state.counters[std::string(rawValue(stage)) + "_share"] = stages.of(stage) / stages.totalMs();
  }
}
BENCHMARK(BM_SynthesizeSentences)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
