#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string_view>

#include "Base/AppLogger.hpp"
#include "Sonalith/Download/DownloadTypes.hpp"
#include "Sonalith/TTS/KokoroAne/Core/KokoroAneVariant.hpp"

// Makes sure every file the Kokoro engine reads is in the local model cache, fetching what is
// missing from the hub. The disk is its only state.
namespace sonalith::KokoroAneResourceDownloader {

inline constexpr std::string_view modelsSubdirectory = "Models";
// The files a compiled model bundle must hold to count as complete.
inline constexpr std::array<std::string_view, 5> compiledBundleFiles{
    "coremldata.bin", "model.mil", "metadata.json", "weights/weight.bin", "analytics/coremldata.bin",
};
// A packed voice (510 × 256 little-endian floats).
inline constexpr std::uintmax_t voicePackBytes = 522240;

const AppLogger& logger();

// `directory` itself when given, else the synthesis cache root plus "Models" (the root is created).
std::filesystem::path modelRoot(const std::optional<std::filesystem::path>& directory);
std::filesystem::path repositoryDirectory(KokoroAneVariant variant,
                                          const std::optional<std::filesystem::path>& directory);

// Repairs legacy bundles, then fetches the variant's repository when a required bundle is missing
// (a missing "vocab.json" or voice beside complete bundles is left to the store's load and to the
// voice's own fetch). Returns the repository folder.
std::filesystem::path ensureModels(KokoroAneVariant variant, const std::optional<std::filesystem::path>& directory,
                                   const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});

// The voice's packed file in the repository folder, fetched (or converted from the hub's JSON form
// for the variants that have one) when it is missing or not a whole pack.
std::filesystem::path ensureVoicePack(std::string_view voice, const std::filesystem::path& repoDirectory,
                                      KokoroAneVariant variant, std::stop_token stop = {});

// The English neural G2P bundles and vocabulary in the shared "kokoro" folder.
void ensureG2PAssets(const std::optional<std::filesystem::path>& directory,
                     const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});
// Both multilingual G2P bundles complete in the shared folder.
void ensureMultilingualG2PAssets(const std::optional<std::filesystem::path>& directory,
                                 const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});

// ---- front-end assets, one file at a time ----

// Most bytes one front-end asset may hold in memory while it downloads; the real ones are a few
// megabytes.
inline constexpr std::size_t frontendAssetMaxBytes = std::size_t(64) << 20;

// The pinyin dictionaries in repoDirectory + "g2p"; throws the first failure (files cached before
// it stay). The progress handler is accepted for symmetry and never called.
std::filesystem::path ensureMandarinG2P(const std::filesystem::path& repoDirectory,
                                        const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});
// The jieba tables in repoDirectory + "g2p", or nothing after one warning. Cancellation is thrown.
std::optional<std::filesystem::path> ensureMandarinJiebaHmm(const std::filesystem::path& repoDirectory,
                                                            std::stop_token stop = {});
// The g2pW texts in repoDirectory + "g2pw" beside the bundle that came with the stage models, or
// nothing after one info line. Cancellation is thrown.
std::optional<std::filesystem::path> ensureMandarinG2pw(const std::filesystem::path& repoDirectory,
                                                        std::stop_token stop = {});
// The Japanese dictionary and word list in repoDirectory + "g2p", each fetched when missing.
// Throws the first failure.
std::filesystem::path ensureJapaneseG2P(const std::filesystem::path& repoDirectory, std::stop_token stop = {});
// The shared folder's "us_lexicon_cache.json", or nothing after one warning. Cancellation is thrown.
std::optional<std::filesystem::path> ensureEnglishLexicon(const std::optional<std::filesystem::path>& directory,
                                                          std::stop_token stop = {});
// The shared folder's lexicon cache `fileName`, fetched from the repository root; throws.
std::filesystem::path ensureLexiconCache(std::string_view fileName, const std::optional<std::filesystem::path>& directory,
                                         std::stop_token stop = {});

}  // namespace sonalith::KokoroAneResourceDownloader
