// The chunked pipeline's own work per 10 s chunk against its model calls, in the same run, by the
// TDT decoder benchmark's method:
//   Chunk/PipelineScripted  one 10 s chunk of three voices through performCompleteDiarization
//                           over scripted networks that replay the generated networks' answers
//                           for that chunk, with 50 known speakers in the database;
//   Chunk/CallsScripted     the same scripted predictions alone;
//   Chunk/CallsOnnx         the same predictions through ONNX Runtime on the generated networks
//                           that spend a real network's arithmetic per call.
// The pipeline's own work (buffer clear and copy, score copy and powerset conversion, masks,
// waveform repeat, embedding copy, the database scan, segment emission) is PipelineScripted −
// CallsScripted; the target is at most 5 % of CallsOnnx. TenMinutes reports the real-time factor
// over a 10-minute recording. One iteration is one chunk.
#include <benchmark/benchmark.h>

#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "Sonalith/Diarizer/Chunked/DiarizerManager.hpp"
#include "Sonalith/Shared/ANEMemoryUtils.hpp"
#include "tests/support/ScriptedModels.hpp"
#include "tests/support/SpeakerTimeline.hpp"
#include "tests/support/TempDir.hpp"

namespace {

using namespace sonalith;
using parlune::testing::ScriptedModel;
using parlune::testing::SpeakerTimeline;
using F32 = platform::MultiArrayDataType;

const DiarizerModels& onnxModels() {
  static const DiarizerModels models = [] {
    const auto folder = parlune::testing::testDataDir() / "diarizer" / "bench" / "speaker-diarization";
    platform::ModelConfiguration configuration;
    configuration.computeUnits = platform::ComputeUnits::cpuOnly;
    return DiarizerModels::load(folder / "pyannote_segmentation.mlmodelc", folder / "wespeaker_v2.mlmodelc",
                                configuration);
  }();
  return models;
}

std::vector<Speaker> fiftyKnownSpeakers() {
  std::mt19937 rng(5);
  std::normal_distribution<float> normal;
  std::vector<Speaker> speakers;
  for (int i = 0; i < 50; ++i) {
    std::vector<float> e(256);
    for (auto& v : e) v = normal(rng);
    speakers.emplace_back(Speaker::Init{.id = std::to_string(100 + i), .currentEmbedding = e});
  }
  return speakers;
}

const std::vector<float>& chunkAudio() {
  static const auto audio = SpeakerTimeline({{0, 0.2, 3.5}, {1, 3.8, 6.5}, {2, 6.8, 9.8}}, 10).audio();
  return audio;
}

// Scripted stand-ins that first pass one chunk's calls on to the ONNX networks and record the
// answers and inputs, then replay the answers in call order.
struct Replay {
  struct Recorded {
    std::vector<std::map<std::string, platform::MultiArray>> inputs, outputs;
    std::size_t next = 0;
  };
  static ScriptedModel::Outputs answer(Recorded& r, const platform::Model& onnx, const platform::ScriptedCall& call,
                                       bool recording) {
    if (recording) {
      const auto out = onnx.prediction(platform::DictionaryFeatureProvider(
          std::map<std::string, platform::FeatureValue>(call.inputs.begin(), call.inputs.end())));
      ScriptedModel::Outputs outputs;
      for (const auto& [name, value] : out.dictionary()) outputs[name] = value.multiArrayValue()->contiguousCopy();
      r.inputs.push_back(call.inputs);
      r.outputs.push_back(outputs);
      return outputs;
    }
    return r.outputs[r.next++ % r.outputs.size()];
  }

  parlune::testing::TempDir dir{"chunked-bench"};
  bool recording = true;
  Recorded segmentation, embedding;
  ScriptedModel segmentationModel{dir / "Segmentation.mlmodelc",
                                  {.inputs = {{"audio", F32::Float32, "1x1x160000"}}, .outputs = {{"segments", F32::Float32, "1x589x7"}}},
                                  [this](const platform::ScriptedCall& call) {
                                    return answer(segmentation, *onnxModels().segmentationModel, call, recording);
                                  }};
  ScriptedModel embeddingModel{dir / "Embedding.mlmodelc",
                               {.inputs = {{"waveform", F32::Float32, "3x160000"}, {"mask", F32::Float32, "3x589"}},
                                .outputs = {{"embedding", F32::Float32, "3x256"}}},
                               [this](const platform::ScriptedCall& call) {
                                 return answer(embedding, *onnxModels().embeddingModel, call, recording);
                               }};
  DiarizerModels models{segmentationModel.load(), embeddingModel.load(), 0};

  Replay() {
    DiarizerManager diarizer;
    diarizer.initialize(models);
    diarizer.performCompleteDiarization(chunkAudio());
    recording = false;
  }
};

Replay& replay() {
  static Replay r;
  return r;
}

void BM_PipelineScripted(benchmark::State& state) {
  auto& r = replay();
  DiarizerManager diarizer;
  diarizer.initialize(r.models);
  diarizer.initializeKnownSpeakers(fiftyKnownSpeakers());
  for (auto _ : state) {
    r.segmentation.next = r.embedding.next = 0;
    benchmark::DoNotOptimize(diarizer.performCompleteDiarization(chunkAudio()));
  }
  state.counters["speakers"] = double(diarizer.speakerManager.speakerCount());
  state.counters["embedding_calls"] = double(r.embedding.outputs.size());
}

void calls(benchmark::State& state, const platform::Model& segmentation, const platform::Model& embedding) {
  auto& r = replay();
  const platform::DictionaryFeatureProvider segmentationInput(
      std::map<std::string, platform::FeatureValue>(r.segmentation.inputs[0].begin(), r.segmentation.inputs[0].end()));
  std::vector<platform::DictionaryFeatureProvider> embeddingInputs;
  for (const auto& inputs : r.embedding.inputs) {
    embeddingInputs.emplace_back(std::map<std::string, platform::FeatureValue>(inputs.begin(), inputs.end()));
  }
  for (auto _ : state) {
    r.segmentation.next = r.embedding.next = 0;
    benchmark::DoNotOptimize(segmentation.prediction(segmentationInput));
    for (const auto& input : embeddingInputs) benchmark::DoNotOptimize(embedding.prediction(input));
  }
}

void BM_CallsScripted(benchmark::State& state) {
  calls(state, *replay().models.segmentationModel, *replay().models.embeddingModel);
}

void BM_CallsOnnx(benchmark::State& state) {
  calls(state, *onnxModels().segmentationModel, *onnxModels().embeddingModel);
}

void BM_TenMinutes(benchmark::State& state) {
  parlune::testing::SpeakerTimelineOptions options;
  options.speakers = 4;
  options.seconds = 600;
  options.maxVoicesPer10Seconds = 3;
  const auto audio = SpeakerTimeline::random(11, options).audio();
  DiarizerManager diarizer;
  diarizer.initialize(onnxModels());
  for (auto _ : state) benchmark::DoNotOptimize(diarizer.performCompleteDiarization(audio));
  // Seconds of audio per second of work.
  state.counters["rtf_x"] = benchmark::Counter(600, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_PipelineScripted)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_CallsScripted)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_CallsOnnx)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_TenMinutes)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
