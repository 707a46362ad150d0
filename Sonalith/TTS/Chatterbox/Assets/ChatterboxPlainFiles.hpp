#pragma once

#include <filesystem>
#include <span>
#include <string_view>

namespace sonalith {

// The plain files (tables, voice, tokenizer) both Chatterbox engines keep beside their bundles;
// missing ones are fetched with RepoFiles::fetchMissing, damaged ones by the models' repair pass.
namespace ChatterboxPlainFiles {

bool allPresent(const std::filesystem::path& repoDir, std::span<const std::string_view> files);

}  // namespace ChatterboxPlainFiles
}  // namespace sonalith
