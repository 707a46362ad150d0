// The offline diarizer's first half over a 10-minute recording of speaker-timeline voices, on the
// generated networks that spend a real network's arithmetic per call. Each stage times its own
// model calls (warm-ups included) beside its whole run; the difference is the stage's own work
// (overlap fill, log-softmax decode, weights, resampling, input copies, batching, PLDA widening).
// Counters, per window: OwnMs and ModelMs of both stages together, and OwnPercent = own work as a
// percentage of the model calls (target: at most 5).
#include <benchmark/benchmark.h>

#include "Sonalith/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"
#include "Sonalith/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.hpp"
#include "tests/support/SpeakerTimeline.hpp"
#include "tests/support/TempDir.hpp"

namespace {

using namespace sonalith;

std::shared_ptr<platform::Model> benchModel(const std::string& name) {
  platform::ModelConfiguration configuration;
  configuration.computeUnits = platform::ComputeUnits::cpuOnly;
  return platform::Model::load(
      parlune::testing::testDataDir() / "offline-diarizer" / "bench" / "speaker-diarization" / (name + ".mlmodelc"),
      configuration);
}

void TenMinutes(benchmark::State& state) {
  parlune::testing::SpeakerTimelineOptions options;
  options.speakers = 6;
  options.seconds = 600;
  options.maxVoicesPer10Seconds = 3;
  const auto audio = parlune::testing::SpeakerTimeline::random(46, options).audio();
  const ArrayAudioSampleSource source(audio);
  const auto config = OfflineDiarizerConfig::defaultConfig();
  const auto segmentationModel = benchModel("Segmentation");
  const OfflineEmbeddingExtractor extractor(benchModel("FBank"), benchModel("Embedding"),
                                            PLDATransform(benchModel("PldaRho"), {}), config);
  OfflineStageTimings segmentation, extraction;
  int64_t embeddings = 0;
  for (auto _ : state) {
    const auto output = OfflineSegmentationProcessor().process(source, *segmentationModel, config, {}, {}, &segmentation);
    Channel<SegmentationChunk> stream;
    for (int64_t c = 0; c < output.numChunks; ++c) {
      const auto i = static_cast<std::size_t>(c);
      stream.send({c, output.chunkOffsets[i], output.frameDuration, output.logProbs[i], output.speakerWeights[i]});
    }
    stream.close();
    embeddings += static_cast<int64_t>(extractor.extractEmbeddings(source, stream, {}, &extraction).size());
  }
  const double windows = static_cast<double>(segmentation.windows);
  const double own = (segmentation.totalSeconds - segmentation.modelSeconds) + (extraction.totalSeconds - extraction.modelSeconds);
  const double model = segmentation.modelSeconds + extraction.modelSeconds;
  state.counters["OwnMs"] = own * 1000 / windows;
  state.counters["ModelMs"] = model * 1000 / windows;
  state.counters["SegOwnMs"] = (segmentation.totalSeconds - segmentation.modelSeconds) * 1000 / windows;
  state.counters["EmbOwnMs"] = (extraction.totalSeconds - extraction.modelSeconds) * 1000 / windows;
  state.counters["OwnPercent"] = 100 * own / model;
  state.counters["EmbeddingsPerWindow"] = static_cast<double>(embeddings) / windows;
}
BENCHMARK(TenMinutes)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
