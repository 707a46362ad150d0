// The rescoring passes (nomination, constrained scoring, rescue, finalization) over one 15 s
// window of 40 words, with 100 terms and, for the rescue, with 10. The matrix is built from
// the window's alignment, so no model runs. Each result carries "audio_percent": its time as
// a percentage of the window's duration.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>

#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"
#include "tests/Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CtcAlignment.hpp"

namespace {

using namespace sonalith;
constexpr double kSeconds = 15.0;
constexpr int kWords = 40;
constexpr int kMisheard = 8;

struct Fixture {
  Fixture() : tokenizer(CtcTokenizer::load(testing::ctcSet())) {
    std::mt19937 rng(29);
    const std::string letters = "abcdefghijklmnopqrstuvwxyz";
    for (int t = 0; t < 100; ++t) {
      std::string term;
      const int length = std::uniform_int_distribution<int>(6, 10)(rng);
      for (int k = 0; k < length; ++k) term += letters[rng() % 26];
      term[0] = static_cast<char>(term[0] - 'a' + 'A');
      terms.push_back(term);
    }
    const std::vector<std::string> fillers{"we", "ship", "the", "fix", "on", "box", "today", "and", "it",
                                           "runs", "fast", "so", "new", "build", "is", "ok"};
    std::vector<testing::AlignedWord> words;
    for (int w = 0; w < kWords; ++w) {
      if (w % (kWords / kMisheard) == 2) {
        std::string heard = VocabularyRescorer::normalizeForSimilarity(terms[static_cast<size_t>(w) % terms.size()]);
        std::string written = heard;
        written[written.size() / 2] = written[written.size() / 2] == 'y' ? 'u' : 'y';
        words.push_back({heard, written + (w % 3 == 0 ? "," : "")});
      } else {
        words.push_back({fillers[rng() % fillers.size()]});
      }
    }
    // Spread the alignment over exactly one window.
    const auto draft = testing::align(tokenizer, words, 0.08, 1);
    window = testing::align(tokenizer, words, kSeconds / static_cast<double>(draft.frames), 1);
    logProbs = window.logProbs();
  }

  VocabularyRescorer rescorer(size_t termCount) const {
    CustomVocabularyContext vocabulary;
    for (size_t t = 0; t < termCount; ++t) {
      vocabulary.terms.emplace_back(terms[t], std::nullopt, std::nullopt, std::nullopt, tokenizer.encode(terms[t]));
    }
    return VocabularyRescorer(CtcKeywordSpotter({}, testing::kCtcBlank), vocabulary, tokenizer, {});
  }

  CtcTokenizer tokenizer;
  std::vector<std::string> terms;
  testing::AlignedTranscript window;
  CtcLogProbs logProbs;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void rescore(benchmark::State& state, size_t termCount) {
  Fixture& f = fixture();
  const VocabularyRescorer rescorer = f.rescorer(termCount);
  double seconds = 0;
  size_t replacements = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto out = rescorer.ctcTokenRescore(f.window.text, f.window.tokenTimings, f.logProbs, f.window.frameDuration,
                                        4.5f, 0.5, 0.55f);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    replacements = out.replacements.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["audio_percent"] = seconds / static_cast<double>(state.iterations()) / kSeconds * 100.0;
  state.counters["replacements"] = static_cast<double>(replacements);
}

// 100 terms: the text search over every term; the rescue stays off above 10 terms.
void BM_Rescore100Terms(benchmark::State& state) { rescore(state, 100); }
BENCHMARK(BM_Rescore100Terms)->Unit(benchmark::kMillisecond)->UseRealTime();

// 10 terms: the text search and the spotter-anchored rescue over the whole matrix.
void BM_Rescore10TermsWithRescue(benchmark::State& state) { rescore(state, 10); }
BENCHMARK(BM_Rescore10TermsWithRescue)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
