// Canary's own decoding work per generated token (input buffers, hidden-state copy, argmax over
// 16384 logits, feature providers) against its decoder and projection calls, in the same run.
// The own work is a window decoded over scripted models that hand back ready-made outputs, less
// those models' bare predictions; the calls are scripted models spending dense arithmetic of a
// decoder's size (one 1024 × 1024 layer per position, a 1024 × 16384 projection). "own_share" is
// own work / model calls per token (the goal is at most 0.05).
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <vector>

#include "Sonalith/ASR/Canary/CanaryManager.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/ScriptedModels.hpp"
#include "tests/support/TempDir.hpp"

using namespace sonalith;
using parlune::testing::ScriptedModel;
using platform::MultiArray;
using platform::MultiArrayDataType;

namespace {

constexpr auto F32 = MultiArrayDataType::Float32;
constexpr auto F16 = MultiArrayDataType::Float16;
constexpr auto I32 = MultiArrayDataType::Int32;
constexpr int64_t kL = 128, kH = 1024, kV = 16384, kTokens = 40;

using Clock = std::chrono::steady_clock;
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::vector<float> weights(size_t n) {
  std::mt19937 random(5);
  std::uniform_real_distribution<float> u(-0.05f, 0.05f);
  std::vector<float> w(n);
  for (auto& v : w) v = u(random);
  return w;
}

// out[r] = sum_c w[r * cols + c] * in[c]
void matvec(const float* __restrict w, const float* __restrict in, float* __restrict out, int64_t rows, int64_t cols) {
  for (int64_t r = 0; r < rows; ++r) {
    float s = 0;
    for (int64_t c = 0; c < cols; ++c) s += w[r * cols + c] * in[c];
    out[r] = s;
  }
}

const parlune::testing::ScriptedModelSpec preprocessorSpec{
    .inputs = {{"audio_signal", F32, "1x240000"}, {"audio_length", I32, "1"}},
    .outputs = {{"processed", F32, "1x128x1501"}, {"processed_length", I32, "1"}}};
const parlune::testing::ScriptedModelSpec encoderSpec{
    .inputs = {{"features", F32, "1x128x1501"}, {"features_length", I32, "1"}},
    .outputs = {{"encoder", F16, "1x1024x188"}, {"encoder_length", I32, "1"}}};
const parlune::testing::ScriptedModelSpec decoderSpec{
    .inputs = {{"input_ids", I32, "1x128"}, {"decoder_mask", F32, "1x128"}, {"encoder_embeddings", F32, "1x188x1024"},
               {"encoder_mask", F32, "1x188"}},
    .outputs = {{"decoder", F16, "1x128x1024"}}};
// The same features with float32 outputs, for the arithmetic stand-ins.
parlune::testing::ScriptedModelSpec withFloatOutputs(parlune::testing::ScriptedModelSpec spec) {
  for (auto& output : spec.outputs) output.type = F32;
  return spec;
}
const parlune::testing::ScriptedModelSpec projectionSpec{.inputs = {{"hidden", F32, "1x1024"}},
                                                         .outputs = {{"logits", F16, "1x16384"}}};

void BM_CanaryDecodingPerToken(benchmark::State& state) {
  parlune::testing::TempDir dir("canary-bench");
  parlune::testing::writeFile(dir / "vocab.json", "{\"3\": \"<|endoftext|>\"}");
  MultiArray processed({1, 128, 1501}, F32), processedLength({1}, I32), encoded({1, kH, 188}, F16), length({1}, I32);
  processedLength.data<int32_t>()[0] = 1501;
  length.data<int32_t>()[0] = 188;
  MultiArray decoded({1, kL, kH}, F16);
  std::vector<MultiArray> logits;  // call i: token 100 + i, the end token after kTokens
  for (int64_t i = 0; i <= kTokens; ++i) {
    logits.emplace_back(std::vector<int64_t>{1, kV}, F16);
    logits.back().setValue(i < kTokens ? 100 + i : 3, 10.0);
  }
  size_t projectionCalls = 0;
  ScriptedModel preprocessor(dir / "Preprocessor.mlmodelc", preprocessorSpec, [&](const platform::ScriptedCall&) {
    return ScriptedModel::Outputs{{"processed", processed}, {"processed_length", processedLength}};
  });
  ScriptedModel encoder(dir / "EncoderInt4.mlmodelc", encoderSpec, [&](const platform::ScriptedCall&) {
    return ScriptedModel::Outputs{{"encoder", encoded}, {"encoder_length", length}};
  });
  ScriptedModel decoder(dir / "DecoderInt4.mlmodelc", decoderSpec,
                        [&](const platform::ScriptedCall&) { return ScriptedModel::Outputs{{"decoder", decoded}}; });
  ScriptedModel projection(dir / "Projection.mlmodelc", projectionSpec, [&](const platform::ScriptedCall&) {
    return ScriptedModel::Outputs{{"logits", logits[std::min(projectionCalls++, logits.size() - 1)]}};
  });
  const auto models = CanaryModels::load(dir.path(), CanaryPrecision::int4);
  CanaryManager manager(models);

  // Models of a decoder's arithmetic, for the cost of the calls.
  const auto layer = weights(static_cast<size_t>(kH * kH)), head = weights(static_cast<size_t>(kV * kH));
  ScriptedModel heavyDecoder(dir / "HeavyDecoder.mlmodelc", withFloatOutputs(decoderSpec), [&](const platform::ScriptedCall& call) {
    const MultiArray& embeddings = call.inputs.at("encoder_embeddings");
    MultiArray out({1, kL, kH}, F32);
    for (int64_t p = 0; p < kL; ++p) {
      matvec(layer.data(), embeddings.data<float>() + (p % 188) * kH, out.data<float>() + p * kH, kH, kH);
    }
    return ScriptedModel::Outputs{{"decoder", out}};
  });
  ScriptedModel heavyProjection(dir / "HeavyProjection.mlmodelc", withFloatOutputs(projectionSpec), [&](const platform::ScriptedCall& call) {
    MultiArray out({1, kV}, F32);
    matvec(head.data(), call.inputs.at("hidden").data<float>(), out.data<float>(), kV, kH);
    return ScriptedModel::Outputs{{"logits", out}};
  });
  const auto heavyDecoderModel = heavyDecoder.load(), heavyProjectionModel = heavyProjection.load();

  platform::DictionaryFeatureProvider preprocessorInput, encoderInput, decoderInput, projectionInput;
  preprocessorInput.set("audio_signal", MultiArray({1, 240000}, F32));
  preprocessorInput.set("audio_length", MultiArray({1}, I32));
  encoderInput.set("features", processed);
  encoderInput.set("features_length", processedLength);
  decoderInput.set("input_ids", MultiArray({1, kL}, I32));
  decoderInput.set("decoder_mask", MultiArray({1, kL}, F32));
  decoderInput.set("encoder_embeddings", MultiArray({1, 188, kH}, F32));
  decoderInput.set("encoder_mask", MultiArray({1, 188}, F32));
  projectionInput.set("hidden", MultiArray({1, kH}, F32));

  const std::vector<float> audio(16000, 0.0f);
  double own = 0, calls = 0;
  for (auto _ : state) {
    projectionCalls = 0;
    const auto s0 = Clock::now();
    benchmark::DoNotOptimize(models.preprocessor->prediction(preprocessorInput));
    benchmark::DoNotOptimize(models.encoder->prediction(encoderInput));
    for (int64_t i = 0; i <= kTokens; ++i) {
      benchmark::DoNotOptimize(models.decoder->prediction(decoderInput));
      benchmark::DoNotOptimize(models.projection->prediction(projectionInput));
    }
    projectionCalls = 0;
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(manager.transcribe(audio));
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(heavyDecoderModel->prediction(decoderInput));
    benchmark::DoNotOptimize(heavyProjectionModel->prediction(projectionInput));
    const auto t2 = Clock::now();
    own += seconds(t1 - t0) - seconds(t0 - s0);
    calls += seconds(t2 - t1);
    state.SetIterationTime(seconds(t1 - t0));
  }
  const auto n = static_cast<double>(state.iterations());
  const double ownPerToken = own / n / (kTokens + 1), callsPerToken = calls / n;
  state.counters["own_us_per_token"] = ownPerToken * 1e6;
  state.counters["calls_ms_per_token"] = callsPerToken * 1e3;
  state.counters["own_share"] = callsPerToken > 0 ? ownPerToken / callsPerToken : 0;
}
BENCHMARK(BM_CanaryDecodingPerToken)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
