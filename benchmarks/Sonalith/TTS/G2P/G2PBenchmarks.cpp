// The English G2P model's own work per word against its model calls, and the phoneme chunker
// and the post-processing chain as multiples of real time.
//
// PerWord runs, in alternating order within one run, G2PModel::phonemize over a set of words
// and the very predictions those words cause (inputs built beforehand), each on two pairs: the
// generated one that spends a small encoder-decoder's arithmetic (testdata/tts/bench) and a
// scripted one with the same answers and no arithmetic. Our work per word (arrays, mask,
// arg-max, vocabulary) is phonemize minus the replay on the scripted pair; "own_over_calls" is
// its share of the ONNX pair's calls.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <functional>
#include <random>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Base/Environment.hpp"
#include "Base/UnicodeText.hpp"
#include "Sonalith/TTS/G2P/G2PModel.hpp"
#include "Sonalith/TTS/Shared/AudioPostProcessor.hpp"
#include "Sonalith/TTS/Shared/PhonemeChunker.hpp"
#include "tests/support/ScriptedModels.hpp"
#include "tests/support/TempDir.hpp"

namespace {

using platform::MultiArray;
using platform::MultiArrayDataType;

const std::vector<std::string> kWords{"pronunciation", "cat", "synthesis", "quartz", "dictionary", "jump",
                                      "whistle", "xylophone", "the", "engine", "grapheme", "sonority"};

std::filesystem::path benchRoot() { return parlune::testing::testDataDir() / "tts" / "bench"; }

// The predictions phonemize makes for one word: the encoder once, the decoder once per letter
// and once more for the end token (the bench pair spells one phoneme per letter).
struct WordCalls {
  platform::DictionaryFeatureProvider encoderInput;
  std::vector<platform::DictionaryFeatureProvider> decoderInputs;
};

MultiArray int32Row(const std::vector<int32_t>& values) {
  MultiArray a({1, static_cast<int64_t>(values.size())}, MultiArrayDataType::Int32);
  std::copy(values.begin(), values.end(), a.data<int32_t>());
  return a;
}

WordCalls callsFor(const std::string& word, const platform::Model& encoder) {
  std::vector<int32_t> ids{1};
  for (char c : word) ids.push_back(4 + (c - 'a'));
  ids.push_back(2);
  WordCalls calls{platform::DictionaryFeatureProvider({{"input_ids", int32Row(ids)}}), {}};
  const MultiArray hidden = *encoder.prediction(calls.encoderInput).multiArray("encoder_hidden_states");
  std::vector<int32_t> sequence{1}, positions;
  for (size_t step = 0; step <= word.size(); ++step) {
    const auto k = static_cast<int64_t>(sequence.size());
    positions.push_back(static_cast<int32_t>(k + 1));
    MultiArray mask({1, k, k}, MultiArrayDataType::Float32);
    for (int64_t r = 0; r < k; ++r) {
      for (int64_t c = r + 1; c < k; ++c) mask.data<float>()[r * k + c] = -10000.0f;
    }
    calls.decoderInputs.emplace_back(std::map<std::string, platform::FeatureValue>{
        {"decoder_input_ids", int32Row(sequence)}, {"encoder_hidden_states", hidden},
        {"position_ids", int32Row(positions)}, {"causal_mask", mask}});
    if (step < word.size()) sequence.push_back(ids[step + 1]);
  }
  return calls;
}

// The bench pair's answers from scripted models that do nothing else: phonemize over them
// costs our work and the layer's bare call overhead, which their replay alone subtracts.
struct ScriptedPair {
  static constexpr int64_t V = 36;
  parlune::testing::TempDir root{"g2p-bench"};
  std::unique_ptr<parlune::testing::ScriptedModel> encoder, decoder;

  ScriptedPair() {
    const auto dir = root.path() / "Models" / "kokoro";
    std::filesystem::create_directories(dir);
    std::filesystem::copy(benchRoot() / "Models" / "kokoro" / "g2p_vocab.json", dir / "g2p_vocab.json");
    constexpr auto F32 = MultiArrayDataType::Float32;
    constexpr auto I32 = MultiArrayDataType::Int32;
    encoder = std::make_unique<parlune::testing::ScriptedModel>(
        dir / "G2PEncoder.mlmodelc",
        parlune::testing::ScriptedModelSpec{.inputs = {{"input_ids", I32, "1x1..4096"}},
                                            .outputs = {{"encoder_hidden_states", F32, "1x1..4096x1"}}},
        [](const platform::ScriptedCall& call) {
          const auto& ids = call.inputs.at("input_ids");
          MultiArray hidden({1, ids.count(), 1}, F32);
          for (int64_t i = 0; i < ids.count(); ++i) hidden.data<float>()[i] = static_cast<float>(ids.data<int32_t>()[i]);
          return parlune::testing::ScriptedModel::Outputs{{"encoder_hidden_states", hidden}};
        });
    decoder = std::make_unique<parlune::testing::ScriptedModel>(
        dir / "G2PDecoder.mlmodelc",
        parlune::testing::ScriptedModelSpec{.inputs = {{"decoder_input_ids", I32, "1x1..64"},
                                                       {"encoder_hidden_states", F32, "1x1..4096x1"},
                                                       {"position_ids", I32, "1x1..64"},
                                                       {"causal_mask", F32, "1x1..64x1..64"}},
                                            .outputs = {{"logits", F32, "1x1..64x36"}}},
        [](const platform::ScriptedCall& call) {
          const int64_t k = call.inputs.at("decoder_input_ids").shape()[1];
          const auto& hidden = call.inputs.at("encoder_hidden_states");
          const auto id = static_cast<int64_t>(hidden.data<float>()[std::min(k, hidden.shape()[1] - 1)]);
          MultiArray logits({1, k, V}, F32);
          logits.data<float>()[(k - 1) * V + id] = 10.0f;
          return parlune::testing::ScriptedModel::Outputs{{"logits", logits}};
        });
  }
};

// Runs every function once per round, in an order that flips each round, and adds up each one's time.
template <size_t N>
std::array<double, N> pairedSeconds(benchmark::State& state, const std::array<std::function<void()>, N>& fs) {
  using Clock = std::chrono::steady_clock;
  std::array<double, N> total{};
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    for (size_t j = 0; j < N; ++j) {
      const size_t i = flip ? j : N - 1 - j;
      const auto t0 = Clock::now();
      fs[i]();
      total[i] += std::chrono::duration<double>(Clock::now() - t0).count();
    }
  }
  return total;
}

void PerWord(benchmark::State& state) {
  sonalith::Environment::ScopedOverride env(std::map<std::string, std::string, std::less<>>{});
  platform::ModelConfiguration cpu;
  cpu.computeUnits = platform::ComputeUnits::cpuOnly;
  const auto dir = benchRoot() / "Models" / "kokoro";
  const auto onnxEncoder = platform::Model::load(dir / "G2PEncoder.mlmodelc", cpu);
  const auto onnxDecoder = platform::Model::load(dir / "G2PDecoder.mlmodelc", cpu);
  ScriptedPair scripted;
  const auto scriptedEncoder = scripted.encoder->load(cpu);
  const auto scriptedDecoder = scripted.decoder->load(cpu);
  sonalith::G2PModel onnx(benchRoot());
  sonalith::G2PModel bare(scripted.root.path());

  std::vector<WordCalls> onnxCalls, scriptedCalls;
  for (const auto& w : kWords) {
    onnxCalls.push_back(callsFor(w, *onnxEncoder));
    scriptedCalls.push_back(callsFor(w, *scriptedEncoder));
    const auto a = onnx.phonemize(w), b = bare.phonemize(w);
    if (!a || a->size() != w.size() || a != b) state.SkipWithError("a pair spelled a word wrongly");
  }
  const auto phonemizeAll = [&](sonalith::G2PModel& model) {
    return [&] {
      for (const auto& w : kWords) benchmark::DoNotOptimize(model.phonemize(w));
    };
  };
  const auto replay = [&](const std::vector<WordCalls>& calls, const platform::Model& encoder,
                          const platform::Model& decoder) {
    return [&] {
      for (const auto& c : calls) {
        benchmark::DoNotOptimize(encoder.prediction(c.encoderInput));
        for (const auto& input : c.decoderInputs) benchmark::DoNotOptimize(decoder.prediction(input));
      }
    };
  };
  // The ONNX pair's own difference would be a small difference of large, noisy times: our work
  // is taken from the scripted pair instead.
  const auto t = pairedSeconds<4>(state, {phonemizeAll(onnx), replay(onnxCalls, *onnxEncoder, *onnxDecoder),
                                          phonemizeAll(bare), replay(scriptedCalls, *scriptedEncoder, *scriptedDecoder)});
  const double words = static_cast<double>(kWords.size() * state.iterations());
  const double own = t[2] - t[3];
  state.counters["words_per_s"] = words / t[0];
  state.counters["calls_us_per_word"] = t[1] / words * 1e6;
  state.counters["own_us_per_word"] = own / words * 1e6;
  state.counters["own_over_calls"] = own / t[1];
}
BENCHMARK(PerWord)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// Speech runs at about 15 phoneme characters a second; that is the real time of a phoneme text.
constexpr double kPhonemesPerSecond = 15.0;

std::string phonemeText(size_t words) {
  const std::vector<std::string> pieces{"ðə", "kwˈɪk", "bɹˈaʊn", "fˈɑks,", "dʒˈʌmps", "ˌoʊvɚ", "ðə", "lˈeɪzi",
                                        "dˈɑɡ.", "ʃiː", "sˈɛlz", "sˈiː", "ʃˈɛlz—", "baɪ", "ðə", "ʃˈɔːɹ!"};
  std::mt19937 rng(5);
  std::string text;
  for (size_t i = 0; i < words; ++i) text += pieces[rng() % pieces.size()] + " ";
  return text;
}

void Chunker(benchmark::State& state) {
  const std::string text = phonemeText(2000);
  size_t chunks = 0;
  for (auto _ : state) chunks = sonalith::PhonemeChunker::chunk(text, 240).size();
  const double speechSeconds = static_cast<double>(sonalith::graphemeCount(text)) / kPhonemesPerSecond;
  state.counters["chunks"] = static_cast<double>(chunks);
  state.counters["x_realtime"] =
      benchmark::Counter(speechSeconds, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(Chunker)->Unit(benchmark::kMicrosecond);

void FilterChain(benchmark::State& state) {
  constexpr float rate = 24000;
  std::vector<float> samples(static_cast<size_t>(rate) * 60);
  std::mt19937 rng(9);
  std::normal_distribution<float> noise(0.0f, 0.2f);
  for (auto& s : samples) s = noise(rng);
  for (auto _ : state) {
    sonalith::AudioPostProcessor::applyTtsPostProcessing(samples, rate, -6.0f, true);
    benchmark::ClobberMemory();
  }
  state.counters["x_realtime"] = benchmark::Counter(60.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(FilterChain)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
