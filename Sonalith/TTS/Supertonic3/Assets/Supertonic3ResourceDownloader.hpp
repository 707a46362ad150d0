#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "Base/AppLogger.hpp"
#include "Sonalith/Download/DownloadTypes.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3Voice.hpp"

// Makes sure the Supertonic 3 files are in the local model cache, fetching what is missing: the
// model set of an estimator variant, and single voice styles on request. The disk is its only
// state. A file counts only when complete (a compiled bundle with its manifest, no partial
// download inside), so a cut-off download resumes.
namespace sonalith::Supertonic3ResourceDownloader {

const AppLogger& logger();

// `directory` when given, else the synthesis engines' default root (created when missing).
std::filesystem::path modelRoot(const std::optional<std::filesystem::path>& directory);
// The root plus "supertonic-3".
std::filesystem::path repositoryDirectory(const std::optional<std::filesystem::path>& directory);

// The repository folder, fetching the variant's required set when one of its bundles is missing
// (a JSON file missing beside complete bundles is left to its load's repair). Hub failures throw
// Supertonic3Error downloadFailed; a cancellation passes through.
std::filesystem::path ensureModels(const std::optional<std::filesystem::path>& directory,
                                   const std::optional<std::string>& veVariant,
                                   const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});

// The voice's style file, fetched alone when it is missing.
std::filesystem::path downloadVoiceStyle(Supertonic3Voice voice, const std::optional<std::filesystem::path>& directory,
                                         const DownloadProgressHandler& progressHandler = {},
                                         std::stop_token stop = {});
// The style fetched and read through ModelHub::loadWithRecovery: a cached file that fails to read
// is fetched once more.
Supertonic3VoiceStyle loadVoiceStyle(Supertonic3Voice voice, const std::optional<std::filesystem::path>& directory,
                                     const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});

}  // namespace sonalith::Supertonic3ResourceDownloader
