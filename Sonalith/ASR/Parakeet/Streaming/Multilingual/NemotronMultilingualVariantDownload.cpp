// Fetching one variant folder (language family and chunk length) of the multilingual repository,
// and repairing a cached vocabulary that carries a stray "<blank>".
#include <nlohmann/json.hpp>
#include <system_error>

#include "Sonalith/ASR/Parakeet/Streaming/Multilingual/StreamingNemotronMultilingualAsrManager.hpp"
#include "Sonalith/Catalog/ModelNames.hpp"
#include "Sonalith/Download/ModelCache.hpp"
#include "Sonalith/Download/ModelHub.hpp"
#include "Base/JsonFile.hpp"
#include "Sonalith/Shared/MLModelConfigurationUtils.hpp"
#include "Base/UnicodeText.hpp"

namespace sonalith {

namespace fs = std::filesystem;
using Manager = StreamingNemotronMultilingualAsrManager;

// Case-insensitive prefix test on the code: "EN-us" and "pt_BR" map to "latin", while "ja" maps to
// "multilingual".
std::string Manager::languageDirectory(std::string_view languageCode) {
  const std::string lower = lowercased(languageCode);
  for (const char* prefix : {"en", "es", "fr", "it", "pt", "de"})
    if (lower.starts_with(prefix)) return "latin";
  return "multilingual";
}

// For example, "fr" with 1120 gives "latin/1120ms", relative to the repository folder.
std::string Manager::variantSubdirectory(std::string_view languageCode, int64_t chunkMs) {
  return languageDirectory(languageCode) + "/" + std::to_string(chunkMs) + "ms";
}

// Returns true only when both files parse, every tokenizer value is a string, and some "<blank>"
// entry has a key whose id differs from blankIdx. Any exception or malformed file yields false, so
// those cases never start a repair.
bool Manager::tokenizerHasCorruptBlankEntry(const fs::path& tokenizerPath, const fs::path& metadataPath) {
  try {
    const auto config = NemotronMultilingualStreamingConfig::fromFile(metadataPath);
    const auto json = readJsonFile(tokenizerPath);
    if (!json || !json->is_object()) return false;
    for (const auto& [key, value] : json->items())
      if (!value.is_string()) return false;
    for (const auto& [key, value] : json->items()) {
      if (value.get_ref<const std::string&>() != "<blank>") continue;
      const auto id = Tokenizer::parseId(key);
      if (id && *id != config.blankIdx) return true;
    }
  } catch (const std::exception&) {
  }
  return false;
}

fs::path Manager::downloadVariant(std::string_view languageCode, int64_t chunkMs,
                                  const VariantDownloadOptions& options) {
  namespace names = ModelNames::NemotronMultilingualStreaming;
  const AppLogger logger{std::string(logCategory)};
  const std::string subfolder = variantSubdirectory(languageCode, chunkMs);
  const Repo repo = Repo::nemotronMultilingual;
  // options.to replaces the default models directory, and the repository folder is always appended
  // below it.
  const fs::path base = options.to ? *options.to : MLModelConfigurationUtils::defaultModelsDirectory();
  const fs::path root = base / repo.folderName();
  const fs::path variant = root / subfolder;

  const auto fetch = [&] {
    ModelHub::SubdirectoryDownloadOptions download;
    download.config = DownloadConfig::defaultConfig();
    download.progressHandler = options.progressHandler;
    // Only compiled bundles are shipped to use; packages are never fetched.
    download.shouldSkip = [](const std::string& repoPath) { return repoPath.find(".mlpackage") != std::string::npos; };
    download.stop = options.stop;
    ModelHub::download(repo, subfolder, root, download);
  };

  // "metadata.json" alone is no proof: a download cut off after it would never load nor be
  // repaired. The download fetches only what is missing.
  const std::set<std::string> required{std::string(names::metadata), std::string(names::tokenizer),
                                       std::string(names::encoderFile)};
  // After a fresh download the tokenizer is not checked again, so the repair check runs only on a
  // later call.
  if (!ModelCache::incompleteFiles(variant, required).empty()) {
    logger.info("Downloading multilingual variant " + subfolder + " (.mlmodelc only)...");
    fetch();
    return variant;
  }

  const fs::path tokenizer = variant / names::tokenizer;
  // A cached variant whose tokenizer is consistent is returned without any network access.
  if (!tokenizerHasCorruptBlankEntry(tokenizer, variant / names::metadata)) {
    logger.info("Using cached multilingual variant at " + variant.string());
    return variant;
  }
  logger.warning("Cached tokenizer.json at " + tokenizer.string() +
                 " has a corrupt duplicate '<blank>' entry \u2014 re-downloading the fixed file");
  // The corrupt file is moved aside, not deleted, so that it can be put back when the download
  // fails. A failing rename throws filesystem_error out of this method.
  fs::path backup = tokenizer;
  backup += ".corrupt";
  std::error_code ignored;
  // Clears a backup left by an earlier attempt before the new one is written.
  fs::remove(backup, ignored);
  fs::rename(tokenizer, backup);
  try {
    fetch();
  } catch (const std::exception& e) {
    // Only when the failed download left no new file in its place.
    if (!fs::exists(fs::symlink_status(tokenizer, ignored))) fs::rename(backup, tokenizer, ignored);
    logger.warning(std::string("Could not re-download tokenizer.json (") + e.what() + "); keeping the cached copy");
    return variant;
  }
  // The backup is discarded only after the download succeeded.
  fs::remove(backup, ignored);
  logger.info("Repaired tokenizer.json for " + subfolder);
  return variant;
}

}  // namespace sonalith
