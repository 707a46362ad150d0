/*
 * Locates, downloads and loads the Canary model set. download resolves the folder under the
 * package's models root and fetches the precision's variant from the hub unless every required
 * file is complete. load builds the four models with precision-dependent names and compute units,
 * then the tokenizer from the vocabulary file. downloadAndLoad ties them together through
 * ModelHub::loadWithRecovery; its ensure step stores the folder that its load step then reads.
 */
#include "Sonalith/ASR/Canary/CanaryModels.hpp"

#include <string_view>
#include <system_error>

#include "Sonalith/Catalog/ModelNames.hpp"
#include "Sonalith/Catalog/Repo.hpp"
#include "Sonalith/Shared/ASRError.hpp"
#include "Base/AppLogger.hpp"
#include "Sonalith/Download/BundleLoading.hpp"
#include "Sonalith/Download/ModelCache.hpp"
#include "Sonalith/Download/ModelHub.hpp"

namespace sonalith {

namespace fs = std::filesystem;
namespace Names = ModelNames::Canary;

namespace {

// Created on first use and shared by every function here.
const AppLogger& logger() {
  static const AppLogger instance("CanaryModels");
  return instance;
}

fs::path folderUnder(const fs::path& root) { return root / Repo(Repo::canary1bV2).folderName(); }

// int4, and any value outside the listed cases, selects the int4 file.
std::string_view encoderName(CanaryPrecision precision) {
  switch (precision) {
    case CanaryPrecision::fp16: return Names::encoder;
    case CanaryPrecision::int8: return Names::encoderInt8;
    case CanaryPrecision::int4: break;
  }
  return Names::encoderInt4;
}

// The same fallback as encoderName.
std::string_view decoderName(CanaryPrecision precision) {
  switch (precision) {
    case CanaryPrecision::fp16: return Names::decoder;
    case CanaryPrecision::int8: return Names::decoderInt8;
    case CanaryPrecision::int4: break;
  }
  return Names::decoderInt4;
}

// Sets only the compute units. A null result from loadCompiledOrPackage becomes
// ASRError::processingFailed naming the model.
std::shared_ptr<platform::Model> loadModel(std::string_view name, const fs::path& folder,
                                           platform::ComputeUnits units, std::stop_token stop) {
  platform::ModelConfiguration configuration;
  configuration.computeUnits = units;
  auto model = loadCompiledOrPackage(folder, name, configuration, stop);
  if (!model) throw ASRError::processingFailed("Canary model not found: " + std::string(name));
  return model;
}

}  // namespace

std::set<std::string> CanaryModels::requiredFiles(CanaryPrecision precision) { return Names::requiredModels(precision); }

bool CanaryModels::modelsExist(const fs::path& folder, CanaryPrecision precision) {
  return ModelCache::incompleteFiles(folder, requiredFiles(precision)).empty();
}

// With force, the folder is removed first, and removal errors are swallowed through error_code so
// a fresh download still follows. Without force, a complete folder returns at once. The hub writes
// under root, and the returned path is the repo folder inside it.
fs::path CanaryModels::download(CanaryPrecision precision, bool force, const DownloadProgressHandler& progressHandler,
                                std::stop_token stop) {
  const auto root = packageModelsRoot("Canary");
  const auto folder = folderUnder(root);
  if (force) {
    std::error_code ec;
    fs::remove_all(folder, ec);
  } else if (modelsExist(folder, precision)) {
    logger().info("Canary models already present at: " + folder.string());
    return folder;
  }
  logger().info("Downloading Canary models (" + std::string(rawValue(precision)) + ") from HuggingFace...");
  ModelHub::RepoDownloadOptions options;
  options.variant = std::string(rawValue(precision));
  options.progressHandler = progressHandler;
  options.stop = stop;
  ModelHub::download(Repo::canary1bV2, root, options);
  logger().info("Successfully downloaded Canary models");
  return folder;
}

CanaryModels CanaryModels::load(const fs::path& folder, CanaryPrecision precision, std::stop_token stop) {
  using platform::ComputeUnits;
  const auto heavyUnits = precision == CanaryPrecision::int8 ? ComputeUnits::cpuOnly : ComputeUnits::cpuAndNeuralEngine;
  CanaryModels models;
  models.preprocessor = loadModel(Names::preprocessor, folder, ComputeUnits::cpuOnly, stop);
  models.encoder = loadModel(encoderName(precision), folder, heavyUnits, stop);
  models.decoder = loadModel(decoderName(precision), folder, heavyUnits, stop);
  models.projection = loadModel(Names::projection, folder, ComputeUnits::cpuAndNeuralEngine, stop);
  const auto vocabulary = folder / Names::vocabularyFile;
  models.tokenizer = ModelHub::readAsset(vocabulary, [&] { return std::make_shared<const Tokenizer>(vocabulary); });
  logger().info("Loaded Canary (encoder/decoder: " + std::string(rawValue(precision)) + ")");
  return models;
}

CanaryModels CanaryModels::downloadAndLoad(CanaryPrecision precision, const DownloadProgressHandler& progressHandler,
                                           std::stop_token stop) {
  fs::path folder;
  ModelHub::LoadOptions options;
  options.variant = std::string(rawValue(precision));
  options.progressHandler = progressHandler;
  options.stop = stop;
  // Runs download without force, so only missing or incomplete files cause a fetch, and records
  // the folder for the load step.
  options.ensure = [&] { folder = download(precision, false, progressHandler, stop); };
  // The vocabulary file joins the catalogue's list, so its absence also counts as incomplete; the
  // set keeps a single entry if it is already listed.
  auto required = requiredFiles(precision);
  required.insert(std::string(Names::vocabularyFile));
  return ModelHub::loadWithRecovery(Repo::canary1bV2, packageModelsRoot("Canary"), required, options,
                                    [&] { return load(folder, precision, stop); });
}

}  // namespace sonalith
