// Prefix beam search over a long recording: the time per frame must not grow with the length.
// Synthetic log-probabilities over a 1,025-id vocabulary, a token about every third frame (so the
// prefixes grow with the recording), searched at 750, 7,500 and 15,000 frames in the same run; the
// counters `per_frame_7500_vs_750` and `per_frame_15000_vs_750` are the time per frame against the
// 750-frame case (linear: ~1; the goal is at most 1.2).
//
// The same with a word model (an ARPA file of the vocabulary's words and some of their pairs,
// width 8), once with a word marker on every third id and once with none, so that one word runs
// through the whole recording: `lm_per_frame_7500_vs_750` and `lm_per_frame_15000_vs_750`.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <unistd.h>

#include "Sonalith/ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CTC/CtcDecoding.hpp"

namespace {

using namespace sonalith;
using Clock = std::chrono::steady_clock;

constexpr int64_t kVocabulary = 1025;  // the blank last
constexpr int64_t kBlank = kVocabulary - 1;
const std::string kMarker = "\u2581";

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

// A word marker on the ids where `marked` holds.
template <typename Marked>
TokenPieces vocabulary(Marked marked) {
  TokenPieces pieces;
  for (int64_t id = 0; id < kBlank; ++id) pieces[id] = (marked(id) ? kMarker + "w" : "p") + std::to_string(id);
  return pieces;
}

// Unigrams of every piece as a word and of the words two pieces make, bigrams of neighbours.
ARPALanguageModel wordModel() {
  const auto path = std::filesystem::temp_directory_path() / ("ctc-beam-benchmark-" + std::to_string(::getpid()) + ".arpa");
  {
    std::ofstream out(path);
    out << "\\data\\\n\n\\1-grams:\n";
    for (int64_t id = 0; id < kBlank; ++id) {
      out << -2.0 - 0.001 * static_cast<double>(id) << "\tw" << id << "\t-0.3\n";
      out << "-2.5\tp" << id << "\n";
      out << "-2.2\tw" << id << "p" << id + 1 << "\t-0.2\n";
    }
    out << "\n\\2-grams:\n";
    for (int64_t id = 0; id + 1 < kBlank; ++id) out << "-0.8\tw" << id << "\tw" << id + 1 << "\n";
    out << "\\end\\\n";
  }
  auto model = ARPALanguageModel::load(path);
  std::filesystem::remove(path);
  return model;
}

struct Search {
  const TokenPieces& pieces;
  const ARPALanguageModel* lm;
};

double secondsFor(const CtcLogProbRows& logProbs, const Search& search) {
  const auto start = Clock::now();
  benchmark::DoNotOptimize(ctcBeamSearch(logProbs, search.pieces, search.lm, 8, 0.5f, 1.0f, kBlank, 8));
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Times the search at each length and reports the counters under `prefix`.
void measure(benchmark::State& state, const Search& search, const std::string& prefix) {
  const std::array<int64_t, 3> frames{750, 7500, 15000};
  const std::array<CtcLogProbRows, 3> inputs{rows(frames[0]), rows(frames[1]), rows(frames[2])};
  for (auto _ : state) {
    // The fastest of each length over rounds that take the lengths in turn: the machine is
    // shared, and a busy spell then slows every length alike rather than one of them.
    std::array<double, 3> best{1e30, 1e30, 1e30};
    for (int round = 0; round < 4; ++round) {
      for (std::size_t i = 0; i < frames.size(); ++i) {
        // The short one is run a few times over per round: one run is short enough to be lost
        // in a scheduler's time slice.
        for (int again = 0; again < (i == 0 ? 4 : 1); ++again) best[i] = std::min(best[i], secondsFor(inputs[i], search));
      }
    }
    state.SetIterationTime(best[2]);
    auto perFrame = [&](std::size_t i) { return best[i] / static_cast<double>(frames[i]); };
    state.counters[prefix + "ms_750_frames"] = best[0] * 1e3;
    state.counters[prefix + "ms_7500_frames"] = best[1] * 1e3;
    state.counters[prefix + "ms_15000_frames"] = best[2] * 1e3;
    state.counters[prefix + "per_frame_7500_vs_750"] = perFrame(1) / perFrame(0);
    state.counters[prefix + "per_frame_15000_vs_750"] = perFrame(2) / perFrame(0);
  }
}

void LinearInFrames(benchmark::State& state) {
  const auto pieces = vocabulary([](int64_t id) { return id % 4 == 0; });
  measure(state, {pieces, nullptr}, "");
}

void LinearInFramesWithWordModel(benchmark::State& state, bool markers) {
  const auto pieces = vocabulary([markers](int64_t id) { return markers && id % 3 == 0; });
  const auto lm = wordModel();
  measure(state, {pieces, &lm}, "lm_");
}

BENCHMARK(LinearInFrames)->Name("CtcBeamSearch/750_vs_7500_vs_15000_frames")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LinearInFramesWithWordModel, markers, true)
    ->Name("CtcBeamSearch/word_model/marker_every_third_id")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LinearInFramesWithWordModel, no_markers, false)
    ->Name("CtcBeamSearch/word_model/no_markers")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
