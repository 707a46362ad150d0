// Canary's own work on one 15 s window (input buffers, encoder transpose, hidden-state copy,
// argmax over 16384 logits per token, merging and text) against its model calls, in the same
// run, through ONNX Runtime on the generated set (tools/make_canary_models.py). The model calls
// are timed inside each transcription (StageScope); own work is the rest. The generated networks
// do far less arithmetic than real ones, so "own_no_mel_pct_of_models" (the goal is at most 5)
// is an upper bound. int4 reads float32 encoder and decoder outputs, fp16 float16 ones.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Sonalith/ASR/Canary/CanaryConfig.hpp"
#include "Sonalith/ASR/Canary/CanaryManager.hpp"
#include "tests/Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CtcTestModels.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/StageTiming.hpp"
#include "tests/support/TempDir.hpp"

using namespace sonalith;

namespace {

constexpr int64_t kTokens = 40;  // spoken in the window; the decoder runs once more for the end token

std::filesystem::path testData() { return parlune::testing::testDataDir() / "canary"; }

using Clock = std::chrono::steady_clock;

void BM_CanaryWindow(benchmark::State& state) {
  const auto precision = state.range(0) == 0 ? CanaryPrecision::int4 : CanaryPrecision::fp16;
  CanaryManager manager(CanaryModels::load(testData() / "canary-1b-v2", precision));
  const auto words = nlohmann::json::parse(parlune::testing::readFile(testData() / "words.json"));
  const int64_t firstWord = words.at("first_word");
  std::vector<testing::PlacedToken> placed;
  std::string expected;
  for (int64_t i = 0; i < kTokens; ++i) {
    placed.push_back({firstWord + i, 3 + 4 * i});
    expected += (i ? " w" : "w") + std::to_string(i);
  }
  const auto audio = testing::ctcAudio(CanaryConfig::maxSamples, placed);
  if (manager.transcribe(audio) != expected) state.SkipWithError("the generated set gave another text");

  parlune::testing::StageTimes times;
  std::vector<parlune::testing::StageSplit> runs;
  for (auto _ : state) {
    times.reset();
    const auto start = Clock::now();
    benchmark::DoNotOptimize(manager.transcribe(audio));
    const double total = std::chrono::duration<double>(Clock::now() - start).count();
    runs.push_back({total, times.modelSeconds(), times.melSeconds(), kTokens + 1});
    state.SetIterationTime(total);
  }
  for (const auto& [name, value] : parlune::testing::splitCounters(parlune::testing::medianSplit(runs), "token")) {
    state.counters[name] = value;
  }
}
BENCHMARK(BM_CanaryWindow)->Arg(0)->Arg(1)->ArgName("fp16")->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
