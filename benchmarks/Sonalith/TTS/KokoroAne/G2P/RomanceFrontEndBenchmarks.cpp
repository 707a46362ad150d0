// The French and Spanish front ends per sentence (100 sentences each, the generated 100 k-word
// lexicons, the French fallback cache warm) against the Kokoro stage pipeline on the same
// sentences' phonemes (testdata/kokoro/bench), in one run; counter "front_end_share" is the front
// end's time over the pipeline's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <random>

#include "Sonalith/TTS/KokoroAne/G2P/French/FrenchG2P.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/KokoroAneLexicon.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Spanish/SpanishG2P.hpp"
#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneModelStore.hpp"
#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneSynthesizer.hpp"
#include "tests/support/TempDir.hpp"

namespace {

using namespace sonalith;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// The generator's benchmark words (tools/make_romance_lexicons.py), with punctuation between.
std::vector<std::string> sentences(const std::vector<std::string>& words, unsigned seed) {
  // Five marks that are glued to the end of the preceding word; three of them carry their own
  // leading space, while the comma and semicolon attach directly.
  const char* marks[] = {",", ";", " !", " ?", " —"};
  // A fixed seed gives the same 100 sentences on every run, so timings can be compared between
  // runs.
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  for (int s = 0; s < 100; ++s) {
    // The first word has no leading space; words must not be empty, because each pick takes a
    // remainder by words.size().
    std::string text = words[rng() % words.size()];
    // n is 6 to 15, so a sentence has 7 to 16 words in all.
    const int n = 6 + static_cast<int>(rng() % 10);
    for (int w = 0; w < n; ++w) {
      // About one gap in seven gets a mark, which is appended before the space that precedes the
      // next word.
      if (rng() % 7 == 0) text += marks[rng() % std::size(marks)];
      text += " " + words[rng() % words.size()];
    }
    out.push_back(text + ".");
  }
  return out;
}

// Cuts on single spaces: "a b" gives {"a", "b"}, a trailing space adds no empty word, and an empty
// text gives an empty vector.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find(' ', at);
    out.push_back(text.substr(at, end - at));
    // When no space remains, find returns npos and substr takes the rest of the text; jumping to
    // the end then stops the loop.
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

// Each sentence is timed twice: once through the given front end alone, then through encoding, the
// voice slice and synthesis of its phonemes; the two sums stay apart.
void againstStages(benchmark::State& state, const std::vector<std::string>& texts,
                   const std::function<std::string(const std::string&)>& frontEnd) {
  KokoroAneModelStore store(parlune::testing::testDataDir() / "kokoro" / "bench", KokoroAneComputeUnits::default_(),
                            KokoroAneVariant::english);
  // Loading happens before the loop, so model loading is counted in neither sum.
  store.loadIfNeeded();
  const auto vocab = store.vocabulary();
  double front = 0, stages = 0;
  for (auto _ : state) {
    for (const auto& text : texts) {
      auto start = Clock::now();
      const std::string phonemes = frontEnd(text);
      front += msSince(start);
      start = Clock::now();
      const auto ids = vocab.encode(phonemes);
      // The style row is chosen by the phoneme length of this sentence.
      const auto style = store.voicePack("af_heart").slice(KokoroAneVocab::phonemeLength(phonemes));
      auto result = KokoroAneSynthesizer::synthesize(ids, style.styleS, style.styleTimbre, 1.0f, store);
      // Keeps the synthesized samples live so the synthesis cannot be optimized away.
      benchmark::DoNotOptimize(result.samples.data());
      stages += msSince(start);
    }
  }
  state.counters["front_end_ms"] = front;
  state.counters["stages_ms"] = stages;
  // For example, 30 ms of front end against 600 ms of stages gives 0.05.
  state.counters["front_end_share"] = front / stages;
}

void BM_FrenchFrontEndAgainstStages(benchmark::State& state) {
  const auto words = split(
      "le la les un une des de du et est il elle nous vous ils sont ont fait grand petit homme femme enfant enfants "
      "ami amis maison ville jour nuit temps monde pays voiture travail parle mange regarde aime trouve donne pense va "
      "vient avec pour dans sur sous chez très bien aussi toujours jamais encore beaucoup l'homme l'ami d'enfants "
      "tout le monde SNCF anticonstitutionnellement brouhaha chuchotement");
  const auto texts = sentences(words, 51);
  // The fallback returns the word itself as its phonemes, so a word missing from the lexicon never
  // reaches a model.
  FrenchG2P g2p(KokoroAneLexicon::load(parlune::testing::testDataDir() / "romance" / "large" / "fr_lexicon_cache.json"),
                [](const std::string& word) { return std::optional<std::string>(word); });
  // Untimed pass: the measured calls then find every fallback answer already cached.
  for (const auto& text : texts) g2p.phonemize(text);  // the cache warm
  // The lambda holds g2p by reference, which stays valid because againstStages returns before g2p
  // goes out of scope.
  againstStages(state, texts, [&](const std::string& text) { return g2p.phonemize(text); });
}
// One pass over the 100 sentences; the counters are totals of that pass.
BENCHMARK(BM_FrenchFrontEndAgainstStages)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_SpanishFrontEndAgainstStages(benchmark::State& state) {
  const auto words = split(
      "el la los las un una de del y en con por para que es son fue casa perro gato ciudad tiempo mundo día noche "
      "hombre mujer niño amigo calle coche trabajo habla come mira quiere busca tiene muy bien siempre nunca también "
      "mucho universidad rápidamente pingüino Uruguay BBC");
  const auto texts = sentences(words, 52);
  const auto lexicon =
      KokoroAneLexicon::load(parlune::testing::testDataDir() / "romance" / "large" / "es_lexicon_cache.json");
  // SpanishG2P is called statically with the lexicon held by reference; it has no warm-up pass.
  againstStages(state, texts, [&](const std::string& text) { return SpanishG2P::phonemize(text, lexicon); });
}
BENCHMARK(BM_SpanishFrontEndAgainstStages)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
