// The Japanese front end per sentence over the real-size dictionary (testdata/japanese/ipadic,
// warm) against the Kokoro stage pipeline speaking the same sentences' phonemes on the generated
// stages that spend the full network's arithmetic (testdata/kokoro/bench), in one run. Counter
// "g2p_share": the front end's time over front end plus synthesis (target at most 0.02).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "Base/UnicodeText.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Japanese/JapaneseG2P.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Japanese/JapaneseTokenizer.hpp"
#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneModelStore.hpp"
#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneSynthesizer.hpp"
#include "tests/support/TempDir.hpp"

namespace {

using namespace sonalith;
using Clock = std::chrono::steady_clock;

// Subjects, objects, places and verbs of everyday sentences, with numbers, 60 in all.
std::vector<std::string> sentences() {
  const std::vector<std::string> subjects{"私は", "彼女は", "先生が", "子供たちは", "田中さんは", "友達と"};
  const std::vector<std::string> places{"東京で", "駅の近くで", "学校の図書館で", "新しい店で", "京都の公園で"};
  const std::vector<std::string> objects{"本を", "コーヒーを", "ラーメンを", "日本語の新聞を", "音楽を"};
  const std::vector<std::string> verbs{"読みました。", "飲みたいです。", "食べに行きます。", "聞いていました。",
                                       "買うつもりです。"};
  std::mt19937 rng(7);
  std::vector<std::string> out;
  for (int s = 0; s < 60; ++s) {
    std::string text = subjects[rng() % subjects.size()];
    if (s % 3 == 0) text += std::to_string(1 + rng() % 2025) + "年に";
    text += places[rng() % places.size()] + objects[rng() % objects.size()] + verbs[rng() % verbs.size()];
    out.push_back(text);
  }
  return out;
}

void BM_JapaneseFrontEndAgainstSynthesis(benchmark::State& state) {
  const JapaneseG2P g2p(parlune::testing::testDataDir() / "japanese" / "ipadic");
  KokoroAneModelStore store(parlune::testing::testDataDir() / "kokoro" / "bench", KokoroAneComputeUnits::default_(),
                            KokoroAneVariant::english);
  store.loadIfNeeded();
  const auto vocab = store.vocabulary();
  const auto texts = sentences();
  for (const auto& text : texts) benchmark::DoNotOptimize(g2p.phonemize(text));  // warm
  double front = 0, synthesis = 0;
  for (auto _ : state) {
    for (const auto& text : texts) {
      const auto start = Clock::now();
      const std::string phonemes = g2p.phonemize(text);
      const auto middle = Clock::now();
      const auto ids = vocab.encode(phonemes);
      const auto style = store.voicePack("af_heart").slice(KokoroAneVocab::phonemeLength(phonemes));
      auto result = KokoroAneSynthesizer::synthesize(ids, style.styleS, style.styleTimbre, 1.0f, store);
      benchmark::DoNotOptimize(result.samples.data());
      front += std::chrono::duration<double, std::milli>(middle - start).count();
      synthesis += std::chrono::duration<double, std::milli>(Clock::now() - middle).count();
    }
  }
  state.counters["g2p_ms_per_sentence"] = front / double(texts.size() * state.iterations());
  state.counters["g2p_share"] = front / (front + synthesis);
}
BENCHMARK(BM_JapaneseFrontEndAgainstSynthesis)->Unit(benchmark::kMillisecond)->Iterations(1);

// Long texts (the sentences above repeated, without breaks) from 2,500 to 80,000 characters through
// the front end, against the dictionary tokenizer alone on the same text. Counters per size: the front end's seconds and its ratio to the tokenizer's; and
// "per_char_growth", the front end's time per character at 80,000 over that at 2,500 (target at most
// 1.3: the cost grows with the text, not with its square).
void BM_JapaneseFrontEndOnLongTexts(benchmark::State& state) {
  const JapaneseG2P g2p(parlune::testing::testDataDir() / "japanese" / "ipadic");
  const JapaneseTokenizer tokenizer{
      std::make_shared<const JapaneseMecabDictionary>(parlune::testing::testDataDir() / "japanese" / "ipadic")};
  const auto all = sentences();
  std::u32string characters;
  for (std::size_t s = 0; characters.size() < 80'000; ++s) characters += scalars(all[s % all.size()]);
  // The fastest of several runs, more of them for the shorter texts, so that a busy machine
  // disturbs every size alike.
  const auto seconds = [](std::size_t runs, auto&& work) {
    double best = 1e300;
    for (std::size_t run = 0; run < runs; ++run) {
      const auto start = Clock::now();
      work();
      best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
  };
  for (auto _ : state) {
    double firstPerCharacter = 0, lastPerCharacter = 0;
    for (const std::size_t size : {2'500, 5'000, 10'000, 20'000, 40'000, 80'000}) {
      const std::string text = fromScalars(std::u32string_view(characters).substr(0, size));
      const std::size_t runs = 3 * 80'000 / size;
      const double front = seconds(runs, [&] { benchmark::DoNotOptimize(g2p.phonemize(text)); });
      const double tokenizing = seconds(runs, [&] { benchmark::DoNotOptimize(tokenizer.tokenize(text)); });
      const std::string name = std::to_string(size);
      state.counters["front_end_s_" + name] = front;
      state.counters["over_tokenizer_" + name] = front / tokenizing;
      if (firstPerCharacter == 0) firstPerCharacter = front / double(size);
      lastPerCharacter = front / double(size);
    }
    state.counters["per_char_growth"] = lastPerCharacter / firstPerCharacter;
  }
}
BENCHMARK(BM_JapaneseFrontEndOnLongTexts)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
