/*
 * Finds, downloads when needed, checks and loads the English Nano model set for one output
 * capacity. The capacity chooses the required bundles, the download variant (set only for
 * extended) and the flow and vocoder files; prefill and decode are the same for both. ensure
 * follows the same three cases as the multilingual loader. loadWithRecovery then runs the loader,
 * which opens the four models and reads the tokenizer, tables and voice through loadAux. validate
 * holds the size rules that the tables and the voice must meet.
 */
#include "Sonalith/TTS/Chatterbox/Nano/ChatterboxNanoModels.hpp"

#include <string>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Sonalith/Catalog/ModelNames.hpp"
#include "Sonalith/Catalog/Repo.hpp"
#include "Sonalith/TTS/Chatterbox/Assets/ChatterboxPlainFiles.hpp"
#include "Base/AppLogger.hpp"
#include "Sonalith/Download/ModelCache.hpp"
#include "Sonalith/Download/ModelHub.hpp"
#include "Sonalith/Download/RepoFiles.hpp"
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
  // The required bundles depend on the capacity, so a cache complete for one capacity can be
  // incomplete for the other.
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
  // The tokenizer reads three files; a failure there is not traced to one of them.
  aux.tokenizer = std::make_shared<const ChatterboxNanoTokenizer>(
      repoDir / Names::vocabFile, repoDir / Names::mergesFile, repoDir / Names::addedTokensFile);
  // Built as non-const so its two tables can be filled in place, then stored as a const pointer
  // when moved into aux.
  auto tables = std::make_shared<ChatterboxTables::Nano>();
  const auto tablesPath = repoDir / Names::tablesFile;
  ModelHub::readAsset(tablesPath, [&] {
    // The safetensors file stays in memory only inside this lambda. Only text_emb and speech_emb
    // are copied out; a missing name or a non-table tensor throws from table().
    const SafetensorsFile file(tablesPath);
    tables->textEmb = file.table("text_emb");
    tables->speechEmb = file.table("speech_emb");
  });
  const auto voicePath = repoDir / Names::defaultVoiceFile;
  auto voice = ModelHub::readAsset(
      voicePath, [&] { return std::make_shared<const ChatterboxTables::Voice>(ChatterboxTables::loadVoice(voicePath)); });
  // Tables and voice are checked first; the tokenizer check needs the row count of textEmb.
  ChatterboxNanoModels::validate(*tables, *voice);
  // This check runs outside readAsset, unlike in the multilingual loader.
  aux.tokenizer->validate(tables->textEmb.rows);
  aux.tables = std::move(tables);
  aux.voice = std::move(voice);
  return aux;
}

}  // namespace

void ChatterboxNanoModels::validate(const ChatterboxTables::Nano& t, const ChatterboxTables::Voice& v) {
  // Both table widths must be 768. The row counts are lower bounds, at least 50276 text rows and
  // 6563 speech rows, so larger tables pass.
  if (t.textEmb.cols != C::hiddenSize || t.speechEmb.cols != C::hiddenSize || t.textEmb.rows < C::textVocabSize ||
      t.speechEmb.rows < C::outputVocabSize) {
    throw ChatterboxError::malformedAsset("tables dimensions mismatch");
  }
  // The voice's conditioning width must be 768 and the prompt features 80 wide, with exactly two
  // rows per prompt token and at most 1000 rows. So 150 prompt tokens need 300 rows, and more than
  // 500 tokens can never pass. The speaker embedding must hold exactly 192 values.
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
  // This one flag drives the download variant and the choice of flow and vocoder files below.
  const bool extended = capacity == ChatterboxNanoOutputCapacity::extended;

  ModelHub::LoadOptions options;
  options.progressHandler = progressHandler;
  options.stop = stop;
  options.ensure = [&] {
    if (cacheComplete(repoDir, capacity)) {
      logger().info("Chatterbox Nano assets found in cache at " + repoDir.string());
      return;
    }
    // Complete bundles beside a missing plain file: only that file is fetched.
    if (ModelCache::incompleteFiles(repoDir, Names::requiredModels(capacity)).empty()) {
      RepoFiles::fetchMissing(Repo::chatterboxNano, repoDir, Names::auxFiles, "chatterbox-nano", logger(), stop);
      return;
    }
    logger().info("Downloading Chatterbox Nano CoreML assets from HuggingFace\u2026");
    ModelHub::RepoDownloadOptions download;
    // Standard capacity leaves variant unset and downloads the repository's default files.
    if (extended) download.variant = std::string(rawValue(capacity));
    download.progressHandler = progressHandler;
    download.stop = stop;
    ModelHub::download(Repo::chatterboxNano, root, download);
    RepoFiles::fetchMissing(Repo::chatterboxNano, repoDir, Names::auxFiles, "chatterbox-nano", logger(), stop);
  };
  // The required list is the capacity's bundles plus the shared plain files.
  auto required = Names::requiredModels(capacity);
  required.insert(Names::auxFiles.begin(), Names::auxFiles.end());

  return ModelHub::loadWithRecovery(Repo::chatterboxNano, root, required, options, [&] {
    ChatterboxNanoModels models;
    platform::ModelConfiguration configuration;
    configuration.computeUnits = platform::ComputeUnits::cpuAndGPU;
    models.prefill = ModelHub::loadModel(repoDir / Names::prefillFile, configuration, stop);
    models.decode = ModelHub::loadModel(repoDir / Names::decodeFile, configuration, stop);
    // Only the flow and vocoder differ by capacity.
    models.flow =
        ModelHub::loadModel(repoDir / (extended ? Names::flowFileExtended : Names::flowFile), configuration, stop);
    models.vocoder = ModelHub::loadModel(repoDir / (extended ? Names::vocoderFileExtended : Names::vocoderFile),
                                         configuration, stop);
    Aux aux = loadAux(repoDir);
    // The capacity is recorded in the set so later stages can tell which flow and vocoder it
    // holds.
    models.capacity = capacity;
    models.tokenizer = std::move(aux.tokenizer);
    models.tables = std::move(aux.tables);
    models.voice = std::move(aux.voice);
    models.repoDir = repoDir;
    return models;
  });
}

}  // namespace sonalith
