// The keyword spotter over 60 s of audio with 100 vocabulary terms. The reference is the CTC
// model calls of the same run on the generated models (five 15 s windows); the spotter's own
// work (input arrays, rows, log-softmax, the overlap merge and the dynamic programming of
// every term) is measured over models that hand back those same outputs at once. Each result
// carries "audio_percent": its time as a percentage of the audio's duration.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <numeric>
#include <random>

#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"
#include "tests/support/ScriptedModels.hpp"
#include "tests/support/TempDir.hpp"

namespace {

using namespace sonalith;
using platform::DictionaryFeatureProvider;
using platform::MultiArray;
constexpr auto F32 = platform::MultiArrayDataType::Float32;
constexpr auto F16 = platform::MultiArrayDataType::Float16;
constexpr auto I32 = platform::MultiArrayDataType::Int32;
constexpr double kSeconds = 60.0;
constexpr int64_t kFrame = 1280;
constexpr int64_t kBlank = 1024;

// Generates the audio, the 100 terms and the encoder outputs of the generated models once;
// BM_SpotterOwnWork uses replaying models that answer from those outputs, and the other two
// benchmarks use the generated models themselves.
struct Fixture {
  Fixture() {
    std::mt19937 rng(11);
    auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
    // The ids run from 100 to 999 and are shuffled; term t takes slots 4t to 4t+3, and with 100
    // terms that is at most slot 399, so no id is shared between terms.
    std::vector<int64_t> ids(900);
    std::iota(ids.begin(), ids.end(), 100);
    std::shuffle(ids.begin(), ids.end(), rng);
    const auto samples = static_cast<int64_t>(kSeconds * 16000);
    audio.resize(static_cast<size_t>(samples));
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = 0.1f * static_cast<float>(std::sin(0.0785 * static_cast<double>(i)));
    // 100 terms of one to four tokens, each said once, a frame or two apart.
    int64_t frame = 3;
    for (int term = 0; term < 100; ++term) {
      std::vector<int64_t> tokens;
      const int64_t n = pick(1, 4);
      for (int64_t k = 0; k < n; ++k) {
        const int64_t id = ids[static_cast<size_t>(term * 4 + k) % ids.size()];
        tokens.push_back(id);
        // One sample per token, at frame * kFrame, carries a value that grows with the id: for
        // example, id 512 gives 0.5 + 512/2048 = 0.75. The rest of the audio is the low sine.
        audio[static_cast<size_t>(frame * kFrame)] = 0.5f + static_cast<float>(id) / 2048.0f;
        frame += 2;
      }
      frame += pick(0, 1);
      vocabulary.terms.emplace_back("term" + std::to_string(term), std::nullopt, std::nullopt, std::nullopt, tokens);
    }
    // Loaded directly from the test data; these generated models give the reference outputs and
    // drive BM_SpotterWithModels.
    models = CtcModels::loadDirect(parlune::testing::testDataDir() / "ctc" / "parakeet-ctc-110m-coreml",
                                   CtcModelVariant::ctc110m);
    // Each window's outputs are recorded in the order chunkRanges gives, which is the order the
    // replaying encoder hands them back.
    for (auto [start, end] : CtcChunking::chunkRanges(samples)) windows.emplace_back(start, end);
    for (const auto& window : windows) encoderOutputs.push_back(callModels(window));

    // Models that answer at once with what the generated ones answered.
    auto replay = std::make_shared<std::atomic<size_t>>(0);
    const auto recorded = encoderOutputs;
    quickMel = std::make_unique<parlune::testing::ScriptedModel>(
        dir / "MelSpectrogram.mlmodelc",
        parlune::testing::ScriptedModelSpec{.inputs = {{"audio", F32, "1x240000"}, {"audio_length", I32, "1"}},
                                            .outputs = {{"melspectrogram_features", F32, "1x1x1500"},
                                                        {"mel_length", I32, "1"}}},
        [](const platform::ScriptedCall& call) {
          MultiArray length({1}, I32);
          // Only the length follows the input: 240000 samples give 240000 / 160 + 1 = 1501. The
          // features array is returned without being filled from the audio.
          length.setValue(0, call.inputs.at("audio_length").value(0) / 160 + 1);
          return parlune::testing::ScriptedModel::Outputs{{"melspectrogram_features", MultiArray({1, 1, 1500}, F32)},
                                                          {"mel_length", length}};
        });
    quickEncoder = std::make_unique<parlune::testing::ScriptedModel>(
        dir / "AudioEncoder.mlmodelc",
        parlune::testing::ScriptedModelSpec{.inputs = {{"melspectrogram_features", F32, "1x1x1500"},
                                                       {"mel_length", I32, "1"},
                                                       {"input_1", F16, "1x1x1x1"}},
                                            .outputs = {{"ctc_head_raw_output", F32, "1x188x1025"}}},
        [replay, recorded](const platform::ScriptedCall&) {
          return parlune::testing::ScriptedModel::Outputs{
              {"ctc_head_raw_output", recorded[replay->fetch_add(1) % recorded.size()]}};
        });
    // The pair is copied whole and then only the mel and encoder models are swapped, so every
    // other member of the generated set is kept.
    quickModels = models;
    quickModels.melSpectrogram = quickMel->load();
    quickModels.encoder = quickEncoder->load();
  }

  // One window through the generated models, as the spotter calls them.
  MultiArray callModels(std::pair<int64_t, int64_t> window) const {
    MultiArray samples({1, 240000}, F32);
    // Only the window's samples are copied to the front of the 240000-sample input; audio_length
    // tells the model how many of them count.
    std::copy(audio.begin() + window.first, audio.begin() + window.second, samples.data<float>());
    MultiArray length({1}, I32);
    length.setValue(0, static_cast<double>(window.second - window.first));
    const auto mel = models.melSpectrogram->prediction(
        DictionaryFeatureProvider({{"audio", samples}, {"audio_length", length}}));
    MultiArray one({1, 1, 1, 1}, F16);
    // This input is set to 1 on every call.
    one.setValue(0, 1);
    const auto encoded = models.encoder->prediction(DictionaryFeatureProvider(
        {{"melspectrogram_features", *mel.multiArray("melspectrogram_features")},
         {"mel_length", *mel.multiArray("mel_length")},
         {"input_1", one}}));
    return *encoded.multiArray("ctc_head_raw_output");
  }

  parlune::testing::TempDir dir{"vocabulary-benchmark"};
  std::vector<float> audio;
  CustomVocabularyContext vocabulary;
  CtcModels models, quickModels;
  std::vector<std::pair<int64_t, int64_t>> windows;
  std::vector<MultiArray> encoderOutputs;
  std::unique_ptr<parlune::testing::ScriptedModel> quickMel, quickEncoder;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Runs `body` once per iteration and reports its mean time as a percentage of the audio.
template <typename Body>
void measure(benchmark::State& state, Body&& body) {
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    body();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  // Mean time per iteration as a percentage of the 60 s: a mean of 0.6 s reports 1.0.
  state.counters["audio_percent"] = seconds / static_cast<double>(state.iterations()) / kSeconds * 100.0;
}

void spot(benchmark::State& state, const CtcModels& models) {
  Fixture& f = fixture();
  const CtcKeywordSpotter spotter(models, kBlank);
  measure(state, [&] {
    auto result = spotter.spotKeywordsWithLogProbs(f.audio, f.vocabulary);
    // Each term is spoken once, so any count of detections other than the number of terms means a
    // miss or a duplicate, and the result is marked as an error instead of being reported.
    if (result.detections.size() != f.vocabulary.terms.size()) state.SkipWithError("a term was not spotted once");
    benchmark::DoNotOptimize(result);
  });
}

// Times only the mel and encoder calls over every window: the model cost that BM_SpotterWithModels
// also pays.
void BM_CtcModelCalls(benchmark::State& state) {
  Fixture& f = fixture();
  measure(state, [&] {
    for (const auto& window : f.windows) benchmark::DoNotOptimize(f.callModels(window));
  });
}
BENCHMARK(BM_CtcModelCalls)->Unit(benchmark::kMillisecond)->UseRealTime();

// With answers that come back at once, this time is the spotter's own work.
void BM_SpotterOwnWork(benchmark::State& state) { spot(state, fixture().quickModels); }
BENCHMARK(BM_SpotterOwnWork)->Unit(benchmark::kMillisecond)->UseRealTime();

// The spotter together with the real model calls; this minus BM_CtcModelCalls is close to
// BM_SpotterOwnWork.
void BM_SpotterWithModels(benchmark::State& state) { spot(state, fixture().models); }
BENCHMARK(BM_SpotterWithModels)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
