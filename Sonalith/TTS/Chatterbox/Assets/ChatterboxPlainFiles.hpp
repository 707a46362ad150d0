#pragma once

#include <filesystem>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "Sonalith/Repo.hpp"

namespace sonalith {

class AppLogger;

// The plain files (tables, voice, tokenizer) both Chatterbox engines keep beside their bundles;
// missing ones are fetched with RepoFiles::fetchMissing.
namespace ChatterboxPlainFiles {

bool allPresent(const std::filesystem::path& repoDir, std::span<const std::string_view> files);

// Runs `read`; when it fails, removes the files, fetches them once more and reads again. Offline
// mode and a cancellation pass the first failure on unchanged.
void readWithOneRefetch(const Repo& repo, const std::filesystem::path& repoDir,
                        std::span<const std::string_view> files, std::string_view label, const AppLogger& logger,
                        const std::function<void()>& read, std::stop_token stop);

}  // namespace ChatterboxPlainFiles
}  // namespace sonalith
