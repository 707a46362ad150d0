// The streaming detector's own cost per 4096-sample chunk: a scripted model that answers
// with ready-made outputs leaves only the detector's shaping, copying and bookkeeping. The
// bare prediction of the same model and the generated ONNX model are the references.
#include <benchmark/benchmark.h>

#include <vector>

#include "Sonalith/VAD/VadManager.hpp"
#include "tests/support/ScriptedModels.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/VadTestModels.hpp"

using namespace sonalith;
using parlune::testing::ScriptedModel;
using platform::MultiArray;
using platform::MultiArrayDataType;

namespace {

constexpr auto F32 = MultiArrayDataType::Float32;

// The scripted model declares the detector's input and output shapes and answers every call with
// the same three arrays captured once, so a call does no arithmetic.
struct Fixture {
  parlune::testing::TempDir dir{"vad-bench"};
  ScriptedModel model{
      dir / "silero-vad-unified-256ms-v6.2.1.mlmodelc",
      {.inputs = {{"audio_input", F32, "1x4160"}, {"hidden_state", F32, "1x128"}, {"cell_state", F32, "1x128"}},
       .outputs = {{"vad_output", F32, "1x1"}, {"new_hidden_state", F32, "1x128"}, {"new_cell_state", F32, "1x128"}}},
      [probability = MultiArray({1, 1}, F32), hidden = MultiArray({1, 128}, F32),
       cell = MultiArray({1, 128}, F32)](const platform::ScriptedCall&) {
        return ScriptedModel::Outputs{{"vad_output", probability}, {"new_hidden_state", hidden}, {"new_cell_state", cell}};
      }};
};

std::vector<float> chunk() {
  std::vector<float> samples(4096);
  // The ramp repeats every 200 samples, running from 0 up to 199/400 = 0.4975.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 200) / 400.0f;
  return samples;
}

void BM_ScriptedPredictionOnly(benchmark::State& state) {
  Fixture f;
  auto model = f.model.load();
  platform::DictionaryFeatureProvider input;
  input.set("audio_input", MultiArray({1, 4160}, F32));
  input.set("hidden_state", MultiArray({1, 128}, F32));
  input.set("cell_state", MultiArray({1, 128}, F32));
  // Inputs are built once, so this measures only the bare call, the reference for the detector's
  // overhead.
  for (auto _ : state) benchmark::DoNotOptimize(model->prediction(input));
}
BENCHMARK(BM_ScriptedPredictionOnly);

void BM_StreamingChunkScripted(benchmark::State& state) {
  Fixture f;
  VadManager manager(VadConfig::defaultConfig(), f.model.load());
  const auto samples = chunk();
  auto stream = VadStreamState::initial();
  for (auto _ : state) {
    auto result = manager.processStreamingChunk(samples, stream, VadSegmentationConfig::defaultConfig());
    // The returned state carries into the next call, as a real stream would, so each iteration
    // continues the same stream.
    stream = std::move(result.state);
    benchmark::DoNotOptimize(result.probability);
  }
  // Counts one 4096-sample chunk per iteration as an item.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StreamingChunkScripted);

void BM_StreamingChunkOnnx(benchmark::State& state) {
  platform::ModelConfiguration configuration;
  // The generated model runs on the CPU only.
  configuration.computeUnits = platform::ComputeUnits::cpuOnly;
  auto model = platform::Model::load(
      parlune::testing::vadTestDataDir() / "silero-vad" / "silero-vad-unified-256ms-v6.2.1.mlmodelc", configuration);
  VadManager manager(VadConfig::defaultConfig(), model);
  const auto samples = chunk();
  auto stream = VadStreamState::initial();
  for (auto _ : state) {
    auto result = manager.processStreamingChunk(samples, stream, VadSegmentationConfig::defaultConfig());
    stream = std::move(result.state);
    benchmark::DoNotOptimize(result.probability);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StreamingChunkOnnx);

}  // namespace

BENCHMARK_MAIN();
