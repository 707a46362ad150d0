// Prefix beam search over a long recording: the time per frame must not grow with the length.
// Synthetic log-probabilities over a 1,025-id vocabulary, a token about every third frame (so the
// prefixes grow with the recording), searched at 750 and 7,500 frames in the same run; the
// counter `per_frame_vs_750` is the time per frame against the 750-frame case (linear: ~1).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <random>

#include "Sonalith/ASR/Parakeet/SlidingWindow/CTC/CtcDecoding.hpp"

namespace {

using namespace sonalith;
using Clock = std::chrono::steady_clock;

constexpr int64_t kVocabulary = 1025;  // the blank last
constexpr int64_t kBlank = kVocabulary - 1;

CtcLogProbRows rows(int64_t frames) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> noise(-12.0f, -6.0f);
  CtcLogProbRows out(static_cast<std::size_t>(frames), std::vector<float>(kVocabulary));
  int64_t token = 1;
  for (int64_t t = 0; t < frames; ++t) {
    auto& row = out[static_cast<std::size_t>(t)];
    for (auto& v : row) v = noise(rng);
    if (t % 3 == 0) {
      token = 1 + static_cast<int64_t>(rng() % (kVocabulary - 2));
      row[static_cast<std::size_t>(token)] = std::log(0.7f);
      row[static_cast<std::size_t>(1 + (token % (kVocabulary - 2)))] = std::log(0.2f);  // a rival
      row[kBlank] = std::log(0.08f);
    } else {
      row[kBlank] = std::log(0.85f);
      row[static_cast<std::size_t>(token)] = std::log(0.1f);
    }
  }
  return out;
}

TokenPieces vocabulary() {
  TokenPieces pieces;
  for (int64_t id = 0; id < kBlank; ++id) pieces[id] = (id % 4 == 0 ? "\u2581w" : "p") + std::to_string(id);
  return pieces;
}

double secondsFor(const CtcLogProbRows& logProbs, const TokenPieces& pieces, int repeats) {
  double best = 1e30;
  for (int r = 0; r < repeats; ++r) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(ctcBeamSearch(logProbs, pieces, nullptr, 8, 0.0f, 0.0f, kBlank, 8));
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

void LinearInFrames(benchmark::State& state) {
  const auto pieces = vocabulary();
  const auto shortRows = rows(750);
  const auto longRows = rows(7500);
  for (auto _ : state) {
    // The fastest of a few repeats of each: the machine is shared.
    const double shortSeconds = secondsFor(shortRows, pieces, 5);
    const double longSeconds = secondsFor(longRows, pieces, 3);
    state.SetIterationTime(longSeconds);
    state.counters["ms_750_frames"] = shortSeconds * 1e3;
    state.counters["ms_7500_frames"] = longSeconds * 1e3;
    state.counters["per_frame_vs_750"] = (longSeconds / 7500) / (shortSeconds / 750);
  }
}

BENCHMARK(LinearInFrames)->Name("CtcBeamSearch/750_vs_7500_frames")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
