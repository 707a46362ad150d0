// The English front end in one run: normalizer + phonemizer per sentence (100 sentences with
// numbers, the generated 100 k-word lexicon, no fallback) against the Kokoro stage pipeline on
// the same sentences' phonemes (testdata/kokoro/bench); counter "front_end_share" is the front
// end's time over the pipeline's. And SSML over a 1 MB document against one memchr scan of it for
// '<': counter "over_scan" is the processor's time over the scan's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>

#include "Sonalith/TTS/KokoroAne/G2P/English/KokoroAneEnglishPhonemizer.hpp"
#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneModelStore.hpp"
#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneSynthesizer.hpp"
#include "Sonalith/TTS/SSML/SSMLProcessor.hpp"
#include "Sonalith/TTS/Shared/EnglishTextNormalizer.hpp"
#include "Sonalith/TTS/Shared/LexiconAssetCache.hpp"
#include "tests/support/TempDir.hpp"

namespace {

using namespace sonalith;
using Clock = std::chrono::steady_clock;

// Milliseconds elapsed on the steady clock since `start`, returned as a double.
double msSince(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// Seed 50 makes the sentence set identical on every run. The result is 100 sentences, each made of
// a first word plus 6 to 15 more tokens, ending with a period. For example, `rng() % 10 == 3`
// gives n = 9, so the sentence has 10 words. Each added token is a number form with probability
// 1/4 and a word otherwise.
std::vector<std::string> sentences() {
  const char* words[] = {"the", "we", "met", "bought", "paid", "people", "pages", "miles", "cats", "dogs",
                         "train", "leaves", "arrives", "about", "nearly", "only", "more", "than", "room", "chapter"};
  std::mt19937 rng(50);
  auto word = [&] { return std::string(words[rng() % std::size(words)]); };
  auto number = [&]() -> std::string {
    // The six number forms are: a clock time such as "7:25 pm", a year from 1950 to 2009, a
    // decimal, an ordinal from "1th" to "10th", a decade from "the 1960s" to "the 1990s" (196 to
    // 199 followed by "0s"), and an integer below 100,000.
    switch (rng() % 6) {
      case 0: return std::to_string(1 + rng() % 12) + ":" + std::to_string(10 + rng() % 50) + " pm";
      case 1: return std::to_string(1950 + rng() % 60);
      case 2: return std::to_string(rng() % 1000) + "." + std::to_string(rng() % 100);
      case 3: return std::to_string(1 + rng() % 10) + "th";
      case 4: return "the " + std::to_string(196 + rng() % 4) + "0s";
      default: return std::to_string(rng() % 100000);
    }
  };
  std::vector<std::string> out;
  for (int s = 0; s < 100; ++s) {
    std::string text = word();
    const int n = 6 + static_cast<int>(rng() % 10);
    for (int w = 0; w < n; ++w) text += " " + (rng() % 4 == 0 ? number() : word());
    out.push_back(text + ".");
  }
  return out;
}

void BM_EnglishFrontEndAgainstStages(benchmark::State& state) {
  KokoroAneModelStore store(parlune::testing::testDataDir() / "kokoro" / "bench", KokoroAneComputeUnits::default_(),
                            KokoroAneVariant::english);
  store.loadIfNeeded();
  const auto vocab = store.vocabulary();
  // Collects every symbol of the Kokoro vocabulary, so the lexicon load is given the token set the
  // stages can encode.
  std::set<std::string, std::less<>> tokens;
  for (const auto& [symbol, id] : vocab.map()) tokens.insert(symbol);
  LexiconAssetCache cache;
  cache.ensureLoaded(parlune::testing::testDataDir() / "english" / "large", tokens);
  const auto lexicons = cache.lexicons();
  const KokoroAneEnglishPhonemizer phonemizer{*lexicons.word, *lexicons.caseSensitive, {}, {".", ","}};
  const auto texts = sentences();
  double frontEnd = 0, stages = 0;
  // Each sentence is timed in two halves. The front end covers normalization and phonemization.
  // The stages cover encoding, slicing the voice pack and synthesis. Both totals accumulate over
  // all 100 sentences.
  for (auto _ : state) {
    for (const auto& text : texts) {
      auto start = Clock::now();
      const std::string phonemes = phonemizer.phonemize(EnglishTextNormalizer::normalizeForFrontend(text), {});
      frontEnd += msSince(start);
      start = Clock::now();
      const auto ids = vocab.encode(phonemes);
      // The style slice is chosen from the phoneme length of this sentence, so each synthesis gets
      // the style matching its own length.
      const auto style = store.voicePack("af_heart").slice(KokoroAneVocab::phonemeLength(phonemes));
      auto result = KokoroAneSynthesizer::synthesize(ids, style.styleS, style.styleTimbre, 1.0f, store);
      benchmark::DoNotOptimize(result.samples.data());
      stages += msSince(start);
    }
  }
  // These are totals over the single pass of 100 sentences. For example, 40 ms of front end
  // against 2,000 ms of stages gives a front_end_share of 0.02.
  state.counters["front_end_ms"] = frontEnd;
  state.counters["stages_ms"] = stages;
  state.counters["front_end_share"] = frontEnd / stages;
}
BENCHMARK(BM_EnglishFrontEndAgainstStages)->Unit(benchmark::kMillisecond)->Iterations(1);

// About 1 MB of prose with an element every few sentences and other markup between.
std::string document() {
  // Piece 0 is plain prose. Pieces 1 to 4 each carry SSML markup: sub, phoneme, say-as, and a
  // break with an entity.
  const std::string pieces[] = {
      "The committee met on Tuesday and talked for a long while about the budget. ",
      "<sub alias='World Health Organization'>WHO</sub> said so. ",
      "Say <phoneme alphabet='ipa' ph='t ə m eɪ t oʊ'>tomato</phoneme> again. ",
      "We counted <say-as interpret-as=\"cardinal\">1,234</say-as> votes. ",
      "<break time='300ms'/>A pause, then AT&amp;T called back. ",
  };
  std::mt19937 rng(7);
  std::string out;
  while (out.size() < (1u << 20)) out += pieces[rng() % 4 == 0 ? 1 + rng() % 4 : 0];
  return out;
}

void BM_SSMLAgainstOneScan(benchmark::State& state) {
  const std::string text = document();
  double ssml = 0, scan = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    size_t count = 0;
    // Each memchr searches from `at` to the end of the text. `++at` steps past the '<' just found,
    // so the next search starts after it. The loop ends when memchr returns null, leaving `count`
    // equal to the number of '<' characters.
    for (const char* at = text.data(); (at = static_cast<const char*>(std::memchr(at, '<', text.data() + text.size() - at)));
         ++at)
      ++count;
    benchmark::DoNotOptimize(count);
    scan += msSince(start);
    start = Clock::now();
    // The SSML processor runs on the same text right after the scan in every iteration, so both
    // see the same machine state.
    auto result = SSMLProcessor::process(text);
    benchmark::DoNotOptimize(result.text.data());
    ssml += msSince(start);
  }
  // These are per-iteration means in milliseconds: for example, a 50 ms total over 5 iterations
  // reports 10. over_scan divides the totals, which equals the ratio of the means.
  state.counters["ssml_ms"] = benchmark::Counter(ssml / static_cast<double>(state.iterations()));
  state.counters["scan_ms"] = benchmark::Counter(scan / static_cast<double>(state.iterations()));
  state.counters["over_scan"] = ssml / scan;
}
BENCHMARK(BM_SSMLAgainstOneScan)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
