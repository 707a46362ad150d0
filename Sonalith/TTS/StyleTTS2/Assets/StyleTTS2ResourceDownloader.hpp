#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "Base/AppLogger.hpp"
#include "Sonalith/Download/DownloadTypes.hpp"

// Makes sure the StyleTTS2 files are on disk before anything loads them, fetching what is missing
// from the hub: the default model set, the length buckets, the shared English G2P assets and the
// English lexicon cache. The disk is its only state; overlapping calls are not serialized here.
// A bundle counts as present only when complete (its manifest there, no partial file inside), so
// a cut-off download is resumed rather than trusted.
namespace sonalith {
class LexiconAssetCache;
}

namespace sonalith::StyleTTS2ResourceDownloader {

const AppLogger& logger();

// `directory`, else the default cache root: the folder that holds "styletts2".
std::filesystem::path rootDirectory(const std::optional<std::filesystem::path>& directory);

// Root + "styletts2" (root: `directory`, else the default cache root), with the eight default
// bundles. A failed hub download throws StyleTTS2Error::downloadFailed with its text.
std::filesystem::path ensureDefaultModels(const std::optional<std::filesystem::path>& directory,
                                          const DownloadProgressHandler& progressHandler = {},
                                          std::stop_token stop = {});

// Both bundles of bucket T (64, 128 or 256) in `styleTTS2Folder`, as ensureDefaultModels
// returned it. Throws StyleTTS2Error::noBucketAvailable for another T, downloadFailed
// ("bucket T=<T> — <text>") when the fetch fails.
void ensureBucket(int64_t forT, const std::filesystem::path& styleTTS2Folder, std::stop_token stop = {});

// The G2P bundles and vocabulary in root + "kokoro". downloadFailed ("kokoro G2P assets: …").
void ensureG2PAssets(const std::optional<std::filesystem::path>& directory,
                     const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});

// The "kokoro" folder of the default cache root (always that root) holding
// "us_lexicon_cache.json", fetched at the catalogue's revision when missing.
// downloadFailed ("us_lexicon_cache.json: …").
std::filesystem::path ensureLexiconCache(std::stop_token stop = {});

// ---- loads through ModelHub::loadWithRecovery: a cached file that fails to load is fetched once
// more, and one that still fails is a ModelHub::ModelLoadError ----

// The G2P assets of the default root fetched (ensureG2PAssets) and loaded into G2PModel::shared().
void loadG2P(std::stop_token stop = {});
// The lexicon cache fetched (ensureLexiconCache) and read into `cache`.
void loadLexiconCache(LexiconAssetCache& cache, const std::set<std::string, std::less<>>& allowedTokens,
                      std::stop_token stop = {});

}  // namespace sonalith::StyleTTS2ResourceDownloader
