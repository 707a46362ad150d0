/*
 * Finds, downloads and loads the CTC mel-spectrogram and encoder models together with their token
 * vocabulary. download makes sure a variant's files exist: it loads each model through the hub,
 * which repairs a damaged copy, and fetches a missing vocabulary. load then loads both models and
 * the vocabulary through the hub's recovery paths, and downloadAndLoad runs download then load.
 * loadDirect bypasses the hub, loading each model file directly and compiling it when that fails.
 * Small helpers map each variant to its raw name, display name and repository.
 */
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModels.hpp"

#include <array>

#include "Sonalith/ASR/Parakeet/AsrModels.hpp"
#include "Sonalith/Catalog/ModelNames.hpp"
#include "Base/AppLogger.hpp"
#include "Base/CancellationError.hpp"
#include "Sonalith/Download/FileDownloader.hpp"
#include "Sonalith/Download/ModelCache.hpp"
#include "Sonalith/Download/ModelHub.hpp"
#include "Sonalith/Shared/MLModelConfigurationUtils.hpp"

namespace sonalith {
namespace fs = std::filesystem;
using platform::ComputeUnits;
using platform::ModelConfiguration;

namespace {

// Built on first use and shared by every later call.
const AppLogger& logger() {
  static const AppLogger instance("CtcModels");
  return instance;
}

const std::string melName(ModelNames::CTC::melSpectrogramPath);
const std::string encoderName(ModelNames::CTC::audioEncoderPath);
const std::string vocabularyName(ModelNames::CTC::vocabularyPath);
constexpr const char* tokenizerName = "tokenizer.json";

// Example: "models/ctc/" has no filename and becomes "models/ctc", so parent_path() then gives the
// models directory rather than the folder itself.
fs::path withoutTrailingSeparator(const fs::path& folder) {
  return folder.has_filename() ? folder : folder.parent_path();
}

// A forced download starts the set afresh but leaves whatever else the folder holds.
void removeModelSet(const fs::path& folder) {
  // Each listed entry goes with its partial download and that partial's sidecar; remove_all is
  // called without an error code, so a failed removal throws.
  for (const std::string& name : {melName, encoderName, vocabularyName, std::string(tokenizerName),
                                 std::string(ModelCache::revisionMarkerName)}) {
    const fs::path entry = folder / name;
    const fs::path partial = FileDownloader::partialPath(entry);
    for (const fs::path& path : {entry, partial, FileDownloader::sidecarPath(partial)}) fs::remove_all(path);
  }
}

ModelHub::LoadOptions hubOptions(std::stop_token stop) {
  ModelHub::LoadOptions options;
  options.config = DownloadConfig::defaultConfig();
  options.stop = stop;
  return options;
}

CtcModels::ModelPtr loadDirectly(const fs::path& folder, const std::string& file, std::string_view name,
                                 const ModelConfiguration& configuration, std::stop_token stop) {
  const fs::path location = folder / file;
  std::error_code ec;
  // symlink_status counts a link as present even when its target is missing; a status error counts
  // as absent and is reported as modelNotFound.
  if (!fs::exists(fs::symlink_status(location, ec))) throw AsrModelsError::modelNotFound(std::string(name), location);
  try {
    auto model = ModelHub::loadModel(location, configuration, stop);
    logger().info("Loaded " + std::string(name) + " directly from: " + location.string());
    return model;
  } catch (const std::exception&) {
    // Any other failure is swallowed so the compilation fallback runs, while cancellation
    // propagates.
    if (isCancellation(std::current_exception())) throw;
  }
  logger().info("Direct load failed, attempting compilation...");
  const fs::path compiled = platform::Model::compileModel(location, stop);
  // The compiled folder is removed whether loadModel returns or throws.
  struct RemoveCompiled {
    fs::path folder;
    ~RemoveCompiled() {
      std::error_code ignored;
      fs::remove_all(folder, ignored);  // the compiler's own temporary folder
    }
  } cleanup{compiled.parent_path()};
  return ModelHub::loadModel(compiled, configuration, stop);
}

}  // namespace

std::string_view rawValue(CtcModelVariant variant) {
  // Any variant other than ctc06b maps to "ctc110m".
  return variant == CtcModelVariant::ctc06b ? "ctc06b" : "ctc110m";
}

std::optional<CtcModelVariant> ctcModelVariantFromRawValue(std::string_view raw) {
  // Reverse of rawValue; an unknown string gives nullopt.
  for (auto variant : allCtcModelVariants()) {
    if (rawValue(variant) == raw) return variant;
  }
  return std::nullopt;
}

std::string_view displayName(CtcModelVariant variant) {
  return variant == CtcModelVariant::ctc06b ? "Parakeet CTC 0.6B (pure)" : "Parakeet CTC 110M (hybrid)";
}

Repo repo(CtcModelVariant variant) {
  return variant == CtcModelVariant::ctc06b ? Repo::parakeetCtc06b : Repo::parakeetCtc110m;
}

const std::vector<CtcModelVariant>& allCtcModelVariants() {
  static const std::vector<CtcModelVariant> all = {CtcModelVariant::ctc110m, CtcModelVariant::ctc06b};
  return all;
}

fs::path CtcModels::defaultCacheDirectory(CtcModelVariant variant) {
  return MLModelConfigurationUtils::defaultModelsDirectory(repo(variant).folderName());
}

bool CtcModels::modelsExist(const fs::path& at) {
  std::error_code ec;
  // The vocabulary is checked after the required models list, and the tokenizer is not needed for
  // a set to count as present.
  for (const auto& name : ModelNames::CTC::requiredModels()) {
    if (!fs::exists(at / name, ec)) return false;
  }
  return fs::exists(at / vocabularyName, ec);
}

ModelConfiguration CtcModels::defaultConfiguration() {
  return MLModelConfigurationUtils::defaultConfiguration(ComputeUnits::cpuAndNeuralEngine);
}

fs::path CtcModels::download(const std::optional<fs::path>& to, CtcModelVariant variant, bool force,
                             std::stop_token stop) {
  // The hub addresses files as parent directory plus repository folder name, which is why the
  // parent is kept separately.
  const fs::path target = withoutTrailingSeparator(to.value_or(defaultCacheDirectory(variant)));
  const std::string name(displayName(variant));
  logger().info("Preparing CTC models (" + name + ") at: " + target.string());
  const fs::path modelsDirectory = target.parent_path();
  // A forced download clears the set without checking for a complete one; otherwise a complete set
  // returns at once with no network work.
  if (force) {
    removeModelSet(target);
  } else if (modelsExist(target)) {
    logger().info("CTC models already present at: " + target.string());
    return target;
  }
  // One model per call, each with its own repair; the loaded model only proves the files.
  for (const auto& model : {melName, encoderName}) {
    throwIfCancelled(stop);
    (void)ModelHub::loadModels(repo(variant), {model}, modelsDirectory, ComputeUnits::cpuAndNeuralEngine,
                               hubOptions(stop));
  }
  // The hub checks only the bundles; a folder that lost its vocabulary gets it back here.
  std::error_code ec;
  // The check looks under the repository's own folder name inside modelsDirectory.
  if (!fs::exists(modelsDirectory / repo(variant).folderName() / vocabularyName, ec)) {
    ModelHub::RepoDownloadOptions options;
    options.additionalModelNames = {vocabularyName};
    options.stop = stop;
    ModelHub::download(repo(variant), modelsDirectory, options);
  }
  logger().info("Successfully downloaded CTC models (" + name + ")");
  return target;
}

CtcModels CtcModels::load(const fs::path& from, CtcModelVariant variant, std::stop_token stop) {
  const fs::path folder = withoutTrailingSeparator(from);
  const std::string name(displayName(variant));
  logger().info("Loading CTC models (" + name + ") from: " + folder.string());
  CtcModels models;
  models.configuration = defaultConfiguration();
  models.variant = variant;
  // Models load from the parent folder with the configuration's compute units, and cancellation
  // reaches the hub through the options.
  auto loaded = ModelHub::loadModels(repo(variant), {melName, encoderName}, folder.parent_path(),
                                     models.configuration.computeUnits, hubOptions(stop));
  models.melSpectrogram = loaded[melName];
  models.encoder = loaded[encoderName];
  // A missing or null model from the hub is reported as a loading failure.
  if (!models.melSpectrogram || !models.encoder) {
    throw AsrModelsError::loadingFailed("Failed to load CTC MelSpectrogram or AudioEncoder models");
  }
  // The vocabulary has its repair too: a damaged copy is fetched again alone.
  models.vocabulary = ModelHub::loadWithRecovery(repo(variant), folder.parent_path(), {vocabularyName}, hubOptions(stop),
                                                 [&] {
                                                   return ModelHub::readAsset(folder / vocabularyName,
                                                                              [&] { return loadVocabulary(folder); });
                                                 });
  models.directory = folder;
  logger().info("Successfully loaded CTC models (" + name + ") and vocabulary");
  return models;
}

CtcModels CtcModels::downloadAndLoad(const std::optional<fs::path>& to, CtcModelVariant variant, std::stop_token stop) {
  // Never forces a download, so files already present are loaded as they are.
  return load(download(to, variant, false, stop), variant, stop);
}

CtcModels CtcModels::loadDirect(const fs::path& from, CtcModelVariant variant, std::stop_token stop) {
  const fs::path folder = withoutTrailingSeparator(from);
  logger().info("Loading CTC models directly from: " + folder.string());
  CtcModels models;
  models.configuration = defaultConfiguration();
  models.variant = variant;
  models.melSpectrogram =
      loadDirectly(folder, melName, ModelNames::CTC::melSpectrogram, models.configuration, stop);
  models.encoder = loadDirectly(folder, encoderName, ModelNames::CTC::audioEncoder, models.configuration, stop);
  logger().info("CTC models loaded with computeUnits: " + MLModelConfigurationUtils::computeUnitsName(models.configuration.computeUnits));
  // The vocabulary is read without hub recovery, so a missing file throws modelNotFound.
  models.vocabulary = loadVocabulary(folder);
  models.directory = folder;
  logger().info("Successfully loaded CTC models directly (" + std::to_string(models.vocabulary.size()) +
                " vocab tokens)");
  return models;
}

TokenPieces CtcModels::loadVocabulary(const fs::path& from) {
  const fs::path path = from / vocabularyName;
  std::optional<TokenPieceFile> file;
  try {
    // Parse errors become loadingFailed, carrying the parser's message.
    file = readTokenPieceFile(path);
  } catch (const TokenPieceFileError& e) {
    // An empty vocabulary would make the blank id 0 and every spot meaningless.
    throw AsrModelsError::loadingFailed(std::string("CTC vocabulary: ") + e.what());
  }
  // An empty result from the reader is reported as a missing vocabulary file.
  if (!file) throw AsrModelsError::modelNotFound(vocabularyName, path);
  if (file->pieces.empty()) {
    throw AsrModelsError::loadingFailed("CTC vocabulary " + path.string() + " holds no token with a decimal id");
  }
  logger().info("Loaded CTC vocabulary with " + std::to_string(file->pieces.size()) + " tokens from " + path.string());
  return std::move(file->pieces);
}

}  // namespace sonalith
