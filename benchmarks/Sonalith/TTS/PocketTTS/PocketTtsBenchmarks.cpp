// Tokenizing and chunking a generated 10,000-word text with the generated pack's tokenizer, in one
// run. Counters: "encode_over_lookups" (one encode against the bare piece-map lookups of the same
// candidate substrings; target at most 2) and "chunking_over_encode" (chunkTextWithMetadata, which
// re-tokenizes every candidate, as a multiple of one encode).
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>

#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsTextPreparation.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/TempDir.hpp"

namespace {

using namespace sonalith;
using Clock = std::chrono::steady_clock;

std::string text() {
  static const char* words[] = {"hello", "the", "walk", "home", "river", "quiet", "morning", "3.50", "prof.",
                                "light", "together", "un", "\u00E9t\u00E9", "stone", "window", "and"};
  std::mt19937 rng(11);
  std::string out;
  for (int w = 0; w < 10000; ++w) {
    if (w) out += ' ';
    out += words[rng() % std::size(words)];
    if (w % 12 == 11) out += rng() % 3 ? "." : ",";
  }
  return out + ".";
}

double millisecondsOf(const auto& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_EncodeAndChunk(benchmark::State& state) {
  const std::string model = parlune::testing::readFile(parlune::testing::testDataDir() / "pocket-tts" / "pack" /
                                                       "constants_bin" / "tokenizer.model");
  const SentencePieceTokenizer tokenizer(std::vector<uint8_t>(model.begin(), model.end()));
  const std::string input = text();
  double encode = 0, lookups = 0, chunking = 0;
  for (auto _ : state) {
    encode += millisecondsOf([&] { benchmark::DoNotOptimize(tokenizer.encode(input).size()); });
    lookups += millisecondsOf([&] { benchmark::DoNotOptimize(tokenizer.countPieceLookups(input)); });
    chunking += millisecondsOf([&] {
      benchmark::DoNotOptimize(
          PocketTtsSynthesizer::chunkTextWithMetadata(input, tokenizer, 385, 50, 126, PocketTtsLanguage::english)
              .size());
    });
  }
  state.counters["encode_over_lookups"] = encode / lookups;
  state.counters["chunking_over_encode"] = chunking / encode;
  state.counters["encode_ms"] = encode / double(state.iterations());
}
BENCHMARK(BM_EncodeAndChunk)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
