// Getting a Parakeet version onto the disk and into memory through the model hub.
#include <filesystem>

#include "Sonalith/ASR/Parakeet/AsrModels.hpp"
#include "Sonalith/ASR/Parakeet/AsrModelsSupport.hpp"
#include "Sonalith/Catalog/ModelRegistry.hpp"
#include "Base/AtomicFile.hpp"
#include "Base/CancellationError.hpp"
#include "Sonalith/Download/ModelHub.hpp"
#include "Sonalith/Download/RetryPolicy.hpp"
#include "Sonalith/Shared/MLModelConfigurationUtils.hpp"

namespace sonalith {
namespace fs = std::filesystem;
using platform::ComputeUnits;
using platform::ModelConfiguration;

namespace {

// Holds a bundle name and the compute units it is loaded on; these units replace those of the base
// configuration.
struct ModelSpec {
  std::string fileName;
  ComputeUnits computeUnits;
};

// One model through the hub's load-with-recovery: the repository is downloaded when the
// cache lacks it, and a first failed load repairs the cache once.
AsrModels::ModelPtr loadThroughHub(Repo repo, const fs::path& modelsDirectory, const std::set<std::string>& required,
                                   const std::optional<std::string>& variant, const ModelSpec& spec,
                                   const ModelConfiguration& base, const DownloadProgressHandler& progress,
                                   std::stop_token stop) {
  // The bundle is read from modelsDirectory/folderName/fileName. Progress reports the compiling
  // phase at 0.5 before the load and at 1.0 after it.
  ModelHub::LoadOptions options;
  options.variant = variant;
  options.progressHandler = progress;
  options.stop = stop;
  const ModelConfiguration config = withComputeUnits(base, spec.computeUnits);
  const fs::path bundle = modelsDirectory / repo.folderName() / spec.fileName;
  return ModelHub::loadWithRecovery(repo, modelsDirectory, required, options, [&]() -> AsrModels::ModelPtr {
    if (progress) progress({0.5, DownloadPhase::compiling(spec.fileName)});
    auto model = ModelHub::loadModel(bundle, config, stop);
    if (progress) progress({1.0, DownloadPhase::compiling(spec.fileName)});
    return model;
  });
}

}  // namespace

fs::path AsrModels::download(const DownloadOptions& o, std::stop_token stop) {
  // Without a target, the default cache directory is used. Its parent is the models directory
  // passed to the hub.
  const fs::path target = o.to.value_or(defaultCacheDirectory(o.version));
  asrModelsLogger().info("Downloading ASR models to: " + target.string());
  const fs::path modelsDirectory = target.parent_path();
  const auto variantName = variant(o.version, o.encoderPrecision);
  // With force, the existing target is removed before the download starts again; symlink_status
  // means a dangling symbolic link is removed too. Without force, a complete set already on disk
  // returns at once, with no network access.
  if (o.force) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(target, ec))) fs::remove_all(target);  // throws on failure
  } else if (modelsExist(target, o.version, o.encoderPrecision)) {
    asrModelsLogger().info("ASR models already present at: " + target.string());
    return target;
  }

  // Each bundle is loaded and discarded only so that the hub fetches and compiles it. A split
  // front end keeps the preprocessor on the CPU only, and a fused one has no encoder entry.
  std::vector<ModelSpec> specs;
  if (hasFusedEncoder(o.version)) {
    specs = {{"Preprocessor.mlmodelc", ComputeUnits::cpuAndNeuralEngine},
             {decoderFile(o.version), ComputeUnits::cpuAndNeuralEngine},
             {jointFile(o.version), ComputeUnits::cpuAndNeuralEngine}};
  } else {
    specs = {{"Preprocessor.mlmodelc", ComputeUnits::cpuOnly},
             {encoderFile(o.version, o.encoderPrecision), ComputeUnits::cpuAndNeuralEngine},
             {decoderFile(o.version), ComputeUnits::cpuAndNeuralEngine},
             {jointFile(o.version), ComputeUnits::cpuAndNeuralEngine}};
  }
  const auto required = requiredFiles(o.version, o.encoderPrecision);
  for (const auto& spec : specs) {
    (void)loadThroughHub(repo(o.version), modelsDirectory, required, variantName, spec, defaultConfiguration(),
                         o.progressHandler, stop);
  }
  // The vocabulary is checked separately because none of the bundle loads above reads it.
  ensureVocabularyDownloaded(o.version, o.encoderPrecision, target, stop);
  asrModelsLogger().info("Successfully downloaded ASR models");
  return target;
}

// The precision is unused. If the vocabulary already exists in the repository folder, the call
// returns with nothing fetched.
void AsrModels::ensureVocabularyDownloaded(AsrModelVersion version, ParakeetEncoderPrecision,
                                           const fs::path& targetDir, std::stop_token stop) {
  const std::string file = vocabularyFile(version);
  const fs::path path = repositoryFolder(targetDir, version) / file;
  std::error_code ec;
  if (fs::exists(path, ec)) return;
  asrModelsLogger().info("Vocabulary " + file + " missing after model download; fetching directly");
  const Repo r = repo(version);
  // The same revision as the models, so a pinned repository gets its own vocabulary.
  const std::string url = ModelRegistry::resolveModel(
      ModelRegistry::mapRepoPath(r.remotePath()), file,
      ModelRegistry::percentEncodePathSegments(ModelRegistry::mapRevision(r.remotePath(), r.revision())));
  const std::string bytes = ModelHub::fetchFile(url, file, 4, 1.0, stop);
  fs::create_directories(path.parent_path());
  // The file is written atomically, so an interrupted write cannot leave a partial file that the
  // existence check above would accept.
  writeFileAtomically(path, bytes);
  // The size is in whole kilobytes by integer division: 1500 bytes logs as 1 KB.
  asrModelsLogger().info("Downloaded vocabulary " + file + " (" + std::to_string(bytes.size() / 1024) + " KB)");
}

AsrModels AsrModels::load(const fs::path& from, const LoadOptions& o, std::stop_token stop) {
  asrModelsLogger().info("Loading ASR models from: " + from.string());
  const ModelConfiguration config = o.configuration.value_or(defaultConfiguration());
  // from is treated as the repository folder. Its parent is the models directory given to the hub,
  // and the CTC head and vocabulary are found through repositoryFolder(from).
  const fs::path modelsDirectory = from.parent_path();
  const auto variantName = variant(o.version, o.encoderPrecision);
  const auto required = requiredFiles(o.version, o.encoderPrecision);
  const Repo r = repo(o.version);

  AsrModels models;
  models.version = o.version;
  models.configuration = config;

  // A fused version loads only the preprocessor, on the configured units. A split version keeps
  // the preprocessor on the CPU only, and encoderComputeUnits may override the encoder's units.
  std::vector<ModelSpec> frontEnd;
  if (hasFusedEncoder(o.version)) {
    frontEnd = {{"Preprocessor.mlmodelc", config.computeUnits}};
  } else {
    frontEnd = {{"Preprocessor.mlmodelc", ComputeUnits::cpuOnly},
                {encoderFile(o.version, o.encoderPrecision), o.encoderComputeUnits.value_or(config.computeUnits)}};
  }
  for (const auto& spec : frontEnd) {
    auto model = loadThroughHub(r, modelsDirectory, required, variantName, spec, config, o.progressHandler, stop);
    // A null model is skipped here; the checks after the loop catch it and name the missing part.
    if (!model) continue;
    asrModelsLogger().info("Loaded " + spec.fileName + " with compute units: " + MLModelConfigurationUtils::computeUnitsName(spec.computeUnits));
    // The preprocessor is told apart from the encoder by its fixed bundle name.
    if (spec.fileName == "Preprocessor.mlmodelc") {
      models.preprocessor = model;
    } else {
      models.encoder = model;
    }
  }
  if (!models.preprocessor) throw AsrModelsError::loadingFailed("Failed to load preprocessor model");
  if (!hasFusedEncoder(o.version) && !models.encoder) {
    throw AsrModelsError::loadingFailed("Failed to load encoder model (required for split frontend)");
  }
  models.decoder = loadThroughHub(r, modelsDirectory, required, variantName,
                                  {decoderFile(o.version), config.computeUnits}, config, o.progressHandler, stop);
  if (!models.decoder) throw AsrModelsError::loadingFailed("Failed to load decoder model");
  const std::string joint = jointFile(o.version);
  models.joint = loadThroughHub(r, modelsDirectory, required, variantName, {joint, config.computeUnits}, config,
                                o.progressHandler, stop);
  if (!models.joint) {
    throw AsrModelsError::loadingFailed(
        "Failed to load joint model " + joint +
        (o.version == AsrModelVersion::v3 ? " (required for v3; delete the models directory to force a fresh download)"
                                          : ""));
  }
  asrModelsLogger().info("Loaded " + joint);
  // The outputs are checked before the optional CTC head and the vocabulary, so a misshapen set
  // fails before any further download.
  models.validateOutputs();

  // Only tdtCtc110m gets a CTC head. A copy in the local repository folder is tried first. After
  // that comes the separate CTC repository, whose only required file is the head and which has no
  // variant.
  if (o.version == AsrModelVersion::tdtCtc110m) {
    const fs::path local = repositoryFolder(from, o.version) / ModelNames::ASR::ctcHeadFile;
    std::error_code ec;
    if (fs::exists(local, ec)) {
      try {
        models.ctcHead = ModelHub::loadModel(local, withComputeUnits(config, config.computeUnits), stop);
        asrModelsLogger().info("[Beta] Loaded CTC head model from local directory");
      } catch (const std::exception&) {
        // Load failures of the optional head are logged and ignored, but a cancellation is
        // rethrown.
        if (isCancellation(std::current_exception())) throw;
        asrModelsLogger().warning("CTC head model found but failed to load: " + local.string());
      }
    }
    if (!models.ctcHead) {
      try {
        models.ctcHead = loadThroughHub(Repo::parakeetCtc110m, modelsDirectory,
                                        {std::string(ModelNames::ASR::ctcHeadFile)}, std::nullopt,
                                        {std::string(ModelNames::ASR::ctcHeadFile), config.computeUnits}, config,
                                        o.progressHandler, stop);
        if (models.ctcHead) asrModelsLogger().info("[Beta] Loaded CTC head model from HF repo");
      } catch (const std::exception& e) {
        // The head is optional, but a caller that asked to stop must not get a model set.
        if (isCancellation(std::current_exception())) throw;
        asrModelsLogger().warning(std::string("CTC head model not available: ") + e.what());
      }
    }
  }

  // The vocabulary has its repair too: a damaged copy is fetched again alone.
  const std::string vocabularyName = vocabularyFile(o.version);
  const fs::path vocabularyPath = repositoryFolder(from, o.version) / vocabularyName;
  ModelHub::LoadOptions vocabularyLoad;
  vocabularyLoad.variant = variantName;
  vocabularyLoad.stop = stop;
  // Only the vocabulary file is listed as required, and the v3 variant is passed along. The parse
  // is done by loadVocabulary, which resolves the same path as vocabularyPath.
  models.vocabulary = ModelHub::loadWithRecovery(r, modelsDirectory, {vocabularyName}, vocabularyLoad, [&] {
    return ModelHub::readAsset(vocabularyPath, [&] {
      return std::make_shared<const Vocabulary>(loadVocabulary(from, o.version));
    });
  });
  asrModelsLogger().info("Successfully loaded all ASR models with optimized compute units");
  return models;
}

// Downloads without force and then loads from the folder the download returned, so a set that is
// already complete loads without fetching.
AsrModels AsrModels::downloadAndLoad(const std::optional<fs::path>& to, const LoadOptions& o, std::stop_token stop) {
  DownloadOptions d;
  d.to = to;
  d.version = o.version;
  d.encoderPrecision = o.encoderPrecision;
  d.progressHandler = o.progressHandler;
  return load(download(d, stop), o, stop);
}

// Always loads the int8 encoder from the requested version's default cache, whatever precision the
// options carry.
AsrModels AsrModels::loadFromCache(const LoadOptions& options, std::stop_token stop) {
  LoadOptions o = options;
  o.encoderPrecision = ParakeetEncoderPrecision::int8;
  return load(defaultCacheDirectory(o.version), o, stop);
}

// Replaces the options' version and precision with v3 and int8. Without a folder, the v3 default
// cache is used.
AsrModels AsrModels::loadWithAutoRecovery(const std::optional<fs::path>& from, LoadOptions o, std::stop_token stop) {
  o.version = AsrModelVersion::v3;
  o.encoderPrecision = ParakeetEncoderPrecision::int8;
  return load(from.value_or(defaultCacheDirectory(AsrModelVersion::v3)), o, stop);
}

}  // namespace sonalith
