// The Cohere pipeline's own work per decoder step (step inputs, masks, cache hand-over, logits
// widening, both score rules, argmax) against the decoder call, in the same run. The call is the
// generated bench decoder (tools/make_cohere_models.py), which spends a real decoder step's
// arithmetic (~134M multiply-adds) besides its tone-language logic. "own_share" is own work /
// decoder call (the goal is at most 0.05). The mel front end per 35 s window is reported against
// the generated encoder's call ("mel_per_encoder"); that encoder is far lighter than a real one.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Sonalith/ASR/Cohere/CoherePipeline.hpp"
#include "Sonalith/ASR/Shared/LogitsArgmax.hpp"
#include "tests/support/CohereToneLanguage.hpp"
#include "tests/support/TempDir.hpp"

using namespace sonalith;
using platform::MultiArray;
using platform::MultiArrayDataType;

namespace {

using Clock = std::chrono::steady_clock;
// Turns a clock duration into seconds as a double.
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::filesystem::path root() { return parlune::testing::testDataDir() / "cohere"; }

// Sets only the first element, which covers the one-element shapes it is given here.
MultiArray int32Array(std::vector<int64_t> shape, int64_t value) {
  MultiArray a(std::move(shape), MultiArrayDataType::Int32);
  a.data<int32_t>()[0] = int32_t(value);
  return a;
}

// Holds the decoder, the fixed input used for every timed call, one output kept from setup for
// ownWork to use as the step's result, and the cache input names in order (k_cache_0, v_cache_0,
// k_cache_1, …).
struct Step {
  std::shared_ptr<platform::Model> decoder;
  platform::DictionaryFeatureProvider input;
  platform::DictionaryFeatureProvider output;
  std::vector<std::string> cacheNames;
};

// Builds inputs with 438 encoder frames of width 1280 and 8 layers × {k, v} = 16 float16 caches of
// 1×8×108×128.
Step prepare() {
  Step s;
  s.decoder = platform::Model::load(root() / "variants" / "bench" / "cohere_decoder_cache_external_v2.mlmodelc");
  MultiArray hidden({1, 438, 1280}, MultiArrayDataType::Float32);
  s.input.set("input_id", int32Array({1, 1}, 13764));
  s.input.set("position_id", int32Array({1, 1}, 0));
  s.input.set("encoder_hidden_states", hidden);
  s.input.set("cross_attention_mask", CoherePipeline::buildCrossAttentionMask(438, 300, MultiArrayDataType::Float16));
  s.input.set("attention_mask", CoherePipeline::buildSelfAttentionMask(0, true, MultiArrayDataType::Float16));
  for (int layer = 0; layer < 8; ++layer) {
    for (const char* kind : {"k", "v"}) {
      const auto name = std::string(kind) + "_cache_" + std::to_string(layer);
      s.cacheNames.push_back(name);
      s.input.set(name, MultiArray({1, 8, 108, 128}, MultiArrayDataType::Float16));
    }
  }
  // One call during setup. It gives ownWork logits and cache outputs, so the timed own work makes
  // no model call of its own.
  s.output = s.decoder->prediction(s.input);
  return s;
}

// One step of the pipeline's own work around a decoder call whose result is `output`.
int64_t ownWork(const Step& s, int64_t step, std::vector<int64_t>& history, std::vector<MultiArray>& caches) {
  // Builds a fresh input for the next step, as the pipeline would do, instead of reusing the
  // step's input.
  platform::DictionaryFeatureProvider input;
  input.set("input_id", int32Array({1, 1}, 1000));
  input.set("position_id", int32Array({1, 1}, step));
  input.set("encoder_hidden_states", *s.input.multiArray("encoder_hidden_states"));
  input.set("cross_attention_mask", *s.input.multiArray("cross_attention_mask"));
  input.set("attention_mask", CoherePipeline::buildSelfAttentionMask(step, true, MultiArrayDataType::Float16));
  // Uses the caches handed over by the previous iteration. On the first iteration these are the 16
  // default arrays from BM_DecoderStep.
  for (std::size_t i = 0; i < caches.size(); ++i) input.set(s.cacheNames[i], caches[i]);
  // Widens the logits into a float32 copy. The repetition penalty and the n-gram rule below change
  // that copy, not the model's output.
  auto scores = CoherePipeline::copyLogitsFloat32(*s.output.multiArray("logits"));
  CoherePipeline::applyRepetitionPenalty(scores, history, 1.1f);
  CoherePipeline::applyNoRepeatNgram(scores, history, 3);
  // Picks the first maximum, so a tie goes to the lowest index.
  const int64_t best = LogitsArgmax::firstMaximum(scores);
  // The cache hand-over: each *_out output becomes the cache input for the next step.
  for (std::size_t i = 0; i < caches.size(); ++i) caches[i] = *s.output.multiArray(s.cacheNames[i] + "_out");
  // Keeps the built input from being discarded as unused, so building it stays in the timed own
  // work.
  benchmark::DoNotOptimize(input);
  return best;
}

// Each iteration times one decoder call on the fixed input, then one step of own work at position
// 50. own_share is the ratio of the two totals.
void BM_DecoderStep(benchmark::State& state) {
  const Step s = prepare();
  std::vector<MultiArray> caches(16);
  std::mt19937 random(3);
  std::vector<int64_t> history;
  // Sixty ids below 16384 from seed 3, so the penalty and n-gram rules have a fixed history to
  // scan.
  for (int i = 0; i < 60; ++i) history.push_back(int64_t(random() % 16384));
  double own = 0, call = 0;
  int64_t steps = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(s.decoder->prediction(s.input));
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(ownWork(s, 50, history, caches));
    const auto t2 = Clock::now();
    call += seconds(t1 - t0);
    own += seconds(t2 - t1);
    ++steps;
  }
  state.counters["decoder_call_ms"] = call / double(steps) * 1e3;
  state.counters["own_us"] = own / double(steps) * 1e6;
  state.counters["own_share"] = own / call;
}
BENCHMARK(BM_DecoderStep)->Unit(benchmark::kMillisecond);

// Times the mel computation with padding (t0 to t1) against the encoder call (t2 to t3). Packing
// the features between t1 and t2 is counted in neither.
void BM_MelPerWindow(benchmark::State& state) {
  const parlune::testing::CohereToneLanguage tones(root() / "words.json");
  const CohereMelSpectrogram mel(tones.melConfig());
  const auto recording = tones.sentence("en", 69, 1);
  auto encoder = platform::Model::load(root() / "cohere-transcribe" / "q8" / "cohere_encoder.mlmodelc");
  double melSeconds = 0, encoderSeconds = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto out = mel.compute(recording.samples);
    // Pads or cuts to 3500 frames, which matches the 1×128×3500 input below.
    auto padded = CohereMelSpectrogram::padOrTruncate(std::move(out.mel), out.validFrames, 3500);
    const auto t1 = Clock::now();
    MultiArray features({1, 128, 3500}, MultiArrayDataType::Float32);
    float* f = features.data<float>();
    // Lays out the rows one after another. std::copy returns the end of what it wrote, so f moves
    // on to the next row.
    for (const auto& row : padded.mel) f = std::copy(row.begin(), row.end(), f);
    platform::DictionaryFeatureProvider input;
    input.set("input_features", features);
    input.set("feature_length", int32Array({1}, padded.featureLength));
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(encoder->prediction(input));
    const auto t3 = Clock::now();
    melSeconds += seconds(t1 - t0);
    encoderSeconds += seconds(t3 - t2);
    ++runs;
  }
  state.counters["mel_ms"] = melSeconds / double(runs) * 1e3;
  state.counters["encoder_ms"] = encoderSeconds / double(runs) * 1e3;
  state.counters["mel_per_encoder"] = melSeconds / encoderSeconds;
}
BENCHMARK(BM_MelPerWindow)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
