/*
 * Finds, downloads when needed, and loads the NeuTTS model set. load chooses the root folder and
 * prepares an ensure step. That step downloads the repository unless cacheComplete finds every
 * required model, the tokenizer file and each speaker reference. load also builds the list of
 * required files and passes both, with a loader, to ModelHub::loadWithRecovery. The loader opens
 * the three models on different compute units and reads the tokenizer and each speaker's reference
 * through ModelHub::readAsset.
 */
#include "Sonalith/TTS/NeuTts/NeuTtsModels.hpp"

#include <string>
#include <vector>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Sonalith/Catalog/ModelNames.hpp"
#include "Sonalith/Catalog/Repo.hpp"
#include "Base/AppLogger.hpp"
#include "Sonalith/Download/ModelCache.hpp"
#include "Sonalith/Download/ModelHub.hpp"
#include "Sonalith/Download/RepoFiles.hpp"
#include "Sonalith/TTS/NeuTts/NeuTtsConstants.hpp"
#include "Sonalith/TTS/NeuTts/Tokenizer/NeuTtsBpeTokenizer.hpp"
#include "Sonalith/TTS/Shared/TtsCacheDirectory.hpp"

namespace sonalith {
namespace fs = std::filesystem;
namespace Names = ModelNames::NeuTts;

namespace {

const AppLogger& logger() {
  static const AppLogger log("NeuTtsModels");
  return log;
}

bool present(const fs::path& p) {
  std::error_code ec;
  // With an error code, symlink_status does not throw, and a failed query reads as absent. A
  // dangling symlink still counts as present, because the link itself exists.
  return fs::exists(fs::symlink_status(p, ec));
}

std::string referencePath(std::string_view speaker) { return "samples/" + std::string(speaker) + ".json"; }

// Bundles count only when complete, so a download cut off midway is resumed.
bool cacheComplete(const fs::path& repoDir) {
  // Only the models go through ModelCache::incompleteFiles. The tokenizer and the speaker
  // references are checked by presence alone.
  if (!ModelCache::incompleteFiles(repoDir, Names::requiredModels()).empty()) return false;
  if (!present(repoDir / Names::tokenizerFile)) return false;
  for (auto speaker : NeuTtsConstants::speakers) {
    if (!present(repoDir / referencePath(speaker))) return false;
  }
  return true;
}

void ensureSpeakerReferences(const fs::path& repoDir, std::stop_token stop) {
  std::vector<std::string> paths;
  for (auto speaker : NeuTtsConstants::speakers) paths.push_back(referencePath(speaker));
  // These string_views point into paths, which must stay alive until fetchMissing returns.
  const std::vector<std::string_view> files(paths.begin(), paths.end());
  RepoFiles::fetchMissing(Repo::neuTts, repoDir, files, "neutts", logger(), stop);
}

std::shared_ptr<platform::Model> loadModel(const fs::path& bundle, platform::ComputeUnits units,
                                           std::stop_token stop) {
  platform::ModelConfiguration configuration;
  configuration.computeUnits = units;
  return ModelHub::loadModel(bundle, configuration, stop);
}

}  // namespace

NeuTtsModels NeuTtsModels::load(const std::optional<fs::path>& directory,
                                const DownloadProgressHandler& progressHandler, std::stop_token stop) {
  // The repository folder is named by Repo::neuTts beneath whichever root is used, given or
  // default.
  const fs::path root = directory ? *directory : defaultCacheRoot();
  const fs::path repoDir = root / Repo::neuTts.folderName();

  ModelHub::LoadOptions options;
  options.progressHandler = progressHandler;
  options.stop = stop;
  // The ensure lambda captures root, repoDir, progressHandler and stop by reference. It is valid
  // only while load is running, which holds because options is local to this call.
  options.ensure = [&] {
    if (cacheComplete(repoDir)) {
      logger().info("NeuTTS-2E assets found in cache at " + repoDir.string());
      return;
    }
    logger().info("Downloading NeuTTS-2E CoreML assets from HuggingFace\u2026");
    ModelHub::RepoDownloadOptions download;
    download.progressHandler = progressHandler;
    download.stop = stop;
    ModelHub::download(Repo::neuTts, root, download);
    // References are fetched after the repository download as well, so a set whose models arrived
    // without some reference still ends up with all of them.
    ensureSpeakerReferences(repoDir, stop);
  };
  // This is the same set of files that cacheComplete checks: the models, the tokenizer and every
  // speaker reference.
  auto required = Names::requiredModels();
  required.insert(std::string(Names::tokenizerFile));
  for (auto speaker : NeuTtsConstants::speakers) required.insert(referencePath(speaker));

  return ModelHub::loadWithRecovery(Repo::neuTts, root, required, options, [&] {
    NeuTtsModels models;
    models.prefill = loadModel(repoDir / Names::prefillFile, platform::ComputeUnits::all, stop);
    models.decode = loadModel(repoDir / Names::decodeFile, platform::ComputeUnits::cpuAndGPU, stop);
    models.codec = loadModel(repoDir / Names::codecFile, platform::ComputeUnits::cpuAndNeuralEngine, stop);
    const auto tokenizerPath = repoDir / Names::tokenizerFile;
    models.tokenizer =
        ModelHub::readAsset(tokenizerPath, [&] { return std::make_shared<const NeuTtsBpeTokenizer>(tokenizerPath); });
    for (auto speaker : NeuTtsConstants::speakers) {
      const auto file = repoDir / referencePath(speaker);
      models.references.emplace(speaker,
                                ModelHub::readAsset(file, [&] { return NeuTtsPrompt::readSpeakerReference(file); }));
    }
    models.repoDir = repoDir;
    return models;
  });
}

}  // namespace sonalith
