#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "Sonalith/Download/DownloadTypes.hpp"

// Makes sure the LuxTTS files of one variant are in the model cache; the disk is its only state.
namespace sonalith::LuxTtsResourceDownloader {

// Throws LuxTtsError::modelFileNotFound for a variant that would leave the repository folder.
void requireSafeVariant(const std::string& variant);

// Returns `directory` (else the default cache root) + "luxtts". Downloads the repository when a
// required file is missing or incomplete (a cut-off download resumes). A variant that is not a
// safe relative path is refused with modelFileNotFound before any folder or request is made; a
// failed download is downloadFailed; a cache root that cannot be made passes its error on.
std::filesystem::path ensureModels(const std::optional<std::filesystem::path>& directory, const std::string& variant,
                                   const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});

}  // namespace sonalith::LuxTtsResourceDownloader
