// Paraformer's own work per 30 s recording (waveform and bucket copies, rows, CIF, argmax over
// a real vocabulary's 8404 pieces, text and timestamps) against its four model calls, in the
// same run. The own work is a timed transcription over scripted models that hand back ready-made
// outputs, less those models' bare predictions; the calls are scripted models spending dense
// arithmetic of the networks' sizes, one layer of each (a 560 × 512 projection and a 512 × 2048
// × 512 feed-forward per encoder frame, a 512 weight per CIF frame, a 512 × 512 layer and the
// 512 × 8404 head per decoder position; the front end is left out). Real networks stack dozens
// of such layers, so "own_share" (own work / model calls; the goal is at most 0.05) is an
// upper bound.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "Sonalith/ASR/Paraformer/ParaformerManager.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/ScriptedModels.hpp"
#include "tests/support/TempDir.hpp"

using namespace sonalith;
using parlune::testing::ScriptedModel;
using parlune::testing::ScriptedModelSpec;
using platform::MultiArray;
using platform::MultiArrayDataType;

namespace {

constexpr auto F32 = MultiArrayDataType::Float32;
constexpr auto I32 = MultiArrayDataType::Int32;
// 30 s at 16 kHz, which is 480,000 samples.
constexpr int64_t kSamples = 30 * 16000;
constexpr int64_t kFrames = kSamples / 960;  // 500 feature frames of 60 ms
constexpr int64_t kBucket = 512, kDim = 560, kEnc = 512, kFfn = 2048, kTokens = 128, kVocab = 8404;
// 120 tokens × 4 frames = 480 alpha frames, which fits inside the 512-frame bucket.
constexpr int64_t kSpoken = 120;  // tokens of the recording: four frames each

using Clock = std::chrono::steady_clock;
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Each call reseeds with 5, so equal sizes give equal weights. Values lie in [-0.05, 0.05).
std::vector<float> weights(size_t n) {
  std::mt19937 random(5);
  std::uniform_real_distribution<float> u(-0.05f, 0.05f);
  std::vector<float> w(n);
  for (auto& v : w) v = u(random);
  return w;
}

// out[r] = sum_c w[r * cols + c] * in[c]
void matvec(const float* __restrict w, const float* __restrict in, float* __restrict out, int64_t rows, int64_t cols) {
  // w is row-major, rows × cols. The restrict qualifiers require that w, in and out do not
  // overlap.
  for (int64_t r = 0; r < rows; ++r) {
    float s = 0;
    for (int64_t c = 0; c < cols; ++c) s += w[r * cols + c] * in[c];
    out[r] = s;
  }
}

// For a width of 560, gives "1x128x560|1x256x560|1x512x560|1x1024x560|1x1800x560".
std::string buckets(int64_t width) {
  std::string s;
  for (const int64_t b : {128, 256, 512, 1024, 1800}) s += (s.empty() ? "" : "|") + ("1x" + std::to_string(b) + "x" + std::to_string(width));
  return s;
}

const ScriptedModelSpec preprocessorSpec{.inputs = {{"waveform", F32, "1x1.."}}, .outputs = {{"features", F32, "1x1..x560"}}};
const ScriptedModelSpec encoderSpec{.inputs = {{"speech", F32, buckets(kDim)}, {"speech_lengths", I32, "1"}},
                                    .outputs = {{"enc_out", F32, buckets(kEnc)}}};
const ScriptedModelSpec cifSpec{.inputs = {{"enc_out", F32, buckets(kEnc)}}, .outputs = {{"alphas", F32, "1x128|1x256|1x512|1x1024|1x1800"}}};
const ScriptedModelSpec decoderSpec{
    .inputs = {{"enc", F32, "1x512x512"}, {"elen", I32, "1"}, {"ac", F32, "1x128x512"}, {"tn", I32, "1"}},
    .outputs = {{"logits", F32, "1x128x" + std::to_string(kVocab)}}};

void BM_ParaformerThirtySeconds(benchmark::State& state) {
  parlune::testing::TempDir dir("paraformer-bench");
  // Builds a JSON array of 8404 pieces: three specials, then p3 to p8403, where ids divisible by 3
  // end in "@@" (p3@@, p4, p5, p6@@, …).
  std::string vocab = "[\"<blank>\", \"<s>\", \"</s>\"";
  for (int64_t i = 3; i < kVocab; ++i) vocab += ", \"p" + std::to_string(i) + (i % 3 == 0 ? "@@" : "") + "\"";
  parlune::testing::writeFile(dir / "vocab.json", vocab + "]");

  // Ready-made outputs: 120 tokens of four frames each, weights adding up to 1 per token.
  MultiArray features({1, kFrames, kDim}, F32), encoded({1, kBucket, kEnc}, F32), alphas({1, kBucket}, F32);
  // Each of the first 480 frames gets 0.25, so every four frames add up to 1, giving the 120
  // tokens.
  for (int64_t f = 0; f < kSpoken * 4; ++f) alphas.data<float>()[f] = 0.25f;
  for (int64_t f = 0; f < kBucket * kEnc; ++f) encoded.data<float>()[f] = static_cast<float>(f % 7) * 0.01f;
  MultiArray logits({1, kTokens, kVocab}, F32);
  // Puts one logit of 20 at position t, at index 3 + (t·37) mod 8401, which always falls past the
  // three specials. For example, t = 0 gives 3 and t = 1 gives 40.
  for (int64_t t = 0; t < kTokens; ++t) logits.data<float>()[t * kVocab + 3 + (t * 37) % (kVocab - 3)] = 20.0f;
  // These scripted models ignore their call and return the prepared arrays, so a transcription
  // spends its time on its own work plus bare call overhead.
  ScriptedModel preprocessor(dir / "ParaformerPreprocessor.mlmodelc", preprocessorSpec,
                             [&](const platform::ScriptedCall&) { return ScriptedModel::Outputs{{"features", features}}; });
  ScriptedModel encoder(dir / "ParaformerEncoder_int8.mlmodelc", encoderSpec,
                        [&](const platform::ScriptedCall&) { return ScriptedModel::Outputs{{"enc_out", encoded}}; });
  ScriptedModel cif(dir / "ParaformerCifAlphas.mlmodelc", cifSpec,
                    [&](const platform::ScriptedCall&) { return ScriptedModel::Outputs{{"alphas", alphas}}; });
  ScriptedModel decoder(dir / "ParaformerDecoder_int8.mlmodelc", decoderSpec,
                        [&](const platform::ScriptedCall&) { return ScriptedModel::Outputs{{"logits", logits}}; });
  const auto models = ParaformerModels::load(dir.path(), ParaformerPrecision::int8);
  ParaformerManager manager(models);

  // The networks' arithmetic, for the cost of the calls.
  const auto projection = weights(static_cast<size_t>(kEnc * kDim)), up = weights(static_cast<size_t>(kFfn * kEnc)),
             down = weights(static_cast<size_t>(kEnc * kFfn)), alphaWeights = weights(static_cast<size_t>(kEnc)),
             layer = weights(static_cast<size_t>(kEnc * kEnc)), head = weights(static_cast<size_t>(kVocab * kEnc));
  // For each input frame, projects 560 → 512, then applies 512 → 2048 → 512 in place in the output
  // row. The frame count comes from the speech input's shape.
  ScriptedModel heavyEncoder(dir / "HeavyEncoder.mlmodelc", encoderSpec, [&](const platform::ScriptedCall& call) {
    const MultiArray& speech = call.inputs.at("speech");
    const int64_t frames = speech.shape()[1];
    MultiArray out({1, frames, kEnc}, F32);
    std::vector<float> hidden(static_cast<size_t>(kFfn));
    for (int64_t f = 0; f < frames; ++f) {
      float* row = out.data<float>() + f * kEnc;
      matvec(projection.data(), speech.data<float>() + f * kDim, row, kEnc, kDim);
      matvec(up.data(), row, hidden.data(), kFfn, kEnc);
      matvec(down.data(), hidden.data(), row, kEnc, kFfn);
    }
    return ScriptedModel::Outputs{{"enc_out", out}};
  });
  // Uses the encoder output (frames × 512) as the matrix and one 512 weight vector, which gives
  // one alpha per frame.
  ScriptedModel heavyCif(dir / "HeavyCif.mlmodelc", cifSpec, [&](const platform::ScriptedCall& call) {
    const MultiArray& enc = call.inputs.at("enc_out");
    const int64_t frames = enc.shape()[1];
    MultiArray out({1, frames}, F32);
    matvec(enc.data<float>(), alphaWeights.data(), out.data<float>(), frames, kEnc);
    return ScriptedModel::Outputs{{"alphas", out}};
  });
  // For each of the 128 positions, applies a 512 × 512 layer, then the 8404 × 512 head, writing
  // that position's logits row.
  ScriptedModel heavyDecoder(dir / "HeavyDecoder.mlmodelc", decoderSpec, [&](const platform::ScriptedCall& call) {
    const MultiArray& ac = call.inputs.at("ac");
    MultiArray out({1, kTokens, kVocab}, F32);
    std::vector<float> hidden(static_cast<size_t>(kEnc));
    for (int64_t t = 0; t < kTokens; ++t) {
      matvec(layer.data(), ac.data<float>() + t * kEnc, hidden.data(), kEnc, kEnc);
      matvec(head.data(), hidden.data(), out.data<float>() + t * kVocab, kVocab, kEnc);
    }
    return ScriptedModel::Outputs{{"logits", out}};
  });
  const auto heavyEncoderModel = heavyEncoder.load(), heavyCifModel = heavyCif.load(),
             heavyDecoderModel = heavyDecoder.load();

  // Alternates 0.3 s blocks of 4800 samples. Odd blocks are a square wave of 0 and 0.3 with a
  // 40-sample period; even blocks are a quiet 0.001.
  std::vector<float> audio(static_cast<size_t>(kSamples));
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = (i / 4800) % 2 ? 0.3f * static_cast<float>((i % 40) < 20) : 0.001f;
  // Inputs for the bare and heavy calls, fixed at the 512 bucket.
  platform::DictionaryFeatureProvider preprocessorInput, encoderInput, cifInput, decoderInput;
  preprocessorInput.set("waveform", MultiArray({1, kSamples}, F32));
  encoderInput.set("speech", MultiArray({1, kBucket, kDim}, F32));
  encoderInput.set("speech_lengths", MultiArray({1}, I32));
  cifInput.set("enc_out", encoded);
  decoderInput.set("enc", MultiArray({1, 512, kEnc}, F32));
  decoderInput.set("elen", MultiArray({1}, I32));
  decoderInput.set("ac", MultiArray({1, kTokens, kEnc}, F32));
  decoderInput.set("tn", MultiArray({1}, I32));

  double own = 0, calls = 0;
  size_t segments = 0;
  for (auto _ : state) {
    const auto s0 = Clock::now();
    // The bare predictions of the four scripted models, timed from s0 to t0, so their cost can be
    // taken out of the transcription.
    benchmark::DoNotOptimize(models.preprocessor->prediction(preprocessorInput));
    benchmark::DoNotOptimize(models.encoder->prediction(encoderInput));
    benchmark::DoNotOptimize(models.cifAlphas->prediction(cifInput));
    benchmark::DoNotOptimize(models.decoder->prediction(decoderInput));
    const auto t0 = Clock::now();
    const auto result = manager.transcribeWithTimestamps(audio);
    const auto t1 = Clock::now();
    // Only the encoder, CIF and decoder get heavy counterparts; the front end is not timed.
    benchmark::DoNotOptimize(heavyEncoderModel->prediction(encoderInput));
    benchmark::DoNotOptimize(heavyCifModel->prediction(cifInput));
    benchmark::DoNotOptimize(heavyDecoderModel->prediction(decoderInput));
    const auto t2 = Clock::now();
    segments = result.size();
    // Own work is the transcription minus the bare calls of the same iteration.
    own += seconds(t1 - t0) - seconds(t0 - s0);
    calls += seconds(t2 - t1);
    // The manual time reports the whole transcription, not the own work alone.
    state.SetIterationTime(seconds(t1 - t0));
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["own_ms"] = own / n * 1e3;
  state.counters["calls_ms"] = calls / n * 1e3;
  state.counters["own_share"] = calls > 0 ? own / calls : 0;
  // Keeps the segment count from the last iteration only.
  state.counters["segments"] = static_cast<double>(segments);
}
// Five iterations, each with its own manual time.
BENCHMARK(BM_ParaformerThirtySeconds)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
