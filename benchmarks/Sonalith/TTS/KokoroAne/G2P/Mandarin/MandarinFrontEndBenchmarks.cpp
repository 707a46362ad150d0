// The Mandarin front end in one run over 100 sentences with numbers and polyphonic characters:
// numbers, segmentation, dictionary, sandhi and encoding per sentence (the pipeline without the
// polyphone model) against the same sentences' model calls — the polyphone model's predictions
// (testdata/g2pw/bench, a small encoder's arithmetic over 512 tokens) and the Kokoro stage
// pipeline (testdata/kokoro/bench). Counters: "front_end_share" (front end over model calls),
// "g2pw_predictions_per_sentence" and "g2pw_share" (its predictions' part of the model time).
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Base/UnicodeText.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinG2P.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinG2pwModel.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinNumberNormalizer.hpp"
#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneModelStore.hpp"
#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneSynthesizer.hpp"
#include "tests/support/TempDir.hpp"

namespace {

using namespace sonalith;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

std::vector<std::string> sentences() {
  const char* pieces[] = {"你好", "世界", "银行", "中华人民", "了不起", "行", "了", "中", "好", "人", "业",
                          "解", "是", "不", "你", "，", "2024年3月5日", "12.5%", "3/4", "100"};
  std::mt19937 rng(53);
  std::vector<std::string> out;
  for (int s = 0; s < 100; ++s) {
    std::string text;
    const int n = 6 + static_cast<int>(rng() % 12);
    for (int w = 0; w < n; ++w) text += pieces[rng() % std::size(pieces)];
    out.push_back(text + "。");
  }
  return out;
}

void BM_MandarinFrontEndAgainstModels(benchmark::State& state) {
  const auto data = parlune::testing::testDataDir();
  const auto dict = std::make_shared<const MandarinPinyinDict>(
      MandarinPinyinDict::load(data / "mandarin" / "pinyin_single.bin", data / "mandarin" / "pinyin_phrases.bin"));
  const auto jieba = std::make_shared<const MandarinJiebaHmm>(MandarinJiebaHmmTables::load(data / "mandarin" / "jieba" / "random"));
  const MandarinG2pwModel g2pw(platform::Model::load(data / "g2pw" / "bench" / "g2pw.mlmodelc"),
                               MandarinBertTokenizer::load(data / "g2pw" / "vocab.txt"),
                               MandarinPolyphoneCatalog::load(data / "g2pw" / "POLYPHONIC_CHARS.txt"));
  const MandarinG2P frontEnd(dict, jieba, nullptr);
  KokoroAneModelStore store(data / "kokoro" / "bench", KokoroAneComputeUnits::default_(), KokoroAneVariant::english);
  store.loadIfNeeded();
  const auto vocab = store.vocabulary();
  const auto texts = sentences();
  double frontEndMs = 0, g2pwMs = 0, stagesMs = 0;
  int64_t predictions = 0;
  for (auto _ : state) {
    for (const auto& text : texts) {
      auto start = Clock::now();
      const std::string phonemes = frontEnd.phonemize(text);
      frontEndMs += msSince(start);

      // The predictions the full pipeline would ask for this sentence.
      const auto chars = graphemeClusters(MandarinG2P::normalizeText(MandarinNumberNormalizer::normalize(text)));
      std::vector<int> positions;
      for (const auto& target : frontEnd.segment(chars).targets) positions.push_back(target.charPos);
      start = Clock::now();
      benchmark::DoNotOptimize(g2pw.disambiguate(chars, positions));
      g2pwMs += msSince(start);
      predictions += static_cast<int64_t>(positions.size());

      start = Clock::now();
      const auto ids = vocab.encode(phonemes);
      const auto style = store.voicePack("af_heart").slice(KokoroAneVocab::phonemeLength(phonemes));
      auto result = KokoroAneSynthesizer::synthesize(ids, style.styleS, style.styleTimbre, 1.0f, store);
      benchmark::DoNotOptimize(result.samples.data());
      stagesMs += msSince(start);
    }
  }
  const double models = g2pwMs + stagesMs;
  state.counters["front_end_ms"] = frontEndMs;
  state.counters["models_ms"] = models;
  state.counters["front_end_share"] = frontEndMs / models;
  state.counters["g2pw_predictions_per_sentence"] =
      static_cast<double>(predictions) / static_cast<double>(texts.size() * state.iterations());
  state.counters["g2pw_share"] = g2pwMs / models;
}
BENCHMARK(BM_MandarinFrontEndAgainstModels)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
