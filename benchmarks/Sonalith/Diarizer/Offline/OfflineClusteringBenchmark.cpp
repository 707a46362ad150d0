// The offline diarizer's second half on a one-hour recording of speaker-timeline voices prepared
// once through the generated networks (about 2,700 embeddings). Counters: ClusterMs (the whole
// cluster() call), GramMs (one single-threaded dgemm forming the n × n Gram matrix of the same
// 256-value embeddings, the yardstick), Ratio = ClusterMs / GramMs (target: at most 10), and the
// shares in percent of AHC, VBx, assignment and reconstruction, each timed on its own.
#include <benchmark/benchmark.h>

#include <cblas.h>

#include <chrono>

#include "Sonalith/Diarizer/Offline/Clustering/AHCClustering.hpp"
#include "Sonalith/Diarizer/Offline/Clustering/OfflineClustering.hpp"
#include "Sonalith/Diarizer/Offline/Clustering/SpeakerCountConstraints.hpp"
#include "Sonalith/Diarizer/Offline/Clustering/VBxClustering.hpp"
#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"
#include "Sonalith/Diarizer/Offline/Utils/OfflineReconstruction.hpp"
#include "tests/support/SpeakerTimeline.hpp"
#include "tests/support/TempDir.hpp"

// Declared by hand so the Gram dgemm below can be held to one OpenBLAS thread.
extern "C" void openblas_set_num_threads(int);

namespace {

using namespace sonalith;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Loads one network from the offline diarizer's speaker-diarization test data, CPU only. For
// example, "FBank" resolves to FBank.mlmodelc in that directory.
std::shared_ptr<platform::Model> model(const std::string& name) {
  platform::ModelConfiguration configuration;
  configuration.computeUnits = platform::ComputeUnits::cpuOnly;
  return platform::Model::load(
      parlune::testing::testDataDir() / "offline-diarizer" / "speaker-diarization" / (name + ".mlmodelc"), configuration);
}

void OneHour(benchmark::State& state) {
  // Every BLAS call in the process now uses one thread. That includes any inside cluster() and the
  // parts timed below, so Ratio compares both sides at the same thread count.
  openblas_set_num_threads(1);
  parlune::testing::SpeakerTimelineOptions options;
  options.speakers = 6;
  options.seconds = 3600;
  options.minTurnSeconds = 2.5;
  options.maxVoicesPer10Seconds = 3;
  const auto audio = parlune::testing::SpeakerTimeline::random(47, options).audio();
  const auto config = OfflineDiarizerConfig::defaultConfig();
  OfflineDiarizerModels models;
  models.segmentationModel = model("Segmentation");
  models.fbankModel = model("FBank");
  models.embeddingModel = model("Embedding");
  models.pldaRhoModel = model("PldaRho");
  models.pldaPsi = OfflineDiarizerModels::loadPLDAPsi(parlune::testing::testDataDir() / "offline-diarizer" / "speaker-diarization");
  OfflineDiarizerManager manager(config);
  manager.initialize(models);
  // Segmentation and embedding extraction run once, outside the timed loop, so only the clustering
  // half over these timed embeddings is measured.
  const auto prepared = manager.prepare(audio);
  const auto& embeddings = prepared.timedEmbeddings;
  const int n = static_cast<int>(embeddings.size());

  // The same embeddings are held three ways. flat is a row-major n × 256 block for dgemm. features
  // holds one 256-value row per embedding, for AHC, centroids and scoring. rho holds the 128-value
  // vectors that VBx refines from.
  std::vector<double> flat;
  std::vector<std::vector<double>> features, rho;
  for (const auto& e : embeddings) {
    flat.insert(flat.end(), e.embedding256.begin(), e.embedding256.end());
    features.emplace_back(e.embedding256.begin(), e.embedding256.end());
    rho.push_back(e.rho128);
  }
  // The matrix holds n × n doubles. At about 2,700 embeddings that is about 7.3 million values, or
  // 58 MB, allocated once and reused by every iteration.
  std::vector<double> gram(static_cast<std::size_t>(n) * static_cast<std::size_t>(n));

  double clusterSeconds = 0, gramSeconds = 0, ahc = 0, vbx = 0, assignment = 0, reconstruction = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    benchmark::DoNotOptimize(manager.cluster(prepared));
    clusterSeconds += since(start);

    start = Clock::now();
    // Computes A·Aᵀ with A = flat, n rows with leading dimension 256. Beta is 0, so gram is
    // overwritten each iteration rather than added to.
    cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, n, 256, 1.0, flat.data(), 256, flat.data(), 256, 0.0,
                gram.data(), n);
    benchmark::DoNotOptimize(gram.data());
    gramSeconds += since(start);

    // The clustering is repeated here step by step so that each step can be timed alone. These
    // times feed only the percentage counters, never ClusterMs.
    start = Clock::now();
    const auto warm = AHCClustering().cluster(features, config.clustering.threshold);
    ahc += since(start);
    start = Clock::now();
    const auto refined = VBxClustering(config, models.pldaPsi).refine(rho, warm);
    vbx += since(start);
    // Centroid computation sits outside every timer, so it counts toward none of the four shares.
    const auto centroids = OfflineClustering::computeCentroids(features, refined, warm);
    // The chunk indices are gathered before the assignment timer starts, so this copy is not
    // charged to assignment.
    std::vector<int64_t> chunks;
    for (const auto& e : embeddings) chunks.push_back(e.chunkIndex);
    start = Clock::now();
    const auto assigned = ConstrainedClusterAssignment::assign(OfflineClustering::centroidScores(features, centroids), chunks);
    const auto table = OfflineClustering::buildChunkAssignments(prepared.segmentation, embeddings, assigned, centroids.size());
    assignment += since(start);
    start = Clock::now();
    const OfflineReconstruction r(config);
    benchmark::DoNotOptimize(r.buildSpeakerDatabase(r.buildSegments(prepared.segmentation, table, centroids)));
    reconstruction += since(start);
  }
  const double iterations = static_cast<double>(state.iterations());
  // Each share divides by the sum of the four timed steps, so the shares add up to 100 and say
  // nothing of cluster()'s own time.
  const double parts = ahc + vbx + assignment + reconstruction;
  state.counters["Embeddings"] = n;
  state.counters["ClusterMs"] = clusterSeconds * 1000 / iterations;
  state.counters["GramMs"] = gramSeconds * 1000 / iterations;
  // Both totals cover the same iterations, so their ratio needs no per-iteration division.
  state.counters["Ratio"] = clusterSeconds / gramSeconds;
  state.counters["AHCPercent"] = 100 * ahc / parts;
  state.counters["VBxPercent"] = 100 * vbx / parts;
  state.counters["AssignPercent"] = 100 * assignment / parts;
  state.counters["ReconstructPercent"] = 100 * reconstruction / parts;
}
// Three iterations; ClusterMs and GramMs are means over them.
BENCHMARK(OneHour)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
