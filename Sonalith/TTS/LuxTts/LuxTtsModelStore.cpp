/*
 * Loads and holds the LuxTTS CoreML models of one variant. loadIfNeeded hands
 * ModelHub::loadWithRecovery two closures. The first ensures the files through
 * LuxTtsResourceDownloader and records the repository folder. The second loads the text encoder,
 * decoder and tokenizer from that folder and publishes each under mutex_ as it finishes. vocoder()
 * later reads the recorded folder to load one vocoder per bucket on demand. The getters only copy
 * pointers under the lock; loads run outside it.
 */
#include "Sonalith/TTS/LuxTts/LuxTtsModelStore.hpp"

#include <chrono>
#include <cstdio>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Sonalith/Catalog/ModelNamesSynthesis.hpp"
#include "Sonalith/Catalog/Repo.hpp"
#include "Sonalith/Download/ModelHub.hpp"
#include "Base/CancellationError.hpp"
#include "Sonalith/TTS/LuxTts/LuxTtsError.hpp"
#include "Sonalith/TTS/LuxTts/LuxTtsResourceDownloader.hpp"
#include "Sonalith/TTS/LuxTts/LuxTtsTokenizer.hpp"
#include "Sonalith/TTS/Shared/TtsCacheDirectory.hpp"

namespace sonalith {

namespace fs = std::filesystem;
using platform::ComputeUnits;

LuxTtsModelStore::LuxTtsModelStore(std::optional<fs::path> directory, std::string variant,
                                   std::optional<ComputeUnits> computeUnitsOverride)
    : directory_(std::move(directory)), variant_(std::move(variant)), computeUnitsOverride_(computeUnitsOverride) {}

ComputeUnits LuxTtsModelStore::modelComputeUnits() const {
  if (computeUnitsOverride_) return *computeUnitsOverride_;
  // Without an override, only the ane variant uses the neural engine; every other variant runs on
  // CPU and GPU.
  return variant_ == ModelNames::LuxTts::aneVariant ? ComputeUnits::cpuAndNeuralEngine : ComputeUnits::cpuAndGPU;
}

ComputeUnits LuxTtsModelStore::vocoderComputeUnits() const {
  // Vocoders use CPU and GPU whatever the variant, unless an override is given.
  return computeUnitsOverride_.value_or(ComputeUnits::cpuAndGPU);
}

void LuxTtsModelStore::loadIfNeeded(const DownloadProgressHandler& progressHandler, std::stop_token stop) {
  {
    std::lock_guard lock(mutex_);
    // textEncoder_ is the loaded marker, so a second call returns before any disk work.
    if (textEncoder_) return;
  }
  // Before any folder or lock file is made for it.
  LuxTtsResourceDownloader::requireSafeVariant(variant_);
  fs::path folder;
  ModelHub::LoadOptions options;
  options.progressHandler = progressHandler;
  options.stop = stop;
  // The load closure below reads `folder`, which only this closure fills in; repoDirectory_ is
  // stored too, for vocoder().
  options.ensure = [&] {
    folder = LuxTtsResourceDownloader::ensureModels(directory_, variant_, progressHandler, stop);
    std::lock_guard lock(mutex_);
    repoDirectory_ = folder;
  };
  const auto start = std::chrono::steady_clock::now();
  const ComputeUnits units = modelComputeUnits();
  ModelHub::loadWithRecovery(
      Repo::luxtts, root(), ModelNames::LuxTts::requiredFor(Repo::luxtts, variant_), options, [&] {
        logger_.info("Loading LuxTTS CoreML models (" + variant_ + "/) from " + folder.string() + "\u2026");
        // Each model is published as soon as it loads, and the lock is never held across a load.
        auto encoder = loadModel(folder, ModelNames::LuxTts::textEncoderFile(variant_), units, stop);
        {
          std::lock_guard lock(mutex_);
          textEncoder_ = encoder;
        }
        auto decoder = loadModel(folder, ModelNames::LuxTts::fmDecoderFile(variant_), units, stop);
        {
          std::lock_guard lock(mutex_);
          fmDecoder_ = decoder;
        }
        const auto tokens = folder / ModelNames::LuxTts::tokensFile;
        auto tokenizer =
            ModelHub::readAsset(tokens, [&] { return std::make_shared<const LuxTtsTokenizer>(tokens); });
        std::lock_guard lock(mutex_);
        tokenizer_ = tokenizer;
      });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  char elapsed[32];
  // Elapsed time with two decimals, for example "3.47".
  std::snprintf(elapsed, sizeof elapsed, "%.2f", seconds);
  logger_.info(std::string("LuxTTS models loaded in ") + elapsed + "s");
}

fs::path LuxTtsModelStore::root() const { return directory_ ? *directory_ : defaultCacheRoot(); }

std::shared_ptr<platform::Model> LuxTtsModelStore::loadModel(const fs::path& repoDir, const std::string& fileName,
                                                             ComputeUnits units, std::stop_token stop) const {
  const fs::path location = repoDir / fileName;
  std::error_code ec;
  // symlink_status counts a dangling link as present. The error_code form makes an unreadable path
  // count as missing instead of throwing.
  if (!fs::exists(fs::symlink_status(location, ec))) throw LuxTtsError::modelFileNotFound(fileName);
  platform::ModelConfiguration configuration;
  configuration.computeUnits = units;
  auto model = ModelHub::readAsset(location, [&] {
    try {
      return platform::Model::load(location, configuration, stop);
    } catch (const std::exception& e) {
      // Cancellation passes through unchanged; every other load failure becomes corruptedModel
      // naming the file.
      if (isCancellation(std::current_exception())) throw;
      throw LuxTtsError::corruptedModel(fileName, e.what());
    }
  });
  logger_.info("Loaded " + fileName);
  return model;
}

std::shared_ptr<platform::Model> LuxTtsModelStore::textEncoder() const {
  std::lock_guard lock(mutex_);
  if (!textEncoder_) throw LuxTtsError::notInitialized();
  return textEncoder_;
}

std::shared_ptr<platform::Model> LuxTtsModelStore::fmDecoder() const {
  std::lock_guard lock(mutex_);
  if (!fmDecoder_) throw LuxTtsError::notInitialized();
  return fmDecoder_;
}

std::shared_ptr<const LuxTtsTokenizer> LuxTtsModelStore::tokenizer() const {
  std::lock_guard lock(mutex_);
  if (!tokenizer_) throw LuxTtsError::notInitialized();
  return tokenizer_;
}

std::shared_ptr<platform::Model> LuxTtsModelStore::vocoder(int64_t bucket, std::stop_token stop) {
  fs::path folder;
  {
    std::lock_guard lock(mutex_);
    // A cached vocoder is returned without touching the disk.
    if (auto held = vocoders_.find(bucket); held != vocoders_.end()) return held->second;
    // The folder is recorded only by loadIfNeeded's ensure step, so calling this before it throws.
    if (!repoDirectory_) throw LuxTtsError::notInitialized();
    folder = *repoDirectory_;
  }
  // Any bucket other than 282 loads the 555-frame file but is cached under its own key.
  const std::string file(bucket == 282 ? ModelNames::LuxTts::vocoder282File : ModelNames::LuxTts::vocoder555File);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(folder / file, ec))) throw LuxTtsError::modelFileNotFound(file);
  // The vocoders are in the cache since the load; a damaged one is fetched again once.
  ModelHub::LoadOptions options;
  options.stop = stop;
  // Nothing to ensure: the file was checked above, and recovery re-fetches only the named file.
  options.ensure = [] {};
  auto model = ModelHub::loadWithRecovery(Repo::luxtts, root(), {file}, options,
                                          [&] { return loadModel(folder, file, vocoderComputeUnits(), stop); });
  std::lock_guard lock(mutex_);
  // A load that overlapped ours may have won; either serves.
  return vocoders_.emplace(bucket, std::move(model)).first->second;
}

void LuxTtsModelStore::unload() {
  std::lock_guard lock(mutex_);
  textEncoder_.reset();
  fmDecoder_.reset();
  vocoders_.clear();
  // repoDirectory_ is left as is, so a later vocoder() still knows the folder.
  tokenizer_.reset();
}

std::optional<fs::path> LuxTtsModelStore::repoDirectory() const {
  std::lock_guard lock(mutex_);
  return repoDirectory_;
}

}  // namespace sonalith
