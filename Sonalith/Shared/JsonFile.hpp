#pragma once

#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "Sonalith/Shared/AtomicFile.hpp"

namespace sonalith {

// Reads a JSON file. A missing file gives nothing; an unreadable or malformed one throws
// (std::runtime_error with the path), so callers choose between "empty" and "keep the file".
std::optional<nlohmann::json> readJsonFile(const std::filesystem::path& path);

// Writes `value` whole and atomically. Keys come out sorted (nlohmann keeps objects in key
// order); `indent` < 0 writes one compact line.
void writeJsonFile(const std::filesystem::path& path, const nlohmann::json& value, int indent = 2,
                   const AtomicWriteOptions& options = {});

}  // namespace sonalith
