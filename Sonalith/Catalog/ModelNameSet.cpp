/*
 * Checks relative model paths and provides the catalogue helpers that build, extend and vet sets
 * of file names.
 */
#include "Sonalith/Catalog/ModelNameSet.hpp"

#include <stdexcept>

#include "Base/AppLogger.hpp"

namespace sonalith::ModelNames {

namespace {
const AppLogger& logger() {
  static const AppLogger log("ModelNames");
  return log;
}
}  // namespace

bool isSafeRelativePath(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  if (path.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  // Each '/'-separated segment is checked, including an empty last one after a trailing slash.
  // "a/../b" and ".." fail, while "." and "a//b" pass.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

namespace detail {

ModelNameSet makeSet(std::initializer_list<std::string_view> names) {
  ModelNameSet out;
  for (auto n : names) out.emplace(n);
  return out;
}

ModelNameSet unite(const ModelNameSet& base, std::initializer_list<std::string_view> more) {
  ModelNameSet out = base;
  for (auto n : more) out.emplace(n);
  return out;
}

// substr clamps to the string's size, so a prefix longer than s simply compares unequal.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string requireSafe(std::string path) {
  if (!isSafeRelativePath(path)) throw std::invalid_argument("Unsafe model file name: " + path);
  return path;
}

// On failure this returns false and also clears the caller's variant, so code that reads the
// variant afterwards sees none.
bool safeOrDropped(Repo repo, std::optional<std::string_view>& variant, const std::string& composed) {
  if (isSafeRelativePath(composed)) return true;
  logger().warning("Ignoring unsafe model variant for " + std::string(repo.rawValue()));
  variant.reset();
  return false;
}

}  // namespace detail
}  // namespace sonalith::ModelNames
