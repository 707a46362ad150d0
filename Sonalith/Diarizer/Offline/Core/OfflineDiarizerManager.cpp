/*
 * Runs whole-recording speaker diarization in two phases over one shared model set. prepareModels
 * and initialize load a set or take one handed over, under loadMutex_ so only one load runs at a
 * time. install publishes the set as an immutable shared pointer under modelsMutex_, so running
 * work keeps the set it started with. prepare checks config and samples, loads models on first
 * use, then runs segmentation and embedding extraction on two threads joined by a chunk stream.
 * cluster turns the prepared embeddings into speakers, segments, optional chunk embeddings and
 * timings, and the process overloads chain prepare and cluster.
 */
#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "Sonalith/Diarizer/Offline/Clustering/OfflineClustering.hpp"
#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Sonalith/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"
#include "Sonalith/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.hpp"
#include "Sonalith/Diarizer/Offline/Utils/EmbeddingExport.hpp"
#include "Sonalith/Diarizer/Offline/Utils/OfflineReconstruction.hpp"
#include "Sonalith/Catalog/ModelNames.hpp"
#include "Sonalith/Catalog/Repo.hpp"
#include "Sonalith/Shared/ANEMemoryUtils.hpp"
#include "Sonalith/Shared/AudioInputCheck.hpp"
#include "Base/CancellationError.hpp"
#include "Base/Channel.hpp"
#include "Sonalith/Download/ModelHub.hpp"
#include "Sonalith/Download/RetryPolicy.hpp"
#include "Base/ErrorDescription.hpp"
#include "Base/NumberFormat.hpp"

namespace sonalith {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed seconds on the monotonic clock, so changes to the system time cannot skew the timings.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Only meaningful inside a catch handler, where current_exception names the exception being
// handled; every caller here uses it there.
std::string describeCurrent() { return describe(std::current_exception()); }

// Every model of the set is there: a set given without them counts as none.
bool isComplete(const OfflineDiarizerModels& models) {
  // pldaPsi is not checked, so a set with an empty psi vector still counts as complete.
  return models.segmentationModel && models.fbankModel && models.embeddingModel && models.pldaRhoModel;
}

}  // namespace

// No models are loaded here; the first prepare, prepareModels or initialize provides them.
OfflineDiarizerManager::OfflineDiarizerManager(OfflineDiarizerConfig config)
    : logger_("OfflineDiarizer"), config_(std::move(config)) {}

// Returns a copy of the pointer taken under the lock, so the caller keeps a stable set even if
// another thread installs a new one meanwhile; null until a set is installed.
std::shared_ptr<const OfflineDiarizerModels> OfflineDiarizerManager::installedModels() const {
  std::lock_guard lock(modelsMutex_);
  return models_;
}

bool OfflineDiarizerManager::hasModels() const {
  const auto models = installedModels();
  // A null set and an incomplete set both read as false.
  return models && isComplete(*models);
}

void OfflineDiarizerManager::install(OfflineDiarizerModels models) {
  // The set is wrapped before the lock is taken, so the lock covers only the pointer swap; the old
  // set lives on while any prepared result or running call still holds it.
  auto set = std::make_shared<const OfflineDiarizerModels>(std::move(models));
  {
    std::lock_guard lock(modelsMutex_);
    models_ = std::move(set);
  }
  logger_.info("Offline diarizer models initialized");
}

void OfflineDiarizerManager::initialize(OfflineDiarizerModels models) {
  std::lock_guard serialized(loadMutex_);
  install(std::move(models));
  // Clearing the source folder makes the next prepareModels call reload from disk instead of
  // treating this handed-over set as already prepared.
  preparedFrom_.reset();
}

void OfflineDiarizerManager::purgeDiarizerRepo(const fs::path& base) const {
  const fs::path folder = base / Repo::diarizer.folderName();
  // symlink_status also detects a dangling symlink, which plain exists would miss; remove_all
  // deletes such a link itself, not its target.
  if (fs::exists(fs::symlink_status(folder))) fs::remove_all(folder);
}

void OfflineDiarizerManager::prepareModels(std::optional<fs::path> directory,
                                           std::optional<platform::ModelConfiguration> configuration,
                                           bool forceRedownload, std::stop_token stop) {
  std::lock_guard serialized(loadMutex_);
  // Made absolute and lexically normal so equivalent spellings such as "models/./x" and "models/x"
  // compare equal against preparedFrom_.
  const fs::path base =
      fs::absolute(directory.value_or(OfflineDiarizerModels::defaultModelsDirectory())).lexically_normal();
  // Another folder, or any folder after a set was handed over, is loaded afresh; the set in
  // place stays until that load succeeds.
  if (!forceRedownload && installedModels() && preparedFrom_ && *preparedFrom_ == base) {
    logger_.debug("Offline diarizer models already prepared; skipping load");
    return;
  }
  if (forceRedownload) {
    try {
      // A failed purge is only logged, and the load below still runs against whatever remains on
      // disk.
      purgeDiarizerRepo(base);
    } catch (...) {
      logger_.warning("Failed to purge diarizer cache during forced reload: " + describeCurrent());
    }
  }
  OfflineDiarizerModels::LoadOptions options;
  options.from = base;
  options.configuration = configuration;
  options.stop = stop;

  std::exception_ptr first;
  try {
    auto models = OfflineDiarizerModels::load(options);
    install(models);
    // Recorded only after a successful load, so a failed load leaves the earlier folder and set in
    // place.
    preparedFrom_ = base;
    // Prewarm runs after install, and its failures are only logged, never failing the load.
    prewarmModelsIfNeeded(models);
    logger_.info("Offline diarizer models loaded from " + base.string());
    return;
  } catch (...) {
    first = std::current_exception();
  }
  logger_.error("Initial offline diarizer model load failed: " + describe(first));
  // Nothing to repair when the hub cannot be reached or the caller gave up: the cache stays.
  if (ModelHub::offlineMode() || isCancellation(first) || RetryPolicy::isRetryable(first)) {
    // rethrow_exception keeps the original exception type, so callers can still recognise
    // cancellation or a retryable error.
    std::rethrow_exception(first);
  }
  logger_.info("Attempting fallback download and compilation");
  try {
    const auto folder = base / Repo::diarizer.folderName();
    // The folder lock is held for the whole repair and released at the end of this block, before
    // the reload below.
    const auto lock = ModelHub::detail::lockFolder(folder);
    ModelHub::detail::repairCache(Repo::diarizer, folder, ModelNames::getRequiredModelNames(Repo::diarizer, "offline"),
                                  {}, stop);
  } catch (...) {
    // A failed repair is only warned about; the second load decides the outcome.
    logger_.warning("Failed to remove cached diarizer repo before fallback: " + describeCurrent());
  }
  try {
    auto models = OfflineDiarizerModels::load(options);
    install(models);
    preparedFrom_ = base;
    prewarmModelsIfNeeded(models);
    char seconds[32];
    // Two decimals, so a compile time of 3.456 s is logged as "3.46".
    std::snprintf(seconds, sizeof seconds, "%.2f", models.compilationDuration);
    logger_.info(std::string("Fallback download + compile completed in ") + seconds + "s at " + base.string());
  } catch (...) {
    logger_.error("Fallback offline diarizer model load failed: " + describeCurrent());
    // Only this second failure reaches the caller; the first was logged and dropped.
    throw;
  }
}

void OfflineDiarizerManager::prewarmModelsIfNeeded(const OfflineDiarizerModels& models) const {
  // Samples in one segmentation window; it stays 0 only when the config check below throws, and
  // then prewarm returns early.
  int64_t window = 0;
  try {
    config_.validate();
    window = config_.checkedSamplesPerWindow();
  } catch (...) {
    logger_.debug("Offline diarizer prewarm skipped: " + describeCurrent());
    return;
  }
  auto start = Clock::now();
  try {
    // One window of silence shaped 1×1×window, zero-filled explicitly so no stale buffer contents
    // are fed to the model.
    platform::MultiArray audio({1, 1, window}, platform::MultiArrayDataType::Float32);
    std::memset(audio.dataPointer(), 0, audio.byteCount());
    const ZeroCopyDiarizerFeatureProvider provider({{"audio", platform::FeatureValue(audio)}});
    (void)models.segmentationModel->prediction(provider);
    logger_.debug("Segmentation model prewarmed in " + formatFixed(secondsSince(start), 3) + "s");
  } catch (...) {
    logger_.debug("Segmentation prewarm skipped: " + describeCurrent());
  }
  start = Clock::now();
  try {
    const OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel,
                                              PLDATransform(models.pldaRhoModel, models.pldaPsi), config_);
    // A minimal segmentation result with one chunk at offset 0, one frame and one speaker with
    // weight 1 is enough to drive one embedding through the fbank, embedding and PLDA models.
    SegmentationOutput one;
    one.logProbs.emplace_back(1, 1);
    FrameRows weights(1, 1);
    weights.values[0] = 1.0f;
    one.speakerWeights.push_back(weights);
    one.numChunks = one.numFrames = one.numSpeakers = 1;
    one.chunkOffsets = {0.0};
    // Clamped to at least 1 ms so a zero or negative window duration cannot give a zero frame
    // length.
    one.frameDuration = std::max(config_.segmentation.windowDurationSeconds, 0.001);
    (void)extractor.extractEmbeddings(std::vector<float>(static_cast<std::size_t>(window), 0.0f), one);
    logger_.debug("Embedding stack prewarmed in " + formatFixed(secondsSince(start), 3) + "s");
  } catch (...) {
    logger_.debug("Embedding prewarm skipped: " + describeCurrent());
  }
}

PreparedDiarization OfflineDiarizerManager::prepare(const std::vector<float>& audio, const ProgressCallback& progress,
                                                    std::stop_token stop) {
  // Samples already in memory need no loading, so the loading time passed on is 0.
  return prepare(std::make_shared<ArrayAudioSampleSource>(audio), 0.0, progress, stop);
}

PreparedDiarization OfflineDiarizerManager::prepare(std::shared_ptr<const AudioSampleSource> audioSource,
                                                    double audioLoadingSeconds, const ProgressCallback& progress,
                                                    std::stop_token stop) {
  config_.validate();
  // Non-finite samples are rejected before any model load or thread starts.
  requireFiniteSamples(*audioSource, double(config_.segmentation.sampleRate));
  // Loads from the default folder only when no set is installed at all; an incomplete set is not
  // reloaded here and fails the check below.
  if (!installedModels()) prepareModels(std::nullopt, std::nullopt, false, stop);
  const auto models = installedModels();
  if (!models || !isComplete(*models)) throw OfflineDiarizationError::modelNotLoaded("offline-diarizer");
  const auto start = Clock::now();

  const int64_t n = audioSource->sampleCount();
  const int64_t step = config_.samplesPerStep();
  // Ceiling of samples over step, at least 1, used only for progress reports: 160000 samples at a
  // step of 16000 expect 10 chunks, 160001 expect 11, and empty audio still expects 1.
  const int64_t expected = std::max<int64_t>(1, (n + step - 1) / step);

  Channel<SegmentationChunk> stream;
  std::stop_source workers;
  // The caller's stop is forwarded into workers, so a caller cancel and an internal failure stop
  // both threads through one token; the callback is unregistered when this function returns.
  std::stop_callback forward(stop, [&] { workers.request_stop(); });
  std::mutex failureMutex;
  std::exception_ptr failure;
  // Keeps only the first error, stops the other worker and closes the stream with that error, so
  // the embedder no longer waits on chunks that will not come.
  const auto fail = [&](std::exception_ptr error) {
    {
      std::lock_guard lock(failureMutex);
      if (!failure) failure = error;
    }
    workers.request_stop();
    stream.close(error);
  };

  std::optional<SegmentationOutput> segmentation;
  double segmentationSeconds = 0;
  std::optional<std::vector<TimedEmbedding>> embeddings;
  double embeddingSeconds = 0;
  {
    // Producer thread: segments the audio, reports progress and pushes each chunk into the stream
    // as soon as it is ready.
    std::jthread segmenter([&] {
      try {
        const OfflineSegmentationProcessor processor;
        const auto began = Clock::now();
        auto output = processor.process(
            *audioSource, *models->segmentationModel, config_,
            [&](const SegmentationChunk& chunk) {
              if (progress) progress(chunk.chunkIndex + 1, expected);
              // A refused send, for example after a failure closed the stream, asks the processor
              // to stop.
              return stream.send(chunk) ? SegmentationChunkContinuation::proceed : SegmentationChunkContinuation::stop;
            },
            workers.get_token());
        // Closing after the last chunk lets the embedder finish reading the stream.
        stream.close();
        segmentationSeconds = secondsSince(began);
        segmentation = std::move(output);
      } catch (...) {
        fail(std::current_exception());
      }
    });
    // Consumer thread: builds embeddings from chunks as they arrive, concurrently with
    // segmentation.
    std::jthread embedder([&] {
      try {
        const OfflineEmbeddingExtractor extractor(models->fbankModel, models->embeddingModel,
                                                  PLDATransform(models->pldaRhoModel, models->pldaPsi), config_);
        const auto began = Clock::now();
        auto output = extractor.extractEmbeddings(*audioSource, stream, workers.get_token());
        embeddingSeconds = secondsSince(began);
        embeddings = std::move(output);
      } catch (...) {
        fail(std::current_exception());
      }
    });
  }
  // Both jthreads are joined at the end of the block above, so failure, segmentation and
  // embeddings are read only after both workers have finished; the first recorded error wins.
  if (failure) std::rethrow_exception(failure);
  // Covers workers that ended without an error and without a result, such as after a caller stop
  // that the processors did not report as an error.
  if (!segmentation || !embeddings) {
    throw OfflineDiarizationError::processingFailed("Offline preparation workers ended without complete results");
  }
  logger_.debug("Segmentation completed in " + formatDouble(segmentationSeconds) + "s (async)");
  logger_.debug("Embedding extraction produced " + std::to_string(embeddings->size()) + " vectors in " +
                formatDouble(embeddingSeconds) + "s (async)");

  PreparedDiarization prepared;
  prepared.audioSource = std::move(audioSource);
  // The prepared result keeps the set it was made with, so cluster uses the same models even if
  // another set is installed meanwhile.
  prepared.models = models;
  prepared.segmentation = std::move(*segmentation);
  prepared.timedEmbeddings = std::move(*embeddings);
  prepared.audioLoadingSeconds = audioLoadingSeconds;
  prepared.segmentationSeconds = segmentationSeconds;
  prepared.embeddingExtractionSeconds = embeddingSeconds;
  // Wall time of the whole preparation, including the overlapping phases; cluster subtracts the
  // phase times from it.
  prepared.prepareWallSeconds = secondsSince(start);
  return prepared;
}

DiarizationResult OfflineDiarizerManager::cluster(const PreparedDiarization& prepared) const {
  const auto installed = installedModels();
  // An installed set is required even when the prepared result carries its own.
  if (!installed) throw OfflineDiarizationError::modelNotLoaded("offline-diarizer");
  // Models loaded since the preparation (a progress callback may load them) serve the next one.
  const auto models = prepared.models ? prepared.models : installed;
  const auto start = Clock::now();
  // An empty embedding list reports no speech instead of clustering nothing.
  if (prepared.timedEmbeddings.empty()) throw OfflineDiarizationError::noSpeechDetected();

  const auto outcome = OfflineClustering::cluster(prepared.timedEmbeddings, prepared.segmentation, config_,
                                                  models->pldaPsi, logger_);
  OfflineSpanEmbedder spanEmbedder;
  // Zero-vote re-embedding needs centroids to compare against and audio to cut spans from;
  // otherwise spanEmbedder stays empty.
  if (config_.zeroVoteReembed.enabled && !outcome.centroids.empty() && prepared.audioSource) {
    try {
      auto extractor = std::make_shared<const OfflineEmbeddingExtractor>(
          models->fbankModel, models->embeddingModel, PLDATransform(models->pldaRhoModel, models->pldaPsi), config_);
      // The lambda owns the extractor and the audio source through shared pointers, so it stays
      // usable while reconstruction calls it; a span that fails to embed yields nullopt instead of
      // aborting clustering.
      spanEmbedder = [extractor, source = prepared.audioSource](double from, double to)
          -> std::optional<std::vector<float>> {
        try {
          return extractor->embedSpan(*source, from, to);
        } catch (...) {
          return std::nullopt;
        }
      };
    } catch (...) {
      logger_.warning("Zero-vote re-embedding unavailable: " + describeCurrent());
    }
  }
  const OfflineReconstruction reconstruction(config_);
  auto segments = reconstruction.buildSegments(prepared.segmentation, outcome.chunkTable, outcome.centroids, spanEmbedder);
  auto database = reconstruction.buildSpeakerDatabase(segments);

  if (config_.export_.embeddingsPath) {
    // The export pairs each timed embedding with its raw cluster assignment.
    exportEmbeddings(prepared.timedEmbeddings, outcome.assignments, *config_.export_.embeddingsPath, logger_);
  }

  std::optional<std::vector<ChunkEmbedding>> chunkEmbeddings;
  if (config_.exposeChunkEmbeddings) {
    // Engaged even if nothing is added, so a requested list whose counts mismatch comes out empty
    // rather than absent.
    chunkEmbeddings.emplace();
    const auto& embeddings = prepared.timedEmbeddings;
    if (embeddings.size() == outcome.assignments.size()) {
      for (std::size_t i = 0; i < embeddings.size(); ++i) {
        const auto& e = embeddings[i];
        // Speaker labels are 1-based: assignment 0 becomes "S1" and assignment 2 becomes "S3".
        chunkEmbeddings->push_back({"S" + std::to_string(outcome.assignments[i] + 1), e.chunkIndex, e.speakerIndex,
                                    e.startTime, e.endTime, e.embedding256, e.rho128});
      }
    } else {
      logger_.warning("buildPublicChunkEmbeddings: timedEmbeddings.count (" + std::to_string(embeddings.size()) +
                      ") != assignments.count (" + std::to_string(outcome.assignments.size()) +
                      "); chunkEmbeddings will be empty");
    }
  }

  const double wall = secondsSince(start);
  const double C = outcome.seconds;
  PipelineTimings timings;
  timings.modelCompilationSeconds = models->compilationDuration;
  timings.audioLoadingSeconds = prepared.audioLoadingSeconds;
  timings.segmentationSeconds = prepared.segmentationSeconds;
  timings.embeddingExtractionSeconds = prepared.embeddingExtractionSeconds;
  timings.speakerClusteringSeconds = C;
  // Time outside segmentation, embedding and clustering: 10 s prepare wall plus 3 s cluster wall
  // minus 4 s segmentation, 5 s embedding and 2 s clustering gives 2 s; because the two prepare
  // phases overlap, the result can go negative and is clamped to 0.
  double post = prepared.prepareWallSeconds + wall - prepared.segmentationSeconds - prepared.embeddingExtractionSeconds - C;
  timings.postProcessingSeconds = post > 0 ? post : 0;
  // Sums the model phases; segmentation and embedding ran concurrently, so this can exceed the
  // elapsed time.
  timings.totalInferenceSeconds = C + (prepared.segmentationSeconds + prepared.embeddingExtractionSeconds);
  // With the numbers above plus 1 s compilation and 0.5 s loading, the total is 2 + 1 + 0.5 + 4 +
  // 5 + 2 = 14.5 s.
  timings.totalProcessingSeconds = C +
                                   (((timings.modelCompilationSeconds + timings.audioLoadingSeconds) +
                                     timings.segmentationSeconds) +
                                    timings.embeddingExtractionSeconds) +
                                   timings.postProcessingSeconds;

  DiarizationResult result;
  result.segments = std::move(segments);
  result.speakerDatabase = std::move(database);
  result.chunkEmbeddings = std::move(chunkEmbeddings);
  result.timings = timings;
  return result;
}

DiarizationResult OfflineDiarizerManager::process(const std::vector<float>& audio, const ProgressCallback& progress,
                                                  std::stop_token stop) {
  // The temporary prepared result is consumed at once; its shared pointers keep the models and
  // audio alive through clustering.
  return cluster(prepare(audio, progress, stop));
}

DiarizationResult OfflineDiarizerManager::process(std::shared_ptr<const AudioSampleSource> audioSource,
                                                  double audioLoadingSeconds, const ProgressCallback& progress,
                                                  std::stop_token stop) {
  return cluster(prepare(std::move(audioSource), audioLoadingSeconds, progress, stop));
}

DiarizationResult OfflineDiarizerManager::process(const fs::path& file, const ProgressCallback& progress,
                                                  std::stop_token stop) {
  // Converted at the segmentation sample rate, and the conversion time is reported as audio
  // loading time.
  auto converted = AudioSourceFactory().makeDiskBackedSource(file, config_.segmentation.sampleRate);
  const auto source = std::make_shared<const DiskBackedAudioSampleSource>(converted.source);
  try {
    auto result = cluster(prepare(source, converted.loadDuration, progress, stop));
    // Cleanup runs on success here and on any exception below before rethrowing, so the temporary
    // disk data does not outlive the call.
    source->cleanup();
    return result;
  } catch (...) {
    source->cleanup();
    throw;
  }
}

}  // namespace sonalith
