#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace sonalith {

// The speech package's resource files: installed under "share/sonalith/resources" of the install
// prefix; the environment variable "SONALITH_RESOURCES_DIR" names another folder (tests use it).
std::filesystem::path packageResourcesDirectory();
// The file `name`.`extension` in that folder, or nothing when there is none.
std::optional<std::filesystem::path> packageResource(std::string_view name, std::string_view extension);

}  // namespace sonalith
