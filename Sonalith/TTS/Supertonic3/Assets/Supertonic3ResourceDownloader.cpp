/*
 * Keeps the Supertonic-3 repository in a cache root and fetches only what is missing. modelRoot
 * and repositoryDirectory fix the paths. ensureModels checks only the compiled .mlmodelc bundles
 * of a variant and fetches the whole repository when any of them is incomplete. downloadVoiceStyle
 * fetches one style file from the voice_styles folder. Both run their hub call through
 * downloading, which turns any std::exception that is not a cancellation into downloadFailed;
 * loadVoiceStyle plugs downloadVoiceStyle into ModelHub::loadWithRecovery as its ensure step.
 */
#include "Sonalith/TTS/Supertonic3/Assets/Supertonic3ResourceDownloader.hpp"

#include "Sonalith/Catalog/ModelNamesSynthesis.hpp"
#include "Sonalith/Catalog/Repo.hpp"
#include "Base/CancellationError.hpp"
#include "Sonalith/Download/ModelCache.hpp"
#include "Sonalith/Download/ModelHub.hpp"
#include "Sonalith/TTS/Shared/TtsCacheDirectory.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3Error.hpp"

namespace sonalith::Supertonic3ResourceDownloader {

namespace fs = std::filesystem;

namespace {

// True when ModelCache reports none of the named entries as incomplete; the disk is checked on
// every call.
bool complete(const fs::path& folder, const std::set<std::string>& files) {
  return ModelCache::incompleteFiles(folder, files).empty();
}

// Runs a hub download, turning its failures (not a cancellation) into downloadFailed.
template <typename Download>
void downloading(const std::string& prefix, Download&& download) {
  try {
    download();
  } catch (...) {
    // The exception is captured so isCancellation can inspect it first; a cancellation is rethrown
    // unchanged so callers can tell it apart from a failure.
    const auto error = std::current_exception();
    if (isCancellation(error)) throw;
    try {
      // Rethrowing the current exception lets the inner catch read what() from it; the prefix,
      // empty or "voice X: ", goes in front of that message.
      throw;
    } catch (const std::exception& e) {
      throw Supertonic3Error::downloadFailed(prefix + e.what());
    }
  }
}

}  // namespace

const AppLogger& logger() {
  // Function-local static, built on the first call and shared by every later one.
  static const AppLogger instance("Supertonic3ResourceDownloader");
  return instance;
}

fs::path modelRoot(const std::optional<fs::path>& directory) { return directory ? *directory : defaultCacheRoot(); }

fs::path repositoryDirectory(const std::optional<fs::path>& directory) {
  return modelRoot(directory) / Repo(Repo::supertonic3).folderName();
}

fs::path ensureModels(const std::optional<fs::path>& directory, const std::optional<std::string>& veVariant,
                      const DownloadProgressHandler& progressHandler, std::stop_token stop) {
  const auto root = modelRoot(directory);
  // The root is kept apart from the folder because ModelHub::download takes the root, while the
  // cache check and the return value use the repository folder under it.
  const auto folder = root / Repo(Repo::supertonic3).folderName();
  // Only a missing bundle fetches the repository. A JSON file lost beside complete bundles has
  // its own road: its load fails, and the repair fetches that file alone (or names it when the
  // hub cannot be reached).
  std::set<std::string> bundles;
  // Only names ending in .mlmodelc enter the check: a required set of three bundles and two JSON
  // files checks just the three bundles.
  for (const auto& name : ModelNames::Supertonic3::requiredFiles(veVariant)) {
    if (name.ends_with(".mlmodelc")) bundles.insert(name);
  }
  if (complete(folder, bundles)) {
    logger().info("Supertonic-3 assets found in cache at " + folder.string());
    return folder;
  }
  logger().info("Downloading Supertonic-3 CoreML assets from HuggingFace\u2026");
  // Empty prefix, so the hub's own message becomes the whole error text.
  downloading("", [&] {
    ModelHub::RepoDownloadOptions options;
    options.variant = veVariant;
    options.progressHandler = progressHandler;
    options.stop = stop;
    // Fetches the whole repository for the variant into root; the folder is returned without
    // checking its completeness again.
    ModelHub::download(Repo::supertonic3, root, options);
  });
  return folder;
}

fs::path downloadVoiceStyle(Supertonic3Voice voice, const std::optional<fs::path>& directory,
                            const DownloadProgressHandler& progressHandler, std::stop_token stop) {
  const auto folder = repositoryDirectory(directory);
  const auto relative = fileName(voice);
  const auto file = folder / relative;
  const std::string name(rawValue(voice));
  // Only this one relative path is checked, not the bundles.
  if (complete(folder, {relative})) {
    logger().info("Supertonic-3 voice " + name + " found in cache");
    return file;
  }
  logger().info("Downloading Supertonic-3 voice " + name + " from HuggingFace\u2026");
  downloading("voice " + name + ": ", [&] {
    ModelHub::SubdirectoryDownloadOptions options;
    options.progressHandler = progressHandler;
    // Every entry of voice_styles is skipped except the one whose repository path equals relative.
    options.shouldSkip = [relative](const std::string& repoPath) { return repoPath != relative; };
    options.stop = stop;
    ModelHub::download(Repo::supertonic3, "voice_styles", folder, options);
  });
  // A hub run that ends without an error but leaves the file incomplete, for example when the
  // filter matched nothing, still fails here.
  if (!complete(folder, {relative})) throw Supertonic3Error::downloadFailed("voice " + name + " missing after download");
  return file;
}

Supertonic3VoiceStyle loadVoiceStyle(Supertonic3Voice voice, const std::optional<fs::path>& directory,
                                     const DownloadProgressHandler& progressHandler, std::stop_token stop) {
  fs::path file;
  ModelHub::LoadOptions options;
  options.progressHandler = progressHandler;
  options.stop = stop;
  // `file` is captured by reference and assigned only here; the reader below reads that same
  // variable, so it holds a path only after this ensure step has run.
  options.ensure = [&] { file = downloadVoiceStyle(voice, directory, progressHandler, stop); };
  return ModelHub::loadWithRecovery(Repo::supertonic3, modelRoot(directory), {fileName(voice)}, options, [&] {
    return ModelHub::readAsset(file, [&] { return Supertonic3VoiceStyle::load(file); });
  });
}

}  // namespace sonalith::Supertonic3ResourceDownloader
