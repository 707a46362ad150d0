// The chunked pipeline's own work per 10 s chunk against its model calls, in the same run.
//
//   Chunk/Pipeline   one 10 s chunk of three voices through performCompleteDiarization over the
//                    generated networks that spend a real network's arithmetic per call, with
//                    50 known speakers in the database;
//   Chunk/Calls      the same predictions (one segmentation, one embedding per local speaker)
//                    made alone, with inputs prepared once.
// The pipeline's own work (buffer clear and copy, score copy and powerset conversion, masks,
// waveform repeat, embedding copy, the database scan, segment emission) is Pipeline − Calls,
// reported per chunk and as a share of the calls (target ≤ 5 %). TenMinutes reports the
// real-time factor over a 10-minute recording.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "Sonalith/Diarizer/Chunked/DiarizerManager.hpp"
#include "Sonalith/Shared/ANEMemoryUtils.hpp"
#include "tests/support/SpeakerTimeline.hpp"
#include "tests/support/TempDir.hpp"

namespace {

using namespace sonalith;
using parlune::testing::SpeakerTimeline;

const DiarizerModels& benchModels() {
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


void BM_ChunkPipeline(benchmark::State& state) {
  DiarizerManager diarizer;
  diarizer.initialize(benchModels());
  diarizer.initializeKnownSpeakers(fiftyKnownSpeakers());
  for (auto _ : state) benchmark::DoNotOptimize(diarizer.performCompleteDiarization(chunkAudio()));
  state.counters["speakers"] = double(diarizer.speakerManager.speakerCount());
  state.counters["s_per_chunk"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate |
                                                            benchmark::Counter::kInvert);
}

void BM_ChunkCalls(benchmark::State& state) {
  const auto& models = benchModels();
  ANEMemoryOptimizer optimizer;
  auto audio = optimizer.createAlignedArray({1, 1, 160000}, platform::MultiArrayDataType::Float32);
  std::copy(chunkAudio().begin(), chunkAudio().end(), audio.data<float>());
  auto waveform = optimizer.createAlignedArray({3, 160000}, platform::MultiArrayDataType::Float32);
  std::copy(chunkAudio().begin(), chunkAudio().end(), waveform.data<float>());
  auto mask = optimizer.createAlignedArray({3, 589}, platform::MultiArrayDataType::Float32);
  for (int f = 0; f < 200; ++f) mask.data<float>()[f] = 1;
  const ZeroCopyDiarizerFeatureProvider segmentationInput({{"audio", audio}});
  const ZeroCopyDiarizerFeatureProvider embeddingInput({{"waveform", waveform}, {"mask", mask}});
  for (auto _ : state) {
    benchmark::DoNotOptimize(models.segmentationModel->prediction(segmentationInput));
    for (int speaker = 0; speaker < 3; ++speaker) benchmark::DoNotOptimize(models.embeddingModel->prediction(embeddingInput));
  }
  state.counters["s_per_chunk"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate |
                                                            benchmark::Counter::kInvert);
}

void BM_TenMinutes(benchmark::State& state) {
  parlune::testing::SpeakerTimelineOptions options;
  options.speakers = 4;
  options.seconds = 600;
  options.maxVoicesPer10Seconds = 3;
  const auto audio = SpeakerTimeline::random(11, options).audio();
  DiarizerManager diarizer;
  diarizer.initialize(benchModels());
  for (auto _ : state) benchmark::DoNotOptimize(diarizer.performCompleteDiarization(audio));
  // Seconds of audio per second of work.
  state.counters["rtf_x"] = benchmark::Counter(600, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_ChunkPipeline)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ChunkCalls)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_TenMinutes)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
