#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace sonalith {

// The local path a caller's location names: a file URL ("file:///a/my%20models/x",
// "file://localhost/a/x", "file:/a/x") percent-decoded, or a plain path taken as it is; trailing
// slashes (a folder's URL) are dropped. Nothing for another scheme, another host, a broken or NUL
// escape, or no path at all.
std::optional<std::filesystem::path> localPathFromURL(std::string_view location);

}  // namespace sonalith
