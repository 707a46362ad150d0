#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "Sonalith/Catalog/ModelNameSet.hpp"
#include "Sonalith/Catalog/ModelOptions.hpp"
#include "Base/AppLogger.hpp"
#include "Sonalith/Download/DownloadTypes.hpp"
#include "Sonalith/TTS/PocketTTS/Assets/PocketTtsVoiceData.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTtsLanguage.hpp"

// Makes sure everything PocketTTS reads from disk is in the synthesis cache, in the repository's
// layout: R = <root>/Models/pocket-tts, a language pack P = R/v2.1/<language>. The disk is its
// only state.
namespace sonalith::PocketTtsResourceDownloader {

const AppLogger& logger();

// R: `directory` / "Models" / "pocket-tts" when given, else the synthesis models folder's
// "pocket-tts" (the cache root is created).
std::filesystem::path repositoryDirectory(const std::optional<std::filesystem::path>& directory);

// The pack's folder with the models of the precision and placement, the constants and the stock
// voices; back-fills the files later versions added. The unused step model is deleted.
std::filesystem::path ensureModels(PocketTtsLanguage language, const std::optional<std::filesystem::path>& directory,
                                   PocketTtsPrecision precision, PocketTtsModelPlacement placement,
                                   const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});

// R / "mimi_encoderv2.mlmodelc", downloaded (or completed) when it is not a whole bundle.
std::filesystem::path ensureMimiEncoder(const std::optional<std::filesystem::path>& directory,
                                        std::stop_token stop = {});

// P / "mimi_encoderv3.mlmodelc", or nothing when it cannot be had whole: the caller then uses
// the shared encoder. Throws only a cancellation.
std::optional<std::filesystem::path> ensurePackMimiEncoder(PocketTtsLanguage language,
                                                           const std::optional<std::filesystem::path>& directory,
                                                           std::stop_token stop = {});

// A stock voice, fetched into P / "constants_bin" when it is not there.
PocketTtsVoiceData ensureVoice(const std::string& name, PocketTtsLanguage language,
                               const std::filesystem::path& languageRoot, std::stop_token stop = {});
// The voice's file of ensureVoice, fetched when it is not there, without reading it.
std::filesystem::path ensureVoiceFile(const std::string& name, PocketTtsLanguage language,
                                      const std::filesystem::path& languageRoot, std::stop_token stop = {});

// Whether the pack download leaves out the listed repository path.
bool shouldSkipAsset(std::string_view repoPath, const ModelNameSet& required);

}  // namespace sonalith::PocketTtsResourceDownloader
