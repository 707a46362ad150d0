/*
 * Finds, downloads when needed, and loads the multilingual model set. cacheComplete decides
 * whether the cache can be used as it is. The ensure step inside load then chooses between doing
 * nothing, fetching only the plain files, or a full repository download followed by those files.
 * loadWithRecovery runs the loader, which opens the four models and calls loadAux for the
 * tokenizer, tables and voice. loadAux reads each plain file through ModelHub::readAsset under its
 * own path and checks the three against one another before handing them out.
 */
#include "Sonalith/TTS/Chatterbox/ChatterboxModels.hpp"

#include <set>
#include <string>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Sonalith/Catalog/ModelNames.hpp"
#include "Sonalith/Catalog/Repo.hpp"
#include "Sonalith/TTS/Chatterbox/Assets/ChatterboxPlainFiles.hpp"
#include "Base/AppLogger.hpp"
#include "Sonalith/Download/ModelCache.hpp"
#include "Sonalith/Download/ModelHub.hpp"
#include "Sonalith/Download/RepoFiles.hpp"
#include "Sonalith/TTS/Chatterbox/Tokenizer/ChatterboxTokenizer.hpp"
#include "Sonalith/TTS/Shared/TtsCacheDirectory.hpp"

namespace sonalith {
namespace fs = std::filesystem;
namespace Names = ModelNames::Chatterbox;

namespace {

const AppLogger& logger() {
  static const AppLogger log("ChatterboxModels");
  return log;
}

// Complete when every bundle validates with no partial file in it and the plain files exist:
// a download cut off midway is resumed rather than taken for a cache hit.
bool cacheComplete(const fs::path& repoDir) {
  // Any entry returned for the required bundles means the cache is not complete, and the plain
  // files are not looked at.
  if (!ModelCache::incompleteFiles(repoDir, Names::requiredModels()).empty()) return false;
  return ChatterboxPlainFiles::allPresent(repoDir, Names::auxFiles);
}

// The three read-only plain-file assets, held here until they are moved into the model set.
struct Aux {
  std::shared_ptr<const ChatterboxTokenizer> tokenizer;
  std::shared_ptr<const ChatterboxTables> tables;
  std::shared_ptr<const ChatterboxTables::Voice> voice;
};

Aux loadAux(const fs::path& repoDir) {
  Aux aux;
  const auto tokenizerPath = repoDir / Names::tokenizerFile;
  const auto tablesPath = repoDir / Names::tablesFile;
  const auto voicePath = repoDir / Names::defaultVoiceFile;
  aux.tokenizer = ModelHub::readAsset(tokenizerPath, [&] { return std::make_shared<const ChatterboxTokenizer>(tokenizerPath); });
  auto tables = ModelHub::readAsset(
      tablesPath, [&] { return std::make_shared<const ChatterboxTables>(ChatterboxTables::load(tablesPath)); });
  auto voice = ModelHub::readAsset(
      voicePath, [&] { return std::make_shared<const ChatterboxTables::Voice>(ChatterboxTables::loadVoice(voicePath)); });
  // Tables and voice are checked against each other first; the tokenizer check after this needs
  // the row count of textEmb.
  ChatterboxTables::validate(*tables, *voice);
  // This check runs under the tokenizer's path rather than the tables' path, so a vocabulary
  // mismatch is charged to the tokenizer file.
  ModelHub::readAsset(tokenizerPath, [&] { aux.tokenizer->validate(tables->textEmb.rows); });
  aux.tables = std::move(tables);
  aux.voice = std::move(voice);
  return aux;
}

}  // namespace

ChatterboxModels ChatterboxModels::load(const std::optional<fs::path>& directory,
                                        const DownloadProgressHandler& progressHandler, std::stop_token stop) {
  // The repository folder sits under the chosen root; download targets root, and every asset path
  // below is built from repoDir.
  const fs::path root = directory ? *directory : defaultCacheRoot();
  const fs::path repoDir = root / Repo::chatterbox.folderName();

  ModelHub::LoadOptions options;
  options.progressHandler = progressHandler;
  options.stop = stop;
  // The lambda captures repoDir, progressHandler and stop by reference and does not copy them.
  options.ensure = [&] {
    if (cacheComplete(repoDir)) {
      logger().info("Chatterbox assets found in cache at " + repoDir.string());
      return;
    }
    // Complete bundles beside a missing plain file: only that file is fetched.
    if (ModelCache::incompleteFiles(repoDir, Names::requiredModels()).empty()) {
      RepoFiles::fetchMissing(Repo::chatterbox, repoDir, Names::auxFiles, "chatterbox", logger(), stop);
      return;
    }
    logger().info("Downloading Chatterbox Multilingual CoreML assets from HuggingFace\u2026");
    ModelHub::RepoDownloadOptions download;
    download.progressHandler = progressHandler;
    download.stop = stop;
    ModelHub::download(Repo::chatterbox, root, download);
    // After the full download, any plain file still absent is fetched on its own.
    RepoFiles::fetchMissing(Repo::chatterbox, repoDir, Names::auxFiles, "chatterbox", logger(), stop);
  };
  // The list handed to loadWithRecovery is the model bundles plus the plain files.
  auto required = Names::requiredModels();
  required.insert(Names::auxFiles.begin(), Names::auxFiles.end());

  return ModelHub::loadWithRecovery(Repo::chatterbox, root, required, options, [&] {
    ChatterboxModels models;
    platform::ModelConfiguration configuration;
    // All four models use the same configuration, CPU and GPU.
    configuration.computeUnits = platform::ComputeUnits::cpuAndGPU;
    models.prefill = ModelHub::loadModel(repoDir / Names::prefillFile, configuration, stop);
    models.decode = ModelHub::loadModel(repoDir / Names::decodeFile, configuration, stop);
    models.flow = ModelHub::loadModel(repoDir / Names::flowFile, configuration, stop);
    models.vocoder = ModelHub::loadModel(repoDir / Names::vocoderFile, configuration, stop);
    // The plain files are read after the four models; a throw from either step leaves no set
    // returned.
    Aux aux = loadAux(repoDir);
    models.tokenizer = std::move(aux.tokenizer);
    models.tables = std::move(aux.tables);
    models.voice = std::move(aux.voice);
    models.repoDir = repoDir;
    return models;
  });
}

}  // namespace sonalith
