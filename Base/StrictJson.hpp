#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace platform::files {

// More containers inside one another than this are refused in every file we read: none of ours
// comes near it.
inline constexpr int kJsonDepthLimit = 64;

struct StrictJsonOptions {
  int maxDepth = kJsonDepthLimit;
  // A key given twice in one object, which the plain parser would silently resolve to the last value.
  bool refuseDuplicateKeys = true;
};

// Parses untrusted JSON. Parsing stops at the first nesting past `maxDepth` (so a deep file costs
// no more memory than a flat one) and, when asked, at a key repeated within one object. On failure
// `out` is null and `problem` reads "not valid JSON", "JSON nested too deeply" or
// "key \"x\" appears twice". A leading byte-order mark is skipped.
bool parseStrictJson(std::string_view text, nlohmann::json& out, std::string& problem, StrictJsonOptions options = {});
bool parseStrictJson(std::string_view text, nlohmann::ordered_json& out, std::string& problem,
                     StrictJsonOptions options = {});

// The same reader where callers expect the plain parser's behaviour: the value, or
// nlohmann::json::parse_error for text that is not JSON, nests too deeply or repeats a refused key.
nlohmann::json parseJson(std::string_view text, StrictJsonOptions options = {});
nlohmann::ordered_json parseOrderedJson(std::string_view text, StrictJsonOptions options = {});

}  // namespace platform::files
