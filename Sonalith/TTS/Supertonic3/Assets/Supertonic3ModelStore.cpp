/*
 * Loads the Supertonic 3 models and hands them out. loadIfNeeded holds loadMutex_ for the whole
 * load and runs the download as the ensure step of ModelHub::loadWithRecovery. It then reads the
 * config and loads the text encoder, duration predictor, vocoder and, for the two dynamic kinds,
 * the estimator, storing each under mutex_ as soon as it loads. The getters copy a shared_ptr
 * under mutex_ and throw notInitialized when it is empty. Bucketed estimators load lazily in
 * vectorEstimator from the folder that ensure recorded, so loadIfNeeded must have reached that
 * step first.
 */
#include "Sonalith/TTS/Supertonic3/Assets/Supertonic3ModelStore.hpp"

#include <chrono>
#include <cstdio>

#include "Sonalith/Catalog/ModelNamesSynthesis.hpp"
#include "Sonalith/Catalog/Repo.hpp"
#include "Sonalith/Download/ModelHub.hpp"
#include "Base/CancellationError.hpp"
#include "Sonalith/TTS/Supertonic3/Assets/Supertonic3ResourceDownloader.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3Error.hpp"

namespace sonalith {

namespace fs = std::filesystem;
namespace Names = ModelNames::Supertonic3;

Supertonic3ModelStore::Supertonic3ModelStore(std::optional<fs::path> directory, platform::ComputeUnits computeUnits,
                                             Supertonic3VectorEstimator vectorEstimator)
    : directory_(std::move(directory)), computeUnits_(computeUnits), veOption_(vectorEstimator) {}

// cpuOnly overrides every estimator kind. dynamic maps to cpuAndGPU and aneBucketed to
// cpuAndNeuralEngine, while fp16Dynamic keeps the caller's units. For example, cpuAndGPU with
// aneBucketed gives cpuAndNeuralEngine.
platform::ComputeUnits Supertonic3ModelStore::estimatorUnits() const {
  if (computeUnits_ == platform::ComputeUnits::cpuOnly) return platform::ComputeUnits::cpuOnly;
  switch (veOption_.kind()) {
    case Supertonic3VectorEstimator::Kind::dynamic: return platform::ComputeUnits::cpuAndGPU;
    case Supertonic3VectorEstimator::Kind::aneBucketed: return platform::ComputeUnits::cpuAndNeuralEngine;
    case Supertonic3VectorEstimator::Kind::fp16Dynamic: break;
  }
  return computeUnits_;
}

std::shared_ptr<platform::Model> Supertonic3ModelStore::loadModel(const fs::path& repoDir, const std::string& fileName,
                                                                  platform::ComputeUnits units,
                                                                  std::stop_token stop) const {
  const auto path = repoDir / fileName;
  std::error_code ec;
  // The error_code overload is used, so a filesystem error is reported as not found instead of
  // throwing filesystem_error.
  if (!fs::exists(path, ec)) throw Supertonic3Error::modelFileNotFound(fileName);
  platform::ModelConfiguration configuration;
  configuration.computeUnits = units;
  auto model = ModelHub::readAsset(path, [&] {
    try {
      return platform::Model::load(path, configuration, stop);
    } catch (...) {
      // A cancellation passes through unchanged instead of being reported as a corrupted model.
      if (isCancellation(std::current_exception())) throw;
      try {
        // The inner rethrow lets std::exception be caught by type. Any other exception type
        // propagates unchanged.
        throw;
      } catch (const std::exception& e) {
        throw Supertonic3Error::corruptedModel(fileName, e.what());
      }
    }
  });
  logger_.info("Loaded " + fileName);
  return model;
}

void Supertonic3ModelStore::loadIfNeeded(std::stop_token stop) {
  // A second caller blocks here until the first load ends, then sees loaded_ and returns.
  std::lock_guard loading(loadMutex_);
  {
    std::lock_guard lock(mutex_);
    // loaded_ is read under mutex_ because unload() writes it holding only that lock.
    if (loaded_) return;
  }
  fs::path folder;
  ModelHub::LoadOptions options;
  options.stop = stop;
  // The loader lambda below reads `folder`, which only this ensure step writes.
  options.ensure = [&] {
    folder = Supertonic3ResourceDownloader::ensureModels(directory_, veOption_.downloadVariant(), {}, stop);
    std::lock_guard lock(mutex_);
    // Recorded as soon as the download succeeds, so repoDir() and lazy bucket loads work even if a
    // later model fails.
    repoDirectory_ = folder;
  };
  const auto start = std::chrono::steady_clock::now();
  ModelHub::loadWithRecovery(
      Repo::supertonic3, Supertonic3ResourceDownloader::modelRoot(directory_),
      Names::requiredFiles(veOption_.downloadVariant()), options, [&] {
        const auto configFile = folder / Names::configFile;
        // A damaged or missing configuration is fetched again like a damaged model: guessing the
        // sizes would make audio at the wrong rate.
        const auto decoded = ModelHub::readAsset(configFile, [&] { return Supertonic3Config::load(configFile); });
        {
          std::lock_guard lock(mutex_);
          config_ = decoded;
        }
        logger_.info("Loading Supertonic-3 CoreML models from " + folder.string() + "\u2026");
        // Each model is loaded without the lock and only assigned under it, so readers never wait
        // on a load.
        const auto keep = [&](std::shared_ptr<platform::Model>& slot, std::string_view file, platform::ComputeUnits units) {
          auto model = loadModel(folder, std::string(file), units, stop);
          std::lock_guard lock(mutex_);
          slot = std::move(model);
        };
        keep(textEncoderModel_, Names::textEncoderFile, computeUnits_);
        keep(durationPredictorModel_, Names::durationPredictorFile, computeUnits_);
        keep(vocoderModel_, Names::vocoderFile, computeUnits_);
        switch (veOption_.kind()) {
          case Supertonic3VectorEstimator::Kind::dynamic:
            // For the dynamic kind, the file is chosen by quantization with no bucket.
            keep(vectorEstimatorModel_, Names::vectorEstimatorFileFor(rawValue(*veOption_.quantization()), std::nullopt),
                 estimatorUnits());
            break;
          case Supertonic3VectorEstimator::Kind::fp16Dynamic:
            keep(vectorEstimatorModel_, Names::vectorEstimatorFile, estimatorUnits());
            break;
          case Supertonic3VectorEstimator::Kind::aneBucketed:
            break;  // each bucket on first use
        }
      });
  {
    std::lock_guard lock(mutex_);
    // Set only after every model loaded. An exception skips this line, so the next call loads
    // again.
    loaded_ = true;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  char elapsed[32];
  // The duration is formatted to two decimals; for example, 3.14159 seconds becomes "3.14".
  std::snprintf(elapsed, sizeof elapsed, "%.2f", seconds);
  logger_.info(std::string("Supertonic-3 models loaded in ") + elapsed + "s");
}

namespace {
std::shared_ptr<platform::Model> loaded(const std::shared_ptr<platform::Model>& model) {
  if (!model) throw Supertonic3Error::notInitialized();
  return model;
}
}  // namespace

std::shared_ptr<platform::Model> Supertonic3ModelStore::textEncoder() const {
  std::lock_guard lock(mutex_);
  return loaded(textEncoderModel_);
}

std::shared_ptr<platform::Model> Supertonic3ModelStore::durationPredictor() const {
  std::lock_guard lock(mutex_);
  return loaded(durationPredictorModel_);
}

std::shared_ptr<platform::Model> Supertonic3ModelStore::vocoder() const {
  std::lock_guard lock(mutex_);
  return loaded(vocoderModel_);
}

Supertonic3ModelStore::Estimator Supertonic3ModelStore::vectorEstimator(int latentLength) {
  // For the dynamic kinds there is one model, and the padded length equals the requested length.
  if (veOption_.kind() != Supertonic3VectorEstimator::Kind::aneBucketed) {
    std::lock_guard lock(mutex_);
    return {loaded(vectorEstimatorModel_), latentLength};
  }
  std::optional<int> bucket;
  // Takes the first bucket in list order that is at least latentLength. With 128, 256, 512, a
  // length of 200 gets 256, and 600 gets none.
  for (const int b : Names::aneBuckets) {
    if (b >= latentLength) {
      bucket = b;
      break;
    }
  }
  if (!bucket) {
    throw Supertonic3Error::inferenceFailed(
        "vector_estimator", "latent length " + std::to_string(latentLength) + " exceeds largest ANE bucket " +
                                std::to_string(Names::aneBuckets.back()) + "; use a dynamic VectorEstimator");
  }
  fs::path folder;
  {
    std::lock_guard lock(mutex_);
    if (const auto it = bucketModels_.find(*bucket); it != bucketModels_.end()) return {it->second, *bucket};
    // A missing folder means loadIfNeeded never got through its ensure step.
    if (!repoDirectory_) throw Supertonic3Error::notInitialized();
    folder = *repoDirectory_;
  }
  // Loaded outside the lock with an empty stop token, so this lazy load cannot be cancelled.
  auto model = loadModel(folder, Names::vectorEstimatorFileFor(rawValue(*veOption_.quantization()), *bucket),
                         estimatorUnits(), {});
  std::lock_guard lock(mutex_);
  // Two first callers may both have loaded it; the first one stored is kept.
  const auto [it, inserted] = bucketModels_.emplace(*bucket, std::move(model));
  return {it->second, *bucket};
}

fs::path Supertonic3ModelStore::repoDir() const {
  std::lock_guard lock(mutex_);
  if (!repoDirectory_) throw Supertonic3Error::notInitialized();
  return *repoDirectory_;
}

// Inherits repoDir()'s notInitialized when no folder has been recorded.
fs::path Supertonic3ModelStore::unicodeIndexerURL() const { return repoDir() / Names::unicodeIndexerFile; }

Supertonic3Config Supertonic3ModelStore::config() const {
  std::lock_guard lock(mutex_);
  return config_;
}

// config_ and repoDirectory_ are kept. Clearing loaded_ makes the next loadIfNeeded run a full
// load again.
void Supertonic3ModelStore::unload() {
  std::lock_guard lock(mutex_);
  textEncoderModel_.reset();
  durationPredictorModel_.reset();
  vocoderModel_.reset();
  vectorEstimatorModel_.reset();
  bucketModels_.clear();
  loaded_ = false;
}

}  // namespace sonalith
