/*
 * Lists, checks, downloads and loads the Paraformer file set. requiredFiles picks the encoder and
 * decoder file names by precision, and modelsExist asks the model cache whether any of them is
 * incomplete. load opens each model through loadCompiledOrPackage and reads the piece vocabulary.
 * download fetches the repository unless the folder is complete. downloadAndLoad hands the file
 * list and load to ModelHub::loadWithRecovery. download and downloadAndLoad use the same root and
 * folder.
 */
#include "Sonalith/ASR/Paraformer/ParaformerModels.hpp"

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

namespace sonalith {

namespace fs = std::filesystem;
namespace Names = ModelNames::ParaformerZh;

namespace {

const AppLogger& logger() {
  // Built on first use and reused after that.
  static const AppLogger instance("ParaformerModels");
  return instance;
}

// download and downloadAndLoad both resolve the folder here, so they agree on it.
fs::path folderUnder(const fs::path& root) { return root / Repo(Repo::paraformerLargeZh).folderName(); }

bool isInt8(ParaformerPrecision precision) { return precision == ParaformerPrecision::int8; }

std::shared_ptr<platform::Model> loadModel(std::string_view name, const fs::path& folder,
                                           const platform::ModelConfiguration& configuration, std::stop_token stop) {
  auto model = loadCompiledOrPackage(folder, name, configuration, stop);
  // A model found neither compiled nor as a package stops the whole load, naming the missing
  // model.
  if (!model) throw ASRError::processingFailed("Paraformer model not found: " + std::string(name));
  return model;
}

}  // namespace

std::set<std::string> ParaformerModels::requiredFiles(ParaformerPrecision precision) {
  const bool int8 = isInt8(precision);
  // Five names. Precision changes only the encoder and decoder files; the preprocessor, CIF weight
  // model and vocabulary are shared.
  return {std::string(Names::preprocessorFile), std::string(int8 ? Names::encoderInt8File : Names::encoderFile),
          std::string(Names::cifAlphasFile), std::string(int8 ? Names::decoderInt8File : Names::decoderFile),
          std::string(Names::vocabularyFile)};
}

bool ParaformerModels::modelsExist(const fs::path& folder, ParaformerPrecision precision) {
  return ModelCache::incompleteFiles(folder, requiredFiles(precision)).empty();
}

ParaformerModels ParaformerModels::load(const fs::path& folder, ParaformerPrecision precision, std::stop_token stop) {
  // The preprocessor runs on the processor only; the other three may also use the neural engine.
  platform::ModelConfiguration cpu;
  cpu.computeUnits = platform::ComputeUnits::cpuOnly;
  platform::ModelConfiguration accelerated;
  accelerated.computeUnits = platform::ComputeUnits::cpuAndNeuralEngine;
  const bool int8 = isInt8(precision);
  ParaformerModels models;
  // Loaded in order, so the first failing model throws and any models already loaded are discarded
  // with `models`.
  models.preprocessor = loadModel(Names::preprocessor, folder, cpu, stop);
  models.encoder = loadModel(int8 ? Names::encoderInt8 : Names::encoder, folder, accelerated, stop);
  models.cifAlphas = loadModel(Names::cifAlphas, folder, accelerated, stop);
  models.decoder = loadModel(int8 ? Names::decoderInt8 : Names::decoder, folder, accelerated, stop);
  const auto vocabulary = folder / Names::vocabularyFile;
  // The vocabulary file is parsed by loadPieceVocabulary, called through ModelHub::readAsset.
  models.vocabulary = ModelHub::readAsset(vocabulary, [&] { return loadPieceVocabulary(vocabulary); });
  logger().info("Loaded Paraformer (encoder/decoder: " + std::string(rawValue(precision)) +
                ", vocab: " + std::to_string(models.vocabulary.size()) + ")");
  return models;
}

fs::path ParaformerModels::download(ParaformerPrecision precision, bool force,
                                    const DownloadProgressHandler& progressHandler, std::stop_token stop) {
  const auto root = packageModelsRoot("Paraformer");
  const auto folder = folderUnder(root);
  // With `force`, removal errors are ignored through the error code, and the download always runs.
  if (force) {
    std::error_code ec;
    fs::remove_all(folder, ec);
  } else if (modelsExist(folder, precision)) {
    logger().info("Paraformer models already present at: " + folder.string());
    return folder;
  }
  logger().info("Downloading Paraformer models from HuggingFace...");
  ModelHub::RepoDownloadOptions options;
  options.progressHandler = progressHandler;
  options.stop = stop;
  // Downloads the repository under the root; the returned path is its folder there.
  ModelHub::download(Repo::paraformerLargeZh, root, options);
  logger().info("Successfully downloaded Paraformer models");
  return folder;
}

ParaformerModels ParaformerModels::downloadAndLoad(ParaformerPrecision precision,
                                                   const DownloadProgressHandler& progressHandler,
                                                   std::stop_token stop) {
  const auto root = packageModelsRoot("Paraformer");
  ModelHub::LoadOptions options;
  options.progressHandler = progressHandler;
  options.stop = stop;
  // The lambda loads from the same folder that download fills, with the same precision and stop
  // token.
  return ModelHub::loadWithRecovery(Repo::paraformerLargeZh, root, requiredFiles(precision), options,
                                    [&] { return load(folderUnder(root), precision, stop); });
}

}  // namespace sonalith
