#include "Sonalith/TTS/Chatterbox/Nano/ChatterboxNanoModels.hpp"

#include <string>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Sonalith/ModelNames.hpp"
#include "Sonalith/ModelRegistry.hpp"
#include "Sonalith/Repo.hpp"
#include "Sonalith/Shared/AppLogger.hpp"
#include "Sonalith/Shared/AtomicFile.hpp"
#include "Sonalith/Shared/CancellationError.hpp"
#include "Sonalith/Shared/Download/AssetDownloader.hpp"
#include "Sonalith/Shared/Download/HFClient.hpp"
#include "Sonalith/Shared/Download/ModelCache.hpp"
#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "Sonalith/Shared/ErrorDescription.hpp"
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

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Complete when the capacity's bundles validate with no partial file and the plain files exist,
// so that a cut-off download resumes.
bool cacheComplete(const fs::path& repoDir, ChatterboxNanoOutputCapacity capacity) {
  if (!ModelCache::incompleteFiles(repoDir, Names::requiredModels(capacity)).empty()) return false;
  for (auto name : Names::auxFiles) {
    if (!present(repoDir / name)) return false;
  }
  return true;
}

void ensureAuxAssets(const fs::path& repoDir, std::stop_token stop) {
  const Repo repo = Repo::chatterboxNano;
  const std::string remote(repo.remotePath());
  for (auto name : Names::auxFiles) {
    const fs::path target = repoDir / name;
    if (present(target)) continue;
    fs::create_directories(target.parent_path());
    const std::string url = ModelRegistry::resolveModelFile(
        remote, name, ModelRegistry::percentEncodePathSegments(ModelRegistry::mapRevision(remote, repo.revision())));
    const std::string body =
        AssetDownloader::fetchData(url, "chatterbox-nano " + std::string(name), HFClient::session(), logger(), stop);
    writeFileAtomically(target, body);
  }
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
    ensureAuxAssets(repoDir, stop);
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
  try {
    aux = loadAux(repoDir);
  } catch (...) {
    const auto error = std::current_exception();
    if (HFClient::offlineMode()) {
      logger().warning("Offline mode: aux assets failed to load and re-fetch blocked. " + describe(error));
      throw;
    }
    if (isCancellation(error)) throw;
    logger().warning("Aux assets failed to load (" + describe(error) + "); re-fetching");
    for (auto name : Names::auxFiles) {
      std::error_code ec;
      fs::remove(repoDir / name, ec);
    }
    ensureAuxAssets(repoDir, stop);
    aux = loadAux(repoDir);
  }
  models.capacity = capacity;
  models.tokenizer = std::move(aux.tokenizer);
  models.tables = std::move(aux.tables);
  models.voice = std::move(aux.voice);
  models.repoDir = repoDir;
  return models;
}

}  // namespace sonalith
