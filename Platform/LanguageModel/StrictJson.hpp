#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace platform::lm {

// Parses untrusted JSON. Empty result with `problem` set when the text is not JSON, nests
// deeper than `maxDepth` or repeats a key within one object (which the plain parser would
// silently resolve to the last value).
bool parseStrictJson(std::string_view text, nlohmann::json& out, std::string& problem, int maxDepth = 64);

// Reads a whole small file (size checked against `maxBytes` first).
enum class ReadFileResult { ok, missing, tooLarge, unreadable };
ReadFileResult readSmallFile(const std::string& path, std::size_t maxBytes, std::string& out);

}  // namespace platform::lm
