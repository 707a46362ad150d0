// The text side of a live transcript: every partial of a 60-second stream (150 words, a partial
// every 320 ms) through the commit layer and sentence normalization of what the caller shows.
// `percent_of_audio` is the time one whole stream takes as a share of its 60 s of audio; the
// target is at most 1.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "Sonalith/ASR/Parakeet/Streaming/PunctuationCommitLayer.hpp"
#include "Sonalith/ITN/TextNormalizer.hpp"

namespace {

constexpr double kAudioSeconds = 60.0;
constexpr double kPartialEvery = 0.32;
constexpr std::size_t kWords = 150;

// Spoken-form sentences with the classes the normalizer rewrites and the marks the layer commits at.
std::vector<std::string> streamWords() {
  const std::string pool =
      "we met on january fifth at three thirty p m and paid twenty five dollars for two tickets. "
      "the trail was twelve point five kilometers long and took a period of three hours! "
      "about forty percent of the one hundred and twenty people came back on the twenty first "
      "comma which was more than we hoped? send the notes to team dot example dot com before "
      "ten o'clock and add a dash of salt to the soup. ";
  std::vector<std::string> words;
  std::size_t i = 0;
  while (words.size() < kWords) {
    const auto end = pool.find(' ', i);
    if (end == std::string::npos) {
      i = 0;
      continue;
    }
    words.push_back(pool.substr(i, end - i));
    i = end + 1;
  }
  return words;
}

// What the recognizer has said by each partial: the words whose time has come.
std::vector<std::string> partialTexts() {
  const auto words = streamWords();
  std::vector<std::string> partials;
  for (double t = kPartialEvery; t <= kAudioSeconds; t += kPartialEvery) {
    const auto said = static_cast<std::size_t>(t / kAudioSeconds * kWords);
    std::string text;
    for (std::size_t w = 0; w < said; ++w) text += (w ? " " : "") + words[w];
    partials.push_back(std::move(text));
  }
  return partials;
}

template <bool Commit, bool Normalize>
void runStream(benchmark::State& state) {
  const auto partials = partialTexts();
  const auto& normalizer = sonalith::TextNormalizer::shared();
  std::size_t written = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto layer = sonalith::PunctuationCommitLayer::create(1.0, {".", "!", "?"}, true);
    std::size_t consumed = 0;
    for (const auto& text : partials) {
      std::string shown = text;
      if constexpr (Commit) {
        while (consumed < text.size() && text[consumed] == ' ') ++consumed;
        const std::string rest = text.substr(consumed);
        const auto update = layer->processPartialText(rest);
        if (update.lastCommitReason) consumed += rest.size() - update.ghostText.size();
        shown = update.totalText;
      }
      if constexpr (Normalize) written += normalizer.normalizeSentence(shown).size();
    }
    if constexpr (Commit) benchmark::DoNotOptimize(layer->processEOU());
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  benchmark::DoNotOptimize(written);
  state.counters["partials"] = static_cast<double>(partials.size());
  state.counters["percent_of_audio"] =
      100.0 * elapsed.count() / static_cast<double>(state.iterations()) / kAudioSeconds;
}

void BM_CommitLayerOnly(benchmark::State& state) { runStream<true, false>(state); }
void BM_NormalizeOnly(benchmark::State& state) { runStream<false, true>(state); }
void BM_CommitAndNormalize(benchmark::State& state) { runStream<true, true>(state); }

BENCHMARK(BM_CommitLayerOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NormalizeOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CommitAndNormalize)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
