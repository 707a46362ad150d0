// End to end per variant: KokoroAneManager::synthesize of 50 sentences on the generated stages
// that spend the 82 M-parameter network's arithmetic (testdata/kokoro/bench), with the front ends'
// assets, the bench g2pW model and the bench English G2P pair in a synthesis cache of the run's
// own. Our code (front end, manager, the pipeline's own work, the WAV image) is set against the
// model calls of the same run: the stages (timed by the pipeline), the g2pW predictions and the
// English G2P fallback (replayed on the same inputs). One warm-up pass first, so every asset is
// loaded and the French fallback's answers are cached, as on a warm machine. Counters:
// "own_share" (our work over the model calls) and "rtf" (wall time over audio time).
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Sonalith/Shared/AudioConverter.hpp"
#include "Base/Environment.hpp"
#include "Base/UnicodeText.hpp"
#include "Sonalith/TTS/G2P/G2PModel.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinG2pwModel.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinNumberNormalizer.hpp"
#include "Sonalith/TTS/KokoroAne/KokoroAneManager.hpp"
#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneModelStore.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/TempDir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace sonalith;
using Clock = std::chrono::steady_clock;
using Variant = KokoroAneVariant;

// Milliseconds elapsed on the steady clock since start, as a fractional value.
double msSince(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

fs::path data() { return parlune::testing::testDataDir(); }

// Parent folders are created first; the link target is made absolute so the link resolves from any
// working directory. create_symlink throws if a file already sits at the link path.
void link(const fs::path& target, const fs::path& at) {
  fs::create_directories(at.parent_path());
  fs::create_symlink(fs::absolute(target), at);
}

// The synthesis cache of the run: everything in place, so nothing is downloaded.
struct BenchCache {
  // Declared before environment, so it is built first (environment reads its path) and removed
  // after the override ends.
  parlune::testing::TempDir dir{"kokoro-bench"};
  // Points XDG_CACHE_HOME at the temporary folder for the life of the object, so the manager looks
  // for its models there.
  Environment::ScopedOverride environment{{{"XDG_CACHE_HOME", dir.path().string()}}};

  BenchCache() {
    const auto models = dir / "sonalith" / "Models";
    const auto bench = data() / "kokoro" / "bench" / "kokoro-82m-coreml" / "ANE";
    const auto hub = data() / "kokoro" / "hub";
    // The same bench stages and vocab.json go into all three repositories, so every variant runs
    // the same generated networks.
    for (const std::string sub : {"ANE", "ANE-zh", "ANE-ja"}) {
      const auto repo = models / "kokoro-82m-coreml" / sub;
      for (const auto& entry : fs::directory_iterator(bench)) {
        // Only compiled model bundles and the vocabulary are linked; other files in the bench
        // folder are skipped.
        if (entry.path().extension() == ".mlmodelc" || entry.path().filename() == "vocab.json") {
          link(entry.path(), repo / entry.path().filename());
        }
      }
    }
    const auto ane = models / "kokoro-82m-coreml" / "ANE";
    const auto zh = models / "kokoro-82m-coreml" / "ANE-zh";
    const auto ja = models / "kokoro-82m-coreml" / "ANE-ja";
    // The three voices of the default folder sit at its top level, while the Mandarin and Japanese
    // voices go under voices/.
    for (const std::string voice : {"af_heart.bin", "ef_dora.bin", "ff_siwis.bin"}) link(hub / "ANE" / voice, ane / voice);
    link(hub / "ANE-zh" / "voices" / "zf_001.bin", zh / "voices" / "zf_001.bin");
    link(hub / "ANE-ja" / "voices" / "jf_alpha.bin", ja / "voices" / "jf_alpha.bin");
    // Every file of the hub's Mandarin assets lands in the g2p folder under its own name.
    for (const auto& entry : fs::directory_iterator(hub / "ANE-zh" / "assets")) {
      link(entry.path(), zh / "g2p" / entry.path().filename());
    }
    // These are the same three g2pW files that the benchmark loads again for its replay.
    link(data() / "g2pw" / "bench" / "g2pw.mlmodelc", zh / "g2pw" / "g2pw.mlmodelc");
    link(data() / "g2pw" / "vocab.txt", zh / "g2pw" / "vocab.txt");
    link(data() / "g2pw" / "POLYPHONIC_CHARS.txt", zh / "g2pw" / "POLYPHONIC_CHARS.txt");
    for (const std::string name : {"sys.dic", "unk.dic", "char.bin", "matrix.bin", "ja_words.txt"}) {
      link(data() / "japanese" / "ipadic" / name, ja / "g2p" / name);
    }
    // The folder shared by the variants holds the three lexicon caches and both G2P model pairs.
    const auto shared = models / "kokoro";
    link(data() / "english" / "large" / "us_lexicon_cache.json", shared / "us_lexicon_cache.json");
    link(data() / "romance" / "large" / "fr_lexicon_cache.json", shared / "fr_lexicon_cache.json");
    link(data() / "romance" / "large" / "es_lexicon_cache.json", shared / "es_lexicon_cache.json");
    for (const std::string name : {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json"}) {
      link(data() / "tts" / "bench" / "Models" / "kokoro" / name, shared / name);
    }
    for (const std::string name : {"MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc"}) {
      link(hub / name, shared / name);
    }
  }
};

// 50 sentences of 4 to 14 pieces, ending in punctuation.
std::vector<std::string> sentences(const std::vector<std::string>& pieces, const std::string& separator,
                                   const std::string& end, unsigned seed) {
  // Each variant passes its own seed (61 to 65), so its sentences are fixed from run to run.
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  for (int s = 0; s < 50; ++s) {
    std::string text;
    // n is 4 to 14 pieces per sentence.
    const int n = 4 + static_cast<int>(rng() % 11);
    // The separator goes only between pieces; Mandarin and Japanese pass an empty separator, so
    // their pieces run together.
    for (int w = 0; w < n; ++w) text += (w ? separator : "") + pieces[rng() % pieces.size()];
    out.push_back(text + end);
  }
  return out;
}

// Runs of spaces are skipped, and the appended space flushes the last word: "a  b" gives {"a",
// "b"}.
std::vector<std::string> split(const std::string& words) {
  std::vector<std::string> out;
  std::string word;
  for (const char c : words + " ") {
    if (c != ' ') {
      word += c;
    } else if (!word.empty()) {
      out.push_back(word);
      word.clear();
    }
  }
  return out;
}

// The English lexicon lacks it: one neural G2P call per sentence.
constexpr const char* englishFallbackWord = "zqxv";

std::vector<std::string> texts(Variant variant) {
  switch (variant) {
    case Variant::english: {
      auto out = sentences(split("the a at in on of and to by we it is was were meet met bought paid sold cost "
                                 "people pages miles minutes seconds years cats dogs chapter room train leaves "
                                 "arrives 3 pm 12 dollars 1990 nearly only more than"),
                           " ", ".", 61);
      // Inserts before the final period, so "the cat." becomes "the cat zqxv.".
      for (auto& s : out) s.insert(s.size() - 1, std::string(" ") + englishFallbackWord);
      return out;
    }
    case Variant::mandarin:
      return sentences({"你好", "世界", "银行", "中华人民", "了不起", "行", "了", "中", "好", "人", "业", "解", "是",
                        "不", "你", "，", "2024年3月5日", "12.5%", "100"},
                       "", "。", 62);
    case Variant::japanese:
      return sentences({"私は", "東京に", "行きます", "今日は", "天気が", "いいです", "本を", "読みました", "、",
                        "学校で", "友達と", "話しました", "3時に", "会いましょう"},
                       "", "。", 63);
    case Variant::spanish:
      return sentences(split("el la los las un una de del y en con por para que es son fue casa perro gato ciudad "
                             "tiempo mundo día noche hombre mujer niño amigo calle coche trabajo habla come mira "
                             "quiere busca tiene muy bien siempre nunca también mucho 25"),
                       " ", ".", 64);
    case Variant::french:
      return sentences(split("le la les un une des de du et est il elle nous vous ils sont ont fait grand petit "
                             "homme femme enfant ami maison ville jour nuit temps monde pays voiture travail parle "
                             "mange regarde aime trouve donne pense va vient avec pour dans sur très bien "
                             "brouhaha chuchotement"),
                       " ", ".", 65);
  }
  // Reached only for a value that matches none of the cases; that variant then has no sentences.
  return {};
}

void BM_ManagerSynthesizeSentences(benchmark::State& state) {
  // Each argument from DenseRange(0, 4) is cast straight to the enum, so the enum's underlying
  // values decide which case of texts runs.
  const auto variant = static_cast<Variant>(state.range(0));
  state.SetLabel(std::string(rawValue(variant)));
  // Built before the manager so the override and links exist when it initializes, and destroyed
  // after the manager.
  BenchCache cache;
  KokoroAneManager manager(variant);
  manager.initialize();
  const auto sentenceTexts = texts(variant);
  // The g2pW predictions the Mandarin pipeline asks for, replayed on a model of the same bundle.
  std::optional<MandarinG2pwModel> g2pw;
  std::optional<MandarinG2P> pipeline;
  if (variant == Variant::mandarin) {
    const auto folder = data() / "g2pw";
    g2pw.emplace(platform::Model::load(folder / "bench" / "g2pw.mlmodelc"), MandarinBertTokenizer::load(folder / "vocab.txt"),
                 MandarinPolyphoneCatalog::load(folder / "POLYPHONIC_CHARS.txt"));
    // Segmentation uses the Mandarin pipeline taken from the manager's own store.
    pipeline = manager.store().mandarinG2PPipeline();
  }
  // Results are discarded, and this pass adds to no counter.
  for (const auto& text : sentenceTexts) manager.synthesize(text);  // warm-up

  double wallMs = 0, stagesMs = 0, frontModelsMs = 0, audioMs = 0;
  for (auto _ : state) {
    for (const auto& text : sentenceTexts) {
      auto start = Clock::now();
      auto result = manager.synthesizeDetailed(text);
      const auto wav = AudioWAV::data(result.samples, result.sampleRate, false);
      benchmark::DoNotOptimize(wav.data());
      // Wall time covers synthesis and building the WAV image.
      wallMs += msSince(start);
      stagesMs += result.timings.totalMs();
      audioMs += result.durationSeconds() * 1000.0;

      if (variant == Variant::english) {
        start = Clock::now();
        // Replays the one fallback call the sentence needs on the shared English model, outside
        // the wall time.
        benchmark::DoNotOptimize(G2PModel::shared().phonemize(englishFallbackWord));
        frontModelsMs += msSince(start);
      } else if (variant == Variant::mandarin) {
        // Normalizing and segmenting are left untimed; only disambiguate below counts as model
        // time.
        const auto chars = graphemeClusters(MandarinG2P::normalizeText(MandarinNumberNormalizer::normalize(text)));
        std::vector<int> positions;
        for (const auto& target : pipeline->segment(chars).targets) positions.push_back(target.charPos);
        start = Clock::now();
        benchmark::DoNotOptimize(g2pw->disambiguate(chars, positions));
        frontModelsMs += msSince(start);
      }
    }
  }
  const double modelsMs = stagesMs + frontModelsMs;
  // Measured against model time rather than wall time: 1200 ms wall against 1000 ms of models
  // gives 0.2.
  state.counters["own_share"] = (wallMs - modelsMs) / modelsMs;
  // For example, 500 ms of wall time for 5000 ms of audio gives 0.1.
  state.counters["rtf"] = wallMs / audioMs;
  // Japanese, Spanish and French add no front-end model time, so for them this share is 0.
  state.counters["front_models_share"] = frontModelsMs / modelsMs;
}
// Registers five runs with arguments 0 to 4, each a single pass over its 50 sentences.
BENCHMARK(BM_ManagerSynthesizeSentences)
    ->DenseRange(0, 4)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
