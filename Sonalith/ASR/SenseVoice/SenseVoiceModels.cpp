/*
 * Finds, downloads and loads the SenseVoice Small files. requiredFiles is the precision's model
 * set plus the vocabulary file, and both modelsExist and downloadAndLoad judge a folder by that
 * set. load builds the set in the order preprocessor, encoder, vocabulary, so a failure in any
 * step returns nothing. download only fetches files, and downloadAndLoad hands load to
 * ModelHub::loadWithRecovery as the step to run. All paths sit in the repository's folder under
 * the package's "SenseVoice" models root.
 */
#include "Sonalith/ASR/SenseVoice/SenseVoiceModels.hpp"

#include <string_view>
#include <system_error>

#include "Sonalith/ASR/Shared/PieceVocabulary.hpp"
#include "Sonalith/Catalog/ModelNames.hpp"
#include "Sonalith/Catalog/Repo.hpp"
#include "Sonalith/Shared/ASRError.hpp"
#include "Base/AppLogger.hpp"
#include "Sonalith/Download/BundleLoading.hpp"
#include "Sonalith/Download/ModelCache.hpp"
#include "Sonalith/Download/ModelHub.hpp"
#include "Sonalith/Shared/MultiArrayHelpers.hpp"

namespace sonalith {

namespace fs = std::filesystem;
namespace Names = ModelNames::SenseVoice;

namespace {

// Built on first use and shared by every function in this file.
const AppLogger& logger() {
  static const AppLogger instance("SenseVoiceModels");
  return instance;
}

fs::path folderUnder(const fs::path& root) { return root / Repo(Repo::senseVoiceSmall).folderName(); }

// fp16 has no case of its own. It, and any value outside the three cases, falls through to the
// plain encoder name.
std::string_view encoderName(SenseVoiceEncoderPrecision precision) {
  switch (precision) {
    case SenseVoiceEncoderPrecision::int8: return Names::encoderInt8;
    case SenseVoiceEncoderPrecision::fp32: return Names::encoderFp32;
    case SenseVoiceEncoderPrecision::fp16: break;
  }
  return Names::encoder;
}

std::shared_ptr<platform::Model> loadModel(std::string_view name, const fs::path& folder,
                                           platform::ComputeUnits units, std::stop_token stop) {
  platform::ModelConfiguration configuration;
  configuration.computeUnits = units;
  auto model = loadCompiledOrPackage(folder, name, configuration, stop);
  // If neither the compiled lookup nor the package lookup finds the model, this throws an error
  // naming the file, so callers never get a null member.
  if (!model) throw ASRError::processingFailed("SenseVoice model not found: " + std::string(name));
  return model;
}

}  // namespace

std::set<std::string> SenseVoiceModels::requiredFiles(SenseVoiceEncoderPrecision precision) {
  auto files = Names::requiredModels(rawValue(precision));
  files.emplace(Names::vocabularyFile);
  return files;
}

bool SenseVoiceModels::modelsExist(const fs::path& folder, SenseVoiceEncoderPrecision precision) {
  return ModelCache::incompleteFiles(folder, requiredFiles(precision)).empty();
}

TokenPieces SenseVoiceModels::loadVocabulary(const fs::path& folder) {
  const auto file = folder / Names::vocabularyFile;
  return ModelHub::readAsset(file, [&] { return loadPieceVocabulary(file); });
}

SenseVoiceModels SenseVoiceModels::load(const fs::path& folder, SenseVoiceEncoderPrecision precision,
                                        std::stop_token stop) {
  SenseVoiceModels models;
  models.preprocessor = loadModel(Names::preprocessor, folder, platform::ComputeUnits::cpuOnly, stop);
  // Only fp32 may run on every compute unit. The other precisions are limited to the processor and
  // the neural engine.
  models.encoder = loadModel(encoderName(precision), folder,
                             precision == SenseVoiceEncoderPrecision::fp32 ? platform::ComputeUnits::all
                                                                            : platform::ComputeUnits::cpuAndNeuralEngine,
                             stop);
  models.vocabulary = loadVocabulary(folder);
  logger().info("Loaded SenseVoice (encoder: " + std::string(rawValue(precision)) +
                ", vocab: " + std::to_string(models.vocabulary.size()) + ")");
  return models;
}

fs::path SenseVoiceModels::download(SenseVoiceEncoderPrecision precision, bool force,
                                    const DownloadProgressHandler& progressHandler, std::stop_token stop) {
  // The hub receives the root itself, while the existence check and the returned value use the
  // root joined with the repository's folder name.
  const auto root = packageModelsRoot("SenseVoice");
  const auto folder = folderUnder(root);
  if (force) {
    std::error_code ec;
    // Removal errors go into the error code and are ignored, and the download then runs over
    // whatever is left.
    fs::remove_all(folder, ec);
  } else if (modelsExist(folder, precision)) {
    logger().info("SenseVoice models already present at: " + folder.string());
    return folder;
  }
  logger().info("Downloading SenseVoice models from HuggingFace...");
  ModelHub::RepoDownloadOptions options;
  // The precision's raw text picks the repository variant. requiredFiles passes the same text to
  // the catalogue.
  options.variant = std::string(rawValue(precision));
  options.progressHandler = progressHandler;
  options.stop = stop;
  ModelHub::download(Repo::senseVoiceSmall, root, options);
  logger().info("Successfully downloaded SenseVoice models");
  return folder;
}

SenseVoiceModels SenseVoiceModels::downloadAndLoad(SenseVoiceEncoderPrecision precision,
                                                   const DownloadProgressHandler& progressHandler,
                                                   std::stop_token stop) {
  const auto root = packageModelsRoot("SenseVoice");
  ModelHub::LoadOptions options;
  options.variant = std::string(rawValue(precision));
  options.progressHandler = progressHandler;
  options.stop = stop;
  // The lambda captures by reference, so it may only run during this call. It loads from the same
  // folder that the required files are checked in.
  return ModelHub::loadWithRecovery(Repo::senseVoiceSmall, root, requiredFiles(precision), options,
                                    [&] { return load(folderUnder(root), precision, stop); });
}

}  // namespace sonalith
