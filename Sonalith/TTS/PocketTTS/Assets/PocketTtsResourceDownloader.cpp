/*
 * Keeps the PocketTTS repository folder on disk stocked with what synthesis and voice cloning
 * read. ensureModels checks a language pack against the model set required for the precision and
 * placement. When that set is whole it only back-fills single constants files; otherwise it
 * downloads the pack's subfolder, filtered by shouldSkipAsset. Single files go through fetchInto,
 * one GET written atomically, while folders and model bundles go through ModelHub::download with
 * folderOptions. Failures on optional files are logged and swallowed, but every catch rethrows a
 * cancellation. The disk and the function-local logger are the only shared state.
 */
#include "Sonalith/TTS/PocketTTS/Assets/PocketTtsResourceDownloader.hpp"

#include <algorithm>
#include <vector>

#include "Sonalith/Catalog/ModelNamesSynthesis.hpp"
#include "Sonalith/Catalog/ModelRegistry.hpp"
#include "Sonalith/Catalog/Repo.hpp"
#include "Base/AtomicFile.hpp"
#include "Base/CancellationError.hpp"
#include "Sonalith/Download/AssetDownloader.hpp"
#include "Sonalith/Download/HubRegistry.hpp"
#include "Sonalith/Download/ModelCache.hpp"
#include "Sonalith/Download/ModelHub.hpp"
#include "Base/ErrorDescription.hpp"
#include "Sonalith/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonalith/TTS/Shared/TtsCacheDirectory.hpp"

namespace sonalith::PocketTtsResourceDownloader {

namespace fs = std::filesystem;
namespace Names = ModelNames::PocketTTS;

namespace {

// Any precision other than fp16 is named "int8". The text appears only in log lines.
std::string precisionName(PocketTtsPrecision precision) {
  return precision == PocketTtsPrecision::fp16 ? "fp16" : "int8";
}

// Builds the repository-relative hub path of a file in a pack's constants folder, the same place
// the file has locally under the language root.
std::string constantsPath(PocketTtsLanguage language, const std::string& file) {
  return repoSubdirectory(language) + "/" + std::string(Names::constantsBinDir) + "/" + file;
}

// The error_code overload turns I/O or permission errors into false instead of throwing. Any
// existing entry counts, so a half-written bundle folder is "present"; isComplete is the stricter
// test.
bool isPresent(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// True only when ModelCache reports nothing incomplete for `name` under `folder`. Unlike
// isPresent, this test fails on a cut-off bundle.
bool isComplete(const fs::path& folder, const std::string& name) {
  return ModelCache::incompleteFiles(folder, {name}).empty();
}

// Every folder or bundle download here uses the same settings. The caller's stop token is passed
// on so a cancel reaches ModelHub.
ModelHub::SubdirectoryDownloadOptions folderOptions(std::stop_token stop) {
  ModelHub::SubdirectoryDownloadOptions options;
  options.config = DownloadConfig(1800, 1048576, 120, 4);
  options.stop = stop;
  return options;
}

// One plain GET of a repository file at the revision the folder downloads use, each path segment
// percent-encoded; the body replaces the local file atomically. Offline mode fails at once.
size_t fetchInto(const fs::path& local, const std::string& hubPath, const std::string& description,
                 std::stop_token stop, bool createFolders = true) {
  const Repo repo = Repo::pocketTts;
  if (ModelHub::offlineMode()) throw DownloadError::networkDisabled("fetchData(" + description + ")");
  const std::string url = ModelRegistry::resolveModelFile(
      hub::remotePath(repo), hubPath, ModelRegistry::percentEncodePathSegments(hub::revision(repo)));
  // The whole body is held in memory before writing. A fetch that throws never reaches the write,
  // so the local file is left as it was.
  const std::string body = AssetDownloader::fetchData(url, description, ModelHub::session(), logger(), stop);
  AtomicWriteOptions options;
  options.createFolders = createFolders;
  writeFileAtomically(local, body, options);
  // Only log lines use the returned byte count.
  return body.size();
}

// Deletes the step model of the other precision. Keeping fp16 removes flowlmStepV2File, and
// keeping int8 removes flowlmStepFile. remove_all also handles a bundle folder. A failed removal
// is only warned about and never affects the caller.
void removeUnusedFlowlmVariant(const fs::path& languageRoot, PocketTtsPrecision keeping) {
  const std::string name(keeping == PocketTtsPrecision::fp16 ? Names::flowlmStepV2File : Names::flowlmStepFile);
  const fs::path path = languageRoot / name;
  if (!isPresent(path)) return;
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) {
    logger().warning("Failed to remove unused PocketTTS variant " + name + ": " + ec.message());
    return;
  }
  logger().info("Removed unused PocketTTS variant on disk: " + name);
}

// Fetches only when the file is absent. Errors, including from create_directories, propagate;
// ensureModels catches and warns about them.
void ensureBosBeforeVoice(PocketTtsLanguage language, const fs::path& languageRoot, std::stop_token stop) {
  const std::string file = "bos_before_voice.bin";
  const fs::path constants = languageRoot / Names::constantsBinDir;
  if (isPresent(constants / file)) return;
  fs::create_directories(constants);
  const std::string lang(rawValue(language));
  logger().info("Backfilling bos_before_voice.bin for cached " + lang + " pack...");
  const size_t bytes = fetchInto(constants / file, constantsPath(language, file), file + " (" + lang + ")", stop);
  logger().info("Wrote bos_before_voice.bin (" + std::to_string(bytes) + " bytes)");
}

// Any failure except a cancellation, including the file not being on the hub for this language, is
// logged at debug level only. The caller cannot tell whether the file arrived.
void ensureSpeakerProjWeight(PocketTtsLanguage language, const fs::path& languageRoot, std::stop_token stop) {
  const std::string file(Names::speakerProjWeightFile);
  const fs::path constants = languageRoot / Names::constantsBinDir;
  if (isPresent(constants / file)) return;
  const std::string lang(rawValue(language));
  try {
    fs::create_directories(constants);
    const size_t bytes = fetchInto(constants / file, constantsPath(language, file), file + " (" + lang + ")", stop);
    logger().info("Backfilled speaker_proj_weight.bin for " + lang + " (" + std::to_string(bytes) + " bytes)");
  } catch (...) {
    if (isCancellation(std::current_exception())) throw;
    logger().debug("No speaker_proj_weight.bin for " + lang + " (" + describe(std::current_exception()) +
                   "); voice cloning there is unaffected or unsupported.");
  }
}

// This file lives at the repository root R, shared by all languages, not inside a pack. That is
// why the hub path is the bare file name.
void ensureEncoderRecoverPinv(const fs::path& repoDir, std::stop_token stop) {
  const std::string file(Names::encoderRecoverPinvFile);
  if (isPresent(repoDir / file)) return;
  fs::create_directories(repoDir);
  logger().info("Fetching encoder_recover_pinv.bin (voice-clone reprojection)...");
  const size_t bytes = fetchInto(repoDir / file, file, file, stop);
  logger().info("Wrote encoder_recover_pinv.bin (" + std::to_string(bytes) + " bytes)");
}

// Demotes every failure except a cancellation to a warning, so a missing pseudo-inverse never
// blocks loading a pack.
void tryEnsureEncoderRecoverPinv(const fs::path& repoDir, std::stop_token stop) {
  try {
    ensureEncoderRecoverPinv(repoDir, stop);
  } catch (...) {
    if (isCancellation(std::current_exception())) throw;
    logger().warning("Failed to fetch encoder_recover_pinv.bin: " + describe(std::current_exception()) +
                     ". Non-English live voice cloning will not re-project correctly until it is available; "
                     "other paths are unaffected.");
  }
}

// Built as a value so both placement checks in ensureModels throw the same error with the expected
// install path.
PocketTTSError stateModelMissing(const fs::path& languageRoot) {
  return PocketTTSError(PocketTTSError::Kind::modelNotFound,
                        std::string(Names::pocketStateFile) +
                            " is required for the `.aneState` placement but is not published upstream. Install the "
                            "multifunction state model (functions \"prefill\" and \"generate\") at " +
                            (languageRoot / Names::pocketStateFile).string() + ".");
}

}  // namespace

// A function-local static, so one logger is built on first use, with thread-safe initialisation.
const AppLogger& logger() {
  static const AppLogger instance("PocketTtsResourceDownloader");
  return instance;
}

fs::path repositoryDirectory(const std::optional<fs::path>& directory) {
  const std::string folder = hub::folderName(Repo::pocketTts);
  if (directory) return *directory / "Models" / folder;
  return defaultCacheRoot() / folder;
}

fs::path ensureModels(PocketTtsLanguage language, const std::optional<fs::path>& directory,
                      PocketTtsPrecision precision, PocketTtsModelPlacement placement,
                      const DownloadProgressHandler& progressHandler, std::stop_token stop) {
  const fs::path repoDir = repositoryDirectory(directory);
  const std::string subdirectory = repoSubdirectory(language);
  const fs::path languageRoot = repoDir / subdirectory;
  const std::string lang(rawValue(language));
  const std::string precisionText = precisionName(precision);
  // Only 24-layer packs get the speaker projection and pseudo-inverse back-fills.
  const bool deep = transformerLayers(language) == 24;
  // The same set drives both the cache check below and the download filter, so what counts as
  // whole matches what gets downloaded.
  const ModelNameSet required = Names::requiredModels(precision, placement);

  // The hub never holds the state model: without it no download can help.
  if (placement == PocketTtsModelPlacement::aneState && !isComplete(languageRoot, std::string(Names::pocketStateFile)))
    throw stateModelMissing(languageRoot);

  // A cut-off bundle is not cached: the download below resumes it.
  if (ModelCache::incompleteFiles(languageRoot, required).empty()) {
    logger().info("PocketTTS " + lang + " (" + precisionText + ") models found in cache");
    // This runs on both the cached and the downloaded path, so switching precision frees the other
    // step model on the next call.
    removeUnusedFlowlmVariant(languageRoot, precision);
    // A failed back-fill is only warned about, so a cached pack still loads. Only cloned-voice
    // prefill depends on this file.
    try {
      ensureBosBeforeVoice(language, languageRoot, stop);
    } catch (...) {
      if (isCancellation(std::current_exception())) throw;
      logger().warning("Failed to backfill bos_before_voice.bin for " + lang + ": " +
                       describe(std::current_exception()) +
                       ". Cloned-voice v1 prefill will fail until this file is available; shipped snapshot voices "
                       "are unaffected.");
    }
    // The speaker projection is back-filled only here. On the download path, the pack's constants
    // folder comes down with the subfolder, because shouldSkipAsset drops only a component named
    // exactly "constants".
    if (deep) {
      ensureSpeakerProjWeight(language, languageRoot, stop);
      tryEnsureEncoderRecoverPinv(repoDir, stop);
    }
    return languageRoot;
  }

  logger().info("Downloading PocketTTS " + lang + " (" + precisionText +
                ") language pack from HuggingFace (" + subdirectory + ")...");
  auto options = folderOptions(stop);
  options.progressHandler = progressHandler;
  // The lambda captures `required` by value, so the filter owns its copy for the whole download.
  options.shouldSkip = [required](const std::string& path) { return shouldSkipAsset(path, required); };
  ModelHub::download(Repo::pocketTts, subdirectory, repoDir, options);
  removeUnusedFlowlmVariant(languageRoot, precision);
  if (placement == PocketTtsModelPlacement::aneState && !isPresent(languageRoot / Names::pocketStateFile))
    throw stateModelMissing(languageRoot);
  // The pseudo-inverse sits outside the pack subfolder, so the pack download cannot bring it.
  if (deep) tryEnsureEncoderRecoverPinv(repoDir, stop);
  return languageRoot;
}

// A whole cached bundle is returned at once. After a download, mere presence is accepted; only a
// still-missing encoder throws downloadFailed.
fs::path ensureMimiEncoder(const std::optional<fs::path>& directory, std::stop_token stop) {
  const fs::path repoDir = repositoryDirectory(directory);
  const std::string name(Names::mimiEncoderFile);
  const fs::path encoder = repoDir / name;
  if (isComplete(repoDir, name)) {
    logger().info("Mimi encoder found in cache");
    return encoder;
  }
  fs::create_directories(repoDir);
  logger().info("Downloading Mimi encoder for voice cloning...");
  // The bundle name doubles as the hub subpath, so it lands directly under R.
  ModelHub::download(Repo::pocketTts, name, repoDir, folderOptions(stop));
  if (isPresent(encoder)) return encoder;
  throw PocketTTSError(PocketTTSError::Kind::downloadFailed, "Failed to download Mimi encoder model");
}

// Makes up to three attempts, each judged by isComplete: the cache, then a resuming download, then
// a wipe and one fresh download. Any failure other than a cancellation, including filesystem
// errors, becomes nullopt.
std::optional<fs::path> ensurePackMimiEncoder(PocketTtsLanguage language, const std::optional<fs::path>& directory,
                                              std::stop_token stop) {
  const std::string lang(rawValue(language));
  try {
    const fs::path repoDir = repositoryDirectory(directory);
    const std::string sub = repoSubdirectory(language) + "/" + std::string(Names::mimiEncoderV3File);
    const fs::path encoder = repoDir / sub;
    if (isComplete(repoDir, sub)) return encoder;
    fs::create_directories(repoDir);
    logger().info("Downloading per-language Mimi encoder for " + lang + " voice cloning...");
    ModelHub::download(Repo::pocketTts, sub, repoDir, folderOptions(stop));
    if (isComplete(repoDir, sub)) return encoder;
    logger().warning("Per-language Mimi encoder bundle for " + lang +
                     " is corrupt after resume; clearing and re-downloading once...");
    std::error_code ec;
    // The removal error is ignored. The following download and completeness check alone decide the
    // result.
    fs::remove_all(encoder, ec);
    ModelHub::download(Repo::pocketTts, sub, repoDir, folderOptions(stop));
    if (isComplete(repoDir, sub)) return encoder;
    logger().warning("Per-language Mimi encoder unavailable or incomplete for " + lang +
                     "; falling back to the shared encoder + reprojection.");
    return std::nullopt;
  } catch (...) {
    if (isCancellation(std::current_exception())) throw;
    logger().warning("Failed to fetch per-language Mimi encoder for " + lang + ": " +
                     describe(std::current_exception()) + ". Falling back to the shared encoder + reprojection.");
    return std::nullopt;
  }
}

// Loading happens after the file is ensured, so loader errors (LoadError, filesystem errors) reach
// the caller unchanged.
PocketTtsVoiceData ensureVoice(const std::string& name, PocketTtsLanguage language, const fs::path& languageRoot,
                               std::stop_token stop) {
  ensureVoiceFile(name, language, languageRoot, stop);
  return PocketTtsConstantsLoader::loadVoice(name, languageRoot);
}

fs::path ensureVoiceFile(const std::string& name, PocketTtsLanguage language, const fs::path& languageRoot,
                         std::stop_token stop) {
  // Only letters, digits and "_" survive. "../alba" becomes "alba", and a name like "--" leaves
  // nothing and throws.
  const std::string kept = PocketTtsConstantsLoader::voiceFileStem(name);
  if (kept.empty()) throw PocketTTSError(PocketTTSError::Kind::processingFailed, "Invalid voice name: " + name);
  const std::string file = kept + ".safetensors";
  const fs::path local = languageRoot / Names::constantsBinDir / file;
  if (!isPresent(local)) {
    const std::string lang(rawValue(language));
    const std::string hubPath = constantsPath(language, file);
    logger().info("Downloading voice '" + kept + "' for " + lang + " from HuggingFace (" + hubPath + ")...");
    // createFolders is false, so the constants folder is not created here; it is expected from the
    // pack download.
    const size_t bytes = fetchInto(local, hubPath, kept + " voice prompt (" + lang + ")", stop, false);
    // Integer division, so 3000 bytes is logged as "2 KB".
    logger().info("Downloaded voice '" + kept + "' (" + std::to_string(bytes / 1024) + " KB)");
  }
  return local;
}

bool shouldSkipAsset(std::string_view repoPath, const ModelNameSet& required) {
  std::vector<std::string_view> components;
  // Splitting keeps empty pieces: an empty path gives one empty component and "a/" gives "a" and
  // "". components is therefore never empty, and back() is valid.
  for (size_t start = 0; start <= repoPath.size();) {
    const size_t slash = std::min(repoPath.find('/', start), repoPath.size());
    components.push_back(repoPath.substr(start, slash - start));
    start = slash + 1;
  }
  const std::string_view last = components.back();
  if (last == ".DS_Store" || last == "verify.wav") return true;
  // Anything inside an .mlpackage is dropped, at any depth.
  if (last.ends_with(".mlpackage") || repoPath.find(".mlpackage/") != std::string_view::npos) return true;
  const auto bundle = std::find_if(components.begin(), components.end(),
                                   [](std::string_view c) { return c.ends_with(".mlmodelc"); });
  // Only the first .mlmodelc component is tested. For "p/x.mlmodelc/weights/w.bin", the whole
  // bundle is skipped unless "x.mlmodelc" is in `required`.
  if (bundle != components.end() && !required.contains(std::string(*bundle))) return true;
  // Matches a component exactly equal to "constants"; "constants_bin" is kept.
  return std::find(components.begin(), components.end(), "constants") != components.end();
}

}  // namespace sonalith::PocketTtsResourceDownloader
