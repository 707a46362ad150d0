/*
 * Loads the StyleTTS2 CoreML bundles from disk and hands them out as shared pointers. loadIfNeeded
 * has the downloader ensure the default folder and records that folder. It then loads the eight
 * defaultBundles in table order, each into the slot whose enum index matches its position, and the
 * accessors read those slots. bertModel and samplerModel use the default BERT or sampler for short
 * inputs; longer ones resolve a length bucket, fetch it into the recorded folder and cache its
 * model per bucket. One mutex guards the maps and the recorded folder, and it is released around
 * every download and load.
 */
#include "Sonalith/TTS/StyleTTS2/Assets/StyleTTS2ModelStore.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <utility>

#include "Sonalith/Catalog/ModelNamesSynthesis.hpp"
#include "Sonalith/Catalog/Repo.hpp"
#include "Sonalith/Download/ModelHub.hpp"
#include "Base/CancellationError.hpp"
#include "Base/ErrorDescription.hpp"
#include "Sonalith/TTS/StyleTTS2/Assets/StyleTTS2ResourceDownloader.hpp"
#include "Sonalith/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "Sonalith/TTS/StyleTTS2/StyleTTS2Error.hpp"

namespace sonalith {

namespace fs = std::filesystem;
namespace Names = ModelNames::StyleTTS2;
using platform::ComputeUnits;

namespace {

// One row of the default table. The row order must match the Slot enum, because loadIfNeeded
// stores row i under static_cast<Slot>(i); for example, row 3 (the fused sampler) lands in
// Slot::sampler.
struct DefaultBundle {
  std::string_view file;
  ComputeUnits units;  // unless the caller chose CPU only
};

// Load order and placement of the default set.
constexpr std::array<DefaultBundle, 8> defaultBundles{{
    {Names::textEncoderFile, ComputeUnits::cpuOnly},
    {Names::bertFile, ComputeUnits::all},
    {Names::refEncoderFile, ComputeUnits::cpuAndGPU},
    {Names::fusedDiffusionSamplerFile, ComputeUnits::all},
    {Names::durationPredictorFile, ComputeUnits::cpuOnly},
    {Names::fusedF0nHarSourceFile, ComputeUnits::cpuOnly},
    {Names::decoderPreFile, ComputeUnits::cpuAndNeuralEngine},
    {Names::decoderUpsampleFile, ComputeUnits::cpuOnly},
}};

// Bucket bundle name from its token size, for example bucket 128 with bert true gives
// "bert_fp16_t128.mlmodelc".
std::string bucketFile(int64_t bucket, bool bert) {
  return std::string(bert ? "bert_fp16_t" : "fused_diffusion_sampler_fp16_t") + std::to_string(bucket) + ".mlmodelc";
}

}  // namespace

StyleTTS2ModelStore::StyleTTS2ModelStore(std::optional<fs::path> directory, ComputeUnits computeUnits)
    : directory_(std::move(directory)), computeUnits_(computeUnits) {}

// A cpuOnly store forces the CPU for every bundle. Otherwise a file listed in defaultBundles gets
// its row's units, and any other file (the bucket bundles) gets all units.
ComputeUnits StyleTTS2ModelStore::placement(const std::string& bundle) const {
  if (computeUnits_ == ComputeUnits::cpuOnly) return ComputeUnits::cpuOnly;
  for (const auto& b : defaultBundles) {
    if (b.file == bundle) return b.units;
  }
  return ComputeUnits::all;  // the bucket bundles
}

// The existence check comes first so that a missing file reports modelFileNotFound instead of a
// load failure; an error while checking also counts as missing. Load failures other than
// cancellation become corruptedModel with the described cause, and a cancellation is rethrown
// unchanged so the stop token still aborts the caller.
std::shared_ptr<platform::Model> StyleTTS2ModelStore::loadBundle(const fs::path& folder, const std::string& bundle,
                                                                 std::stop_token stop) const {
  const auto path = folder / bundle;
  std::error_code ec;
  if (!fs::exists(path, ec)) throw StyleTTS2Error::modelFileNotFound(bundle);
  platform::ModelConfiguration configuration;
  configuration.computeUnits = placement(bundle);
  return ModelHub::readAsset(path, [&] {
    try {
      return platform::Model::load(path, configuration, stop);
    } catch (...) {
      if (isCancellation(std::current_exception())) throw;
      throw StyleTTS2Error::corruptedModel(bundle, describe(std::current_exception()));
    }
  });
}

// The text encoder is the first slot filled, so its presence is the marker that loading already
// ran.
void StyleTTS2ModelStore::loadIfNeeded(std::stop_token stop) {
  {
    std::lock_guard lock(mutex_);
    if (defaults_.count(Slot::textEncoder)) return;
  }
  fs::path folder;
  ModelHub::LoadOptions options;
  options.stop = stop;
  // The ensure callback stores the folder both for the load body below and in repoDirectory_,
  // which bucketModel and repoDir need later.
  options.ensure = [&] {
    folder = StyleTTS2ResourceDownloader::ensureDefaultModels(directory_, {}, stop);
    std::lock_guard lock(mutex_);
    repoDirectory_ = folder;
  };
  const auto start = std::chrono::steady_clock::now();
  ModelHub::loadWithRecovery(
      Repo::styletts2, StyleTTS2ResourceDownloader::rootDirectory(directory_), Names::requiredModels(), options, [&] {
        logger_.info("Loading StyleTTS2 CoreML models from " + folder.string() + "\u2026");
        for (size_t i = 0; i < defaultBundles.size(); ++i) {
          const std::string file(defaultBundles[i].file);
          auto model = loadBundle(folder, file, stop);
          logger_.info("Loaded " + file);
          std::lock_guard lock(mutex_);
          defaults_[static_cast<Slot>(i)] = std::move(model);
        }
      });
  // Elapsed wall time with two decimals, for example 1.374 seconds is logged as "1.37s".
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.2f",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  logger_.info(std::string("StyleTTS2 default models loaded in ") + seconds + "s");
}

// Returns a copy of the shared pointer, so a caller keeps its model alive even after unload clears
// the map.
std::shared_ptr<platform::Model> StyleTTS2ModelStore::loaded(Slot slot) const {
  std::lock_guard lock(mutex_);
  const auto it = defaults_.find(slot);
  if (it == defaults_.end()) throw StyleTTS2Error::notInitialized();
  return it->second;
}

std::shared_ptr<platform::Model> StyleTTS2ModelStore::textEncoder() const { return loaded(Slot::textEncoder); }
std::shared_ptr<platform::Model> StyleTTS2ModelStore::bert() const { return loaded(Slot::bert); }
std::shared_ptr<platform::Model> StyleTTS2ModelStore::refEncoder() const { return loaded(Slot::refEncoder); }
std::shared_ptr<platform::Model> StyleTTS2ModelStore::fusedDiffusionSampler() const { return loaded(Slot::sampler); }
std::shared_ptr<platform::Model> StyleTTS2ModelStore::durationPredictor() const {
  return loaded(Slot::durationPredictor);
}
std::shared_ptr<platform::Model> StyleTTS2ModelStore::fusedF0nHarSource() const { return loaded(Slot::f0nHarSource); }
std::shared_ptr<platform::Model> StyleTTS2ModelStore::decoderPre() const { return loaded(Slot::decoderPre); }
std::shared_ptr<platform::Model> StyleTTS2ModelStore::decoderUpsample() const { return loaded(Slot::decoderUpsample); }

// Scans bucketTokenSizes in order and returns the first size that holds the count, which gives the
// smallest only because the sizes ascend; for example, 129 skips 64 and 128 and returns 256.
int64_t StyleTTS2ModelStore::resolveBucket(int64_t forTokenCount) {
  for (const auto bucket : StyleTTS2Constants::bucketTokenSizes) {
    if (bucket >= forTokenCount) return bucket;
  }
  throw StyleTTS2Error::noBucketAvailable(forTokenCount);
}

std::shared_ptr<platform::Model> StyleTTS2ModelStore::bucketModel(int64_t count, bool bert, std::stop_token stop) {
  // Counts that fit the default model never touch the bucket maps or the disk.
  if (count <= StyleTTS2Constants::defaultBertTokens) return loaded(bert ? Slot::bert : Slot::sampler);
  const auto bucket = resolveBucket(count);
  fs::path folder;
  {
    std::lock_guard lock(mutex_);
    const auto& models = bert ? bucketBertModels_ : bucketSamplerModels_;
    // A bucket already loaded is returned without fetching again.
    if (const auto it = models.find(bucket); it != models.end()) return it->second;
    // repoDirectory_ is set only by loadIfNeeded's ensure step, so a bucket request before that
    // throws. unload leaves it set.
    if (!repoDirectory_) throw StyleTTS2Error::notInitialized();
    folder = *repoDirectory_;
  }
  // The fetch and the load run outside the lock. The folder was copied while the lock was held, so
  // a concurrent call cannot change it underneath this one.
  StyleTTS2ResourceDownloader::ensureBucket(bucket, folder, stop);
  const auto file = bucketFile(bucket, bert);
  auto model = loadBundle(folder, file, stop);
  logger_.info("Loaded " + file);
  std::lock_guard lock(mutex_);
  (bert ? bucketBertModels_ : bucketSamplerModels_)[bucket] = model;
  return model;
}

std::shared_ptr<platform::Model> StyleTTS2ModelStore::bertModel(int64_t forTokenCount, std::stop_token stop) {
  return bucketModel(forTokenCount, true, stop);
}

std::shared_ptr<platform::Model> StyleTTS2ModelStore::samplerModel(int64_t forTokenCount, std::stop_token stop) {
  return bucketModel(forTokenCount, false, stop);
}

fs::path StyleTTS2ModelStore::repoDir() const {
  std::lock_guard lock(mutex_);
  if (!repoDirectory_) throw StyleTTS2Error::notInitialized();
  return *repoDirectory_;
}

// Clears all three model maps under the lock; models still held by callers live on through their
// own shared pointers.
void StyleTTS2ModelStore::unload() {
  std::lock_guard lock(mutex_);
  defaults_.clear();
  bucketBertModels_.clear();
  bucketSamplerModels_.clear();
}

}  // namespace sonalith
