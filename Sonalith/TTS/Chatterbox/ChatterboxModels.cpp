#include "Sonalith/TTS/Chatterbox/ChatterboxModels.hpp"

#include <set>
#include <string>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Sonalith/ModelNames.hpp"
#include "Sonalith/Repo.hpp"
#include "Sonalith/TTS/Chatterbox/Assets/ChatterboxPlainFiles.hpp"
#include "Sonalith/Shared/AppLogger.hpp"
#include "Sonalith/Shared/Download/ModelCache.hpp"
#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "Sonalith/Shared/Download/RepoFiles.hpp"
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
  if (!ModelCache::incompleteFiles(repoDir, Names::requiredModels()).empty()) return false;
  return ChatterboxPlainFiles::allPresent(repoDir, Names::auxFiles);
}

struct Aux {
  std::shared_ptr<const ChatterboxTokenizer> tokenizer;
  std::shared_ptr<const ChatterboxTables> tables;
  std::shared_ptr<const ChatterboxTables::Voice> voice;
};

Aux loadAux(const fs::path& repoDir) {
  Aux aux;
  aux.tokenizer = std::make_shared<const ChatterboxTokenizer>(repoDir / Names::tokenizerFile);
  auto tables = std::make_shared<const ChatterboxTables>(ChatterboxTables::load(repoDir / Names::tablesFile));
  auto voice =
      std::make_shared<const ChatterboxTables::Voice>(ChatterboxTables::loadVoice(repoDir / Names::defaultVoiceFile));
  ChatterboxTables::validate(*tables, *voice);
  aux.tokenizer->validate(tables->textEmb.rows);
  aux.tables = std::move(tables);
  aux.voice = std::move(voice);
  return aux;
}

}  // namespace

ChatterboxModels ChatterboxModels::load(const std::optional<fs::path>& directory,
                                        const DownloadProgressHandler& progressHandler, std::stop_token stop) {
  const fs::path root = directory ? *directory : defaultCacheRoot();
  const fs::path repoDir = root / Repo::chatterbox.folderName();

  if (cacheComplete(repoDir)) {
    logger().info("Chatterbox assets found in cache at " + repoDir.string());
  } else {
    logger().info("Downloading Chatterbox Multilingual CoreML assets from HuggingFace\u2026");
    ModelHub::RepoDownloadOptions options;
    options.progressHandler = progressHandler;
    options.stop = stop;
    ModelHub::download(Repo::chatterbox, root, options);
    RepoFiles::fetchMissing(Repo::chatterbox, repoDir, Names::auxFiles, "chatterbox", logger(), stop);
  }

  ChatterboxModels models;
  platform::ModelConfiguration configuration;
  configuration.computeUnits = platform::ComputeUnits::cpuAndGPU;
  models.prefill = platform::Model::load(repoDir / Names::prefillFile, configuration, stop);
  models.decode = platform::Model::load(repoDir / Names::decodeFile, configuration, stop);
  models.flow = platform::Model::load(repoDir / Names::flowFile, configuration, stop);
  models.vocoder = platform::Model::load(repoDir / Names::vocoderFile, configuration, stop);

  Aux aux;
  ChatterboxPlainFiles::readWithOneRefetch(
      Repo::chatterbox, repoDir, Names::auxFiles, "chatterbox", logger(), [&] { aux = loadAux(repoDir); }, stop);
  models.tokenizer = std::move(aux.tokenizer);
  models.tables = std::move(aux.tables);
  models.voice = std::move(aux.voice);
  models.repoDir = repoDir;
  return models;
}

}  // namespace sonalith
