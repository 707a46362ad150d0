#pragma once

#include <filesystem>
#include <span>
#include <stop_token>
#include <string_view>

#include "Sonalith/Catalog/Repo.hpp"

namespace sonalith {

class AppLogger;

// Single files an engine keeps beside the bundles of its repository folder.
namespace RepoFiles {

// Fetches each of `files` missing under `repoDir` from the catalogue's revision of `repo`
// (overrides apply, each path segment percent-encoded), creating its folder, and writes it
// atomically. `label` starts each file's description.
void fetchMissing(const Repo& repo, const std::filesystem::path& repoDir, std::span<const std::string_view> files,
                  std::string_view label, const AppLogger& logger, std::stop_token stop);

}  // namespace RepoFiles
}  // namespace sonalith
