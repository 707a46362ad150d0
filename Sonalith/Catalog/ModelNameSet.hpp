#pragma once

#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "Sonalith/Catalog/Repo.hpp"

namespace sonalith {

// Unordered (sorted for stable output) set of paths relative to a repository's local folder.
using ModelNameSet = std::set<std::string>;

namespace ModelNames {

// True for a non-empty relative path without NUL and without a ".." segment. Names built from
// caller text must pass this before they are used as files below a models folder.
bool isSafeRelativePath(std::string_view path);

// What a repository needs for an optional variant text; each row of the Repo table names one.
using RequiredModelsRule = ModelNameSet (*)(Repo repo, std::optional<std::string_view> variant);

// Building blocks of the per-domain catalogues.
namespace detail {
ModelNameSet makeSet(std::initializer_list<std::string_view> names);
ModelNameSet unite(const ModelNameSet& base, std::initializer_list<std::string_view> more);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
// Throws std::invalid_argument for a path that isSafeRelativePath refuses.
std::string requireSafe(std::string path);
// Variants that become file names go through the same check as the builders; an unsafe one is
// logged and treated as absent rather than letting it name a file outside the repository folder.
bool safeOrDropped(Repo repo, std::optional<std::string_view>& variant, const std::string& composed);
}  // namespace detail

}  // namespace ModelNames
}  // namespace sonalith
