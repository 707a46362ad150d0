// Setting a multilingual recognizer up from a preloaded shared set against loading the same
// generated folder (every network of the latin 1120 ms variant, compiled), alternating in one
// run so that both see the same machine. The set-up should cost at most 5% of a load.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "Sonalith/ASR/Parakeet/Streaming/Multilingual/StreamingNemotronMultilingualAsrManager.hpp"
#include "tests/support/TempDir.hpp"

namespace {

using namespace sonalith;
using Clock = std::chrono::steady_clock;

std::filesystem::path variantFolder() {
  return parlune::testing::testDataDir() / "multilingual" / "hub" / "latin" / "1120ms";
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

void SetUpFromSharedAgainstLoad(benchmark::State& state) {
  const auto folder = variantFolder();
  const auto shared = StreamingNemotronMultilingualAsrManager::preloadShared(folder, std::nullopt);
  std::vector<double> loads, setUps;
  for (auto _ : state) {
    // Both recognizers go only after both were timed: the allocator's deferred work on a loaded
    // recognizer's freed memory would otherwise land on the set-up that follows it.
    StreamingNemotronMultilingualAsrManager loaded, setUp;
    auto start = Clock::now();
    loaded.loadModels(folder);
    loads.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    start = Clock::now();
    setUp.loadFromShared(shared);
    setUps.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  const double load = median(loads), setUp = median(setUps);
  state.counters["load_ms"] = load;
  state.counters["setup_ms"] = setUp;
  state.counters["setup_share_percent"] = load > 0 ? 100.0 * setUp / load : 0.0;
}
BENCHMARK(SetUpFromSharedAgainstLoad)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
