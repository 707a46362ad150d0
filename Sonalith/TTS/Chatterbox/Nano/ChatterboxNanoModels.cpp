#include "Sonalith/TTS/Chatterbox/Nano/ChatterboxNanoModels.hpp"

#include <string>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Sonalith/ModelNames.hpp"
#include "Sonalith/Repo.hpp"
#include "Sonalith/TTS/Chatterbox/Assets/ChatterboxPlainFiles.hpp"
#include "Sonalith/Shared/AppLogger.hpp"
#include "Sonalith/Shared/Download/ModelCache.hpp"
#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "Sonalith/Shared/Download/RepoFiles.hpp"
#include "Sonalith/TTS/Chatterbox/ChatterboxError.hpp"
#include "Sonalith/TTS/Chatterbox/Nano/ChatterboxNanoConstants.hpp"
#include "Sonalith/TTS/Chatterbox/Nano/ChatterboxNanoTokenizer.hpp"
#include "Sonalith/TTS/Shared/TtsCacheDirectory.hpp"

namespace sonalith {
namespace fs = std::filesystem;
namespace Names = ModelNames::ChatterboxNano;
using C = ChatterboxNanoConstants;

namespace {

const AppLogger& logger() {
  static const AppLogger log("ChatterboxNanoModels");
  return log;
}

// Complete when the capacity's bundles validate with no partial file and the plain files exist,
// so that a cut-off download resumes.
bool cacheComplete(const fs::path& repoDir, ChatterboxNanoOutputCapacity capacity) {
  if (!ModelCache::incompleteFiles(repoDir, Names::requiredModels(capacity)).empty()) return false;
  return ChatterboxPlainFiles::allPresent(repoDir, Names::auxFiles);
}

struct Aux {
  std::shared_ptr<const ChatterboxNanoTokenizer> tokenizer;
  std::shared_ptr<const ChatterboxTables::Nano> tables;
  std::shared_ptr<const ChatterboxTables::Voice> voice;
};

Aux loadAux(const fs::path& repoDir) {
  Aux aux;
  aux.tokenizer = std::make_shared<const ChatterboxNanoTokenizer>(
      repoDir / Names::vocabFile, repoDir / Names::mergesFile, repoDir / Names::addedTokensFile);
  auto tables = std::make_shared<ChatterboxTables::Nano>();
  {
    const SafetensorsFile file(repoDir / Names::tablesFile);
    tables->textEmb = file.table("text_emb");
    tables->speechEmb = file.table("speech_emb");
  }
  auto voice =
      std::make_shared<const ChatterboxTables::Voice>(ChatterboxTables::loadVoice(repoDir / Names::defaultVoiceFile));
  ChatterboxNanoModels::validate(*tables, *voice);
  aux.tokenizer->validate(tables->textEmb.rows);
  aux.tables = std::move(tables);
  aux.voice = std::move(voice);
  return aux;
}

}  // namespace

void ChatterboxNanoModels::validate(const ChatterboxTables::Nano& t, const ChatterboxTables::Voice& v) {
  if (t.textEmb.cols != C::hiddenSize || t.speechEmb.cols != C::hiddenSize || t.textEmb.rows < C::textVocabSize ||
      t.speechEmb.rows < C::outputVocabSize) {
    throw ChatterboxError::malformedAsset("tables dimensions mismatch");
  }
  if (v.condEmb.cols != C::hiddenSize || v.promptFeat.cols != 80 || v.promptFeat.rows > C::melFrameBucket ||
      v.promptFeat.rows != 2 * static_cast<int64_t>(v.promptTokens.size()) || v.embedding.size() != 192) {
    throw ChatterboxError::malformedAsset("voice dimensions mismatch");
  }
}

ChatterboxNanoModels ChatterboxNanoModels::load(const std::optional<fs::path>& directory,
                                                ChatterboxNanoOutputCapacity capacity,
                                                const DownloadProgressHandler& progressHandler, std::stop_token stop) {
  const fs::path root = directory ? *directory : defaultCacheRoot();
  const fs::path repoDir = root / Repo::chatterboxNano.folderName();
  const bool extended = capacity == ChatterboxNanoOutputCapacity::extended;

  if (cacheComplete(repoDir, capacity)) {
    logger().info("Chatterbox Nano assets found in cache at " + repoDir.string());
  } else {
    logger().info("Downloading Chatterbox Nano CoreML assets from HuggingFace\u2026");
    ModelHub::RepoDownloadOptions options;
    if (extended) options.variant = std::string(rawValue(capacity));
    options.progressHandler = progressHandler;
    options.stop = stop;
    ModelHub::download(Repo::chatterboxNano, root, options);
    RepoFiles::fetchMissing(Repo::chatterboxNano, repoDir, Names::auxFiles, "chatterbox-nano", logger(), stop);
  }

  ChatterboxNanoModels models;
  platform::ModelConfiguration configuration;
  configuration.computeUnits = platform::ComputeUnits::cpuAndGPU;
  models.prefill = platform::Model::load(repoDir / Names::prefillFile, configuration, stop);
  models.decode = platform::Model::load(repoDir / Names::decodeFile, configuration, stop);
  models.flow =
      platform::Model::load(repoDir / (extended ? Names::flowFileExtended : Names::flowFile), configuration, stop);
  models.vocoder = platform::Model::load(repoDir / (extended ? Names::vocoderFileExtended : Names::vocoderFile),
                                         configuration, stop);

  Aux aux;
  ChatterboxPlainFiles::readWithOneRefetch(
      Repo::chatterboxNano, repoDir, Names::auxFiles, "chatterbox-nano", logger(), [&] { aux = loadAux(repoDir); }, stop);
  models.capacity = capacity;
  models.tokenizer = std::move(aux.tokenizer);
  models.tables = std::move(aux.tables);
  models.voice = std::move(aux.voice);
  models.repoDir = repoDir;
  return models;
}

}  // namespace sonalith
