#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "Base/AtomicFile.hpp"

namespace sonalith {

// Larger files are refused rather than read into memory: none of ours comes near it.
inline constexpr size_t kJsonFileLimit = size_t(64) << 20;

// Why a JSON file that exists could not be used.
class JsonFileError : public std::runtime_error {
 public:
  enum class Kind { unreadable, tooLarge, notUtf8, malformed };
  JsonFileError(Kind kind, const std::filesystem::path& path, const std::string& detail = {});
  Kind kind() const { return kind_; }
  // "cannot be read", "is too large", ...: fit to follow the file's name in a message.
  std::string reason() const;

 private:
  Kind kind_;
};

// Reads a JSON file of at most `maxBytes`, strictly UTF-8. A missing file gives nothing; one that
// cannot be read, is too large, is not UTF-8 or not JSON throws JsonFileError (naming the path),
// so callers choose between "empty" and "keep the file".
std::optional<nlohmann::json> readJsonFile(const std::filesystem::path& path, size_t maxBytes = kJsonFileLimit);

// JSON text read from a file or a download, under readJsonFile's limits (nesting, a byte-order mark
// skipped); a repeated key keeps its last value. Throws nlohmann::json::parse_error, as the plain
// parser does, also for text nested too deeply.
nlohmann::json parseJsonText(std::string_view text);
nlohmann::ordered_json parseOrderedJsonText(std::string_view text);

// Writes `value` whole and atomically. Keys come out sorted (nlohmann keeps objects in key
// order); `indent` < 0 writes one compact line.
void writeJsonFile(const std::filesystem::path& path, const nlohmann::json& value, int indent = 2,
                   const AtomicWriteOptions& options = {});

// A JSON number that is a whole number within the range of int64_t (5 and 5.0 alike); nothing
// for fractions, values out of range and anything not a number.
std::optional<int64_t> jsonInteger(const nlohmann::json& value);

}  // namespace sonalith
