/*
 * Reads, parses, writes and inspects JSON. readJsonFile reads through readSmallFile, checks UTF-8,
 * then uses the strict parser, turning each failure into a JsonFileError whose Kind picks the
 * reason text. A missing file is not an error but an empty optional. Both text parsers keep a
 * repeated key's last value.
 */
#include "Base/JsonFile.hpp"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "Base/InputFile.hpp"
#include "Base/StrictJson.hpp"
#include "Base/TextUnits.hpp"

namespace sonalith {
namespace fs = std::filesystem;

namespace {

// Malformed and any value outside the enum both fall to the closing return.
const char* reasonText(JsonFileError::Kind kind) {
  switch (kind) {
    case JsonFileError::Kind::unreadable: return "cannot be read";
    case JsonFileError::Kind::tooLarge: return "is too large";
    case JsonFileError::Kind::notUtf8: return "is not UTF-8";
    case JsonFileError::Kind::malformed: break;
  }
  return "is not valid JSON";
}

// E.g. an oversized a.json gives "a.json is too large: over 67108864 bytes"; an empty detail adds
// no colon.
std::string message(JsonFileError::Kind kind, const fs::path& path, const std::string& detail) {
  std::string text = path.string() + " " + reasonText(kind);
  if (!detail.empty()) text += ": " + detail;
  return text;
}

}  // namespace

JsonFileError::JsonFileError(Kind kind, const fs::path& path, const std::string& detail)
    : std::runtime_error(message(kind, path, detail)), kind_(kind) {}

std::string JsonFileError::reason() const { return reasonText(kind_); }

std::optional<nlohmann::json> readJsonFile(const fs::path& path, size_t maxBytes) {
  using Kind = JsonFileError::Kind;
  using platform::files::FileProblem;
  std::string text;
  switch (platform::files::readSmallFile(path, maxBytes, text)) {
    case FileProblem::none: break;
    case FileProblem::missing: return std::nullopt;
    case FileProblem::tooLarge: throw JsonFileError(Kind::tooLarge, path, "over " + std::to_string(maxBytes) + " bytes");
    case FileProblem::notRegular:
      // Checks the path again only to choose the detail; a folder reads "it is a folder".
      throw JsonFileError(Kind::unreadable, path, fs::is_directory(path) ? "it is a folder" : "it is not a regular file");
    case FileProblem::unreadable: throw JsonFileError(Kind::unreadable, path);
  }
  // UTF-8 is checked on the raw bytes before parsing, so bad encoding is reported as notUtf8
  // rather than as malformed.
  if (!isValidUtf8(text)) throw JsonFileError(Kind::notUtf8, path);
  // Same limits as every other file we read; a repeated key keeps its last value, as it always did.
  nlohmann::json value;
  std::string problem;
  if (!platform::files::parseStrictJson(text, value, problem, {.refuseDuplicateKeys = false}))
    throw JsonFileError(Kind::malformed, path, problem);
  return value;
}

nlohmann::json parseJsonText(std::string_view text) {
  return platform::files::parseJson(text, {.refuseDuplicateKeys = false});
}

nlohmann::ordered_json parseOrderedJsonText(std::string_view text) {
  return platform::files::parseOrderedJson(text, {.refuseDuplicateKeys = false});
}

void writeJsonFile(const fs::path& path, const nlohmann::json& value, int indent, const AtomicWriteOptions& options) {
  // The replace handler puts U+FFFD in place of invalid UTF-8 in strings instead of throwing.
  std::string text = value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
  writeFileAtomically(path, text, options);
}

std::optional<int64_t> jsonInteger(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    // -2^63 and 2^63 are exact doubles; the range is [-2^63, 2^63).
    constexpr double limit = 9223372036854775808.0;
    // E.g. 5.0 gives 5, 2.5 fails trunc, NaN and infinity fail isfinite, and 2^63 as a double
    // fails d < limit; an unsigned 2^63 already failed above.
    const double d = value.get<double>();
    if (std::isfinite(d) && std::trunc(d) == d && d >= -limit && d < limit) return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

}  // namespace sonalith
