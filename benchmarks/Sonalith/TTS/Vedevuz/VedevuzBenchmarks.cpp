// A 300-word English text to samples, in one run: our work (phonemizing by lexicon, chunking,
// symbols, the latent, fades, pauses, joining) against the model calls, for Vedevuz micro and nano
// on the generated models (testdata/vedevuz) and for the StyleTTS2 text road on the generated
// models at the real widths (testdata/styletts2/bench). Counters: "own_share" (our work over
// everything; target at most 0.05), "rtf" (wall time over audio time), "own_ms".
#include <benchmark/benchmark.h>

#include <chrono>

#include "Sonalith/Shared/AudioConverter.hpp"
#include "Sonalith/TTS/Shared/PhonemeChunker.hpp"
#include "Sonalith/TTS/StyleTTS2/Assets/StyleTTS2ModelStore.hpp"
#include "Sonalith/TTS/StyleTTS2/Pipeline/Preprocess/StyleTTS2MelExtractor.hpp"
#include "Sonalith/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2Synthesizer.hpp"
#include "Sonalith/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2Phonemizer.hpp"
#include "Sonalith/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2TextCleaner.hpp"
#include "Sonalith/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "Sonalith/TTS/Vedevuz/Assets/VedevuzModelStore.hpp"
#include "Sonalith/TTS/Vedevuz/Pipeline/VedevuzSymbols.hpp"
#include "Sonalith/TTS/Vedevuz/Pipeline/VedevuzSynthesizer.hpp"
#include "Sonalith/TTS/Vedevuz/VedevuzManager.hpp"
#include "tests/support/TempDir.hpp"

namespace {

using namespace sonalith;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Map = StyleTTS2Phonemizer::PhonemeMap;

// With 13 words and a stride of 7 in text300, which is coprime to 13, every 13 consecutive
// positions use each word once.
const std::vector<std::string> words = {"the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog",
                                        "while", "seven", "wizards", "quietly", "hum"};

// Every word in the lexicon: the G2P model is never asked.
StyleTTS2Phonemizer phonemizer() {
  Map lower;
  for (const auto& w : words) {
    std::vector<std::string> tokens;
    // Each word is spelled as its letters plus "ə", so "fox" becomes f, o, x, ə.
    for (const char c : w) tokens.push_back(std::string(1, c));
    tokens.push_back("ə");
    lower[w] = tokens;
  }
  // The second map is empty, and the fallback returning nullopt is never reached, because every
  // word of text300 is in the first map.
  return StyleTTS2Phonemizer(std::make_shared<const Map>(lower), std::make_shared<const Map>(),
                             [](const std::string&) { return std::nullopt; });
}

std::string text300() {
  std::string out;
  for (int i = 0; i < 300; ++i) {
    out += words[static_cast<size_t>(i * 7 % 13)];
    // ". " follows word 11, 23, …, 299 (25 sentences); ", " follows other words where i % 5 == 4;
    // otherwise a space.
    out += i % 12 == 11 ? ". " : (i % 5 == 4 ? ", " : " ");
  }
  return out;
}

void BM_VedevuzText(benchmark::State& state) {
  // Argument 0 selects micro and 1 selects nano.
  const auto variant = state.range(0) == 0 ? VedevuzVariant::micro : VedevuzVariant::nano;
  // The generated bundles lie under the variant's sub-path; the store reads them from a root.
  static parlune::testing::TempDir root{"vedevuz-bench"};
  const auto folder = root / "vedevuz-v2-coreml" / std::string(rawValue(variant));
  if (!fs::exists(folder)) {
    fs::create_directories(folder.parent_path());
    fs::copy(parlune::testing::testDataDir() / "vedevuz" / "hub" / std::string(rawValue(variant)), folder,
             fs::copy_options::recursive);
  }
  auto store = std::make_shared<VedevuzModelStore>(variant, root.path(), platform::ComputeUnits::cpuOnly);
  store->loadIfNeeded();
  const VedevuzSynthesizer synthesizer(store, variant);
  const auto front = phonemizer();
  const auto text = text300();
  // Every frame bucket is loaded here, so first-use loading stays out of the timed run.
  for (const int bucket : VedevuzConstants::frameBuckets) store->synthesizer(bucket);  // loads outside the run

  double total = 0, models = 0, audio = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto phonemes = front.phonemize(text);
    const auto chunks = PhonemeChunker::chunk(phonemes, static_cast<int>(VedevuzConstants::maxPhonemeChunkChars));
    std::vector<float> out;
    for (size_t i = 0; i < chunks.size(); ++i) {
      const auto ids = VedevuzSymbols::intersperse(VedevuzSymbols::sequence(chunks[i]));
      // Silence goes before every chunk but the first, sized from the previous chunk.
      if (i > 0) out.insert(out.end(), static_cast<size_t>(VedevuzManager::pauseSamples(chunks[i - 1])), 0.0f);
      // Each chunk gets seed 42 + i; the model time lands in models, which own_share subtracts
      // from wall time.
      const auto samples = synthesizer.synthesize(ids, VedevuzConstants::defaultNoiseScale, 1.0f, 42 + i, {}, &models);
      out.insert(out.end(), samples.begin(), samples.end());
    }
    total += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    audio += static_cast<double>(out.size()) / static_cast<double>(VedevuzConstants::sampleRate);
    benchmark::DoNotOptimize(out.data());
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["own_share"] = (total - models) / total;
  state.counters["own_ms"] = (total - models) / iterations;
  state.counters["rtf"] = total / 1000.0 / audio;
}
BENCHMARK(BM_VedevuzText)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_StyleTTS2Text(benchmark::State& state) {
  namespace C = StyleTTS2Constants;
  auto store = std::make_shared<StyleTTS2ModelStore>(parlune::testing::testDataDir() / "styletts2" / "bench",
                                                     platform::ComputeUnits::cpuAndGPU);
  store->loadIfNeeded();
  const StyleTTS2Synthesizer synthesizer(store);
  const StyleTTS2MelExtractor extractor(C::melNFFT, C::melWinLength, C::melHopLength, C::melNMels,
                                        C::melFilterSampleRate, C::melLogMean, C::melLogStd, C::melLogEpsilon);
  const auto recording =
      AudioConverter(24000.0).resampleAudioFile(parlune::testing::testDataDir() / "styletts2" / "reference.wav");
  const auto front = phonemizer();
  const auto text = text300();
  // The 256 and 128 buckets load before timing; chunks falling in another bucket would load inside
  // the run.
  store->bertModel(256);
  store->samplerModel(256);
  store->bertModel(128);
  store->samplerModel(128);

  double total = 0, models = 0, audio = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    // The reference mel is recomputed each iteration and counts as our work, not model time.
    const auto reference = extractor.compute(recording);
    const auto phonemes = front.phonemize(text);
    std::vector<float> out;
    for (const auto& chunk : PhonemeChunker::chunk(phonemes, static_cast<int>(C::maxPhonemeChunkChars))) {
      StyleTTS2StageTimings timings;
      const auto samples = synthesizer.synthesize(StyleTTS2TextCleaner::encode(chunk, true), reference.mel,
                                                  reference.frames, C::defaultAlpha, C::defaultBeta, 42, {}, &timings);
      models += timings.predictions();
      out.insert(out.end(), samples.begin(), samples.end());
    }
    total += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    audio += static_cast<double>(out.size()) / static_cast<double>(C::sampleRate);
    benchmark::DoNotOptimize(out.data());
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["own_share"] = (total - models) / total;
  state.counters["own_ms"] = (total - models) / iterations;
  state.counters["rtf"] = total / 1000.0 / audio;
}
BENCHMARK(BM_StyleTTS2Text)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
