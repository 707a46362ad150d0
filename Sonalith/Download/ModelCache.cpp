/*
 * Inspects and prepares a repository's local cache folder. A revision marker file records which
 * revision the folder holds, and prepareForDownload wipes the folder when that marker disagrees.
 * The check functions report which required models or files are absent, unfinished or shorter than
 * the remote listing. A compiled .mlmodelc bundle counts as complete only when it is a directory
 * with a coremldata.bin and no leftover .partial file. Directory creation removes blocking files
 * only below a given root, and the purge logs removal errors instead of throwing them.
 */
#include "Sonalith/Download/ModelCache.hpp"

#include "Base/AsciiText.hpp"
#include "Base/TextUnits.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "Base/AppLogger.hpp"
#include "Base/AtomicFile.hpp"
#include "Sonalith/Download/DownloadTypes.hpp"

namespace fs = std::filesystem;

namespace sonalith::ModelCache {

namespace {

const AppLogger& logger() {
  static const AppLogger log("DownloadUtils");
  return log;
}


// A dangling symlink counts as present, because symlink_status describes the link itself and not
// its target; the plain exists call is a second try that follows the link.
bool entryExists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec)) || fs::exists(p, ec);
}

// Lexical test for a path strictly below root, with no symlinks resolved: with root /m, /m/a/b
// gives a/b (true), /m gives "." (false) and /x gives ../x (false).
bool isWithin(const fs::path& p, const fs::path& root) {
  auto rel = p.lexically_normal().lexically_relative(root.lexically_normal());
  return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

}  // namespace

bool revisionMatches(const fs::path& folder, const std::string& revision) {
  std::ifstream in(folder / revisionMarkerName, std::ios::binary);
  // A missing or unreadable marker means "main", because prepareForDownload writes no marker for
  // that revision; a fresh folder matches "main" but not "v1".
  if (!in) return revision == "main";
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return revision == "main";
  const auto text = ss.str();
  // Marker bytes that are not valid UTF-8 match no revision, so the folder is treated as stale and
  // prepared again.
  if (!isValidUtf8(text)) return false;
  // Surrounding whitespace is ignored, such as the newline that prepareForDownload appends.
  return ascii::trimmed(text) == revision;
}

void prepareForDownload(const fs::path& folder, const std::string& revision) {
  // The same revision keeps the existing contents, so a resumed download still finds its finished
  // and partial files; only the folder itself is ensured.
  if (revisionMatches(folder, revision)) {
    fs::create_directories(folder);
    return;
  }
  // On a mismatch everything in the folder goes, partial files included, since they belong to the
  // other revision; remove_all here throws on failure.
  if (entryExists(folder)) fs::remove_all(folder);
  fs::create_directories(folder);
  // No marker is written for "main", because an absent marker already stands for it.
  if (revision != "main") writeFileAtomically(folder / revisionMarkerName, revision + "\n");
}

void createDirectoryRobustly(const fs::path& directory, const fs::path& root) {
  std::error_code ec;
  // An existing directory, or a symlink to one, needs nothing more.
  if (fs::is_directory(directory, ec)) return;
  fs::path prefix;
  for (const auto& part : directory) {
    prefix /= part;
    // The root component, such as "/", is skipped, since it cannot be replaced.
    if (prefix == prefix.root_path()) continue;
    auto st = fs::symlink_status(prefix, ec);
    if (!fs::exists(st)) {
      // Once one component is missing, everything below it is missing too, so create_directories
      // builds the rest of the chain in one call.
      fs::create_directories(directory);
      return;
    }
    // is_directory follows symlinks, so a symlink to a directory is walked through and not
    // replaced.
    if (fs::is_directory(prefix, ec)) continue;
    // Only what lies inside our own folder may be replaced.
    if (!isWithin(prefix, root))
      throw fs::filesystem_error("Refusing to remove a file outside the models folder", prefix,
                                 std::make_error_code(std::errc::not_a_directory));
    // A plain file, or a link that leads to no directory, below root is deleted and a directory is
    // made in its place; the walk then goes on with the next component.
    logger().warning("Removing file blocking directory creation: " + prefix.string());
    fs::remove(prefix);
    fs::create_directory(prefix);
  }
}

std::vector<std::string> missingModels(const fs::path& folder, const std::set<std::string>& models) {
  std::vector<std::string> out;
  for (const auto& name : models)
    if (!entryExists(folder / name)) out.push_back(name);
  return out;  // the set is already in ascending order
}

// Compiled bundles must pass the layout check and hold no .partial file at any depth; any other
// name only has to exist. The result keeps the set's ascending order.
std::vector<std::string> incompleteFiles(const fs::path& folder, const std::set<std::string>& requiredFiles) {
  std::vector<std::string> out;
  for (const auto& name : requiredFiles) {
    const auto p = folder / name;
    // The length test needs a non-empty base name: a name that is exactly ".mlmodelc" (9
    // characters) falls through to the plain existence check.
    if (name.size() > 9 && name.ends_with(".mlmodelc")) {
      bool incomplete = false;
      try {
        validateCompiledModelLayout(p, name);
      } catch (const std::exception&) {
        incomplete = true;
      }
      if (!incomplete) {
        std::error_code ec;
        fs::recursive_directory_iterator it(p, ec), end;
        // If the bundle cannot be iterated, or iteration fails partway, the scan stops and a
        // bundle that passed the layout check still counts as complete.
        if (!ec) {
          for (; it != end; it.increment(ec)) {
            if (ec) break;
            if (it->path().extension() == ".partial") {
              incomplete = true;
              break;
            }
          }
        }
      }
      if (incomplete) out.push_back(name);
    } else if (!entryExists(p)) {
      out.push_back(name);
    }
  }
  return out;
}

// Throws fileNotFound when the path does not resolve, and status follows symlinks, so a dangling
// link also lands there. Throws corruptFile when the path is not a directory or lacks
// coremldata.bin, and returns normally otherwise.
void validateCompiledModelLayout(const fs::path& bundle, const std::string& name) {
  std::error_code ec;
  auto st = fs::status(bundle, ec);
  if (!fs::exists(st))
    throw ModelLayoutError(ModelLayoutError::Code::fileNotFound, bundle, "Model file not found: " + name);
  if (!fs::is_directory(st))
    throw ModelLayoutError(ModelLayoutError::Code::corruptFile, bundle, "Model path is not a directory: " + name);
  if (!entryExists(bundle / compiledModelDataFile)) {
    logger().error("Missing coremldata.bin in " + name);
    throw ModelLayoutError(ModelLayoutError::Code::corruptFile, bundle / compiledModelDataFile,
                           "Missing coremldata.bin in model: " + name);
  }
}

void verifyModelsPresent(const fs::path& folder, const std::set<std::string>& models) {
  auto missing = missingModels(folder, models);
  // Only the first missing name in ascending order is reported.
  if (!missing.empty()) throw DownloadError::modelNotFound(missing.front());
}

// Best effort: a failed removal is logged and not thrown, and a later download overwrites what is
// left; a folder that vanished meanwhile ("no such file") is passed over silently.
void purgeCorruptedCache(const fs::path& folder) {
  std::error_code ec;
  if (!entryExists(folder)) return;
  fs::remove_all(folder, ec);
  if (!ec) {
    logger().info("Successfully deleted corrupted cache at " + folder.string());
    return;
  }
  if (ec == std::errc::no_such_file_or_directory) return;
  logger().warning("Failed to delete cache: " + ec.message());
  logger().info("Will attempt to overwrite during re-download");
}

// A negative listed size means unknown, so any existing entry is accepted, even a directory or a
// dangling link. With a known size the target must be a regular file of exactly that size: listed
// 1024 against a local 1000 gives false.
bool matchesListedSize(const fs::path& destination, int64_t listedSize) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(destination, ec))) return false;
  if (listedSize < 0) return true;
  if (!fs::is_regular_file(destination, ec)) return false;
  const auto size = fs::file_size(destination, ec);
  return !ec && static_cast<int64_t>(size) == listedSize;
}

std::string localRelativePath(const std::string& repoPath, const std::optional<std::string>& subPath) {
  // The prefix is dropped only at a component boundary: sub-path "a" turns "a/x.bin" into "x.bin"
  // but leaves "ab/x.bin" and "a" unchanged.
  if (subPath && !subPath->empty() && repoPath.rfind(*subPath + "/", 0) == 0) return repoPath.substr(subPath->size() + 1);
  return repoPath;
}

std::vector<std::string> undersizedFiles(const std::vector<RemoteFile>& remote, const fs::path& folder,
                                         const std::optional<std::string>& subPath) {
  std::vector<std::string> out;
  for (const auto& file : remote) {
    // Listed sizes of zero or below are not checked.
    if (file.size <= 0) continue;
    const auto rel = localRelativePath(file.path, subPath);
    std::error_code ec;
    auto size = fs::file_size(folder / rel, ec);
    // A missing or unreadable local file counts as 0 bytes, giving entries such as "x.bin (0/2048
    // bytes)".
    int64_t local = ec ? 0 : static_cast<int64_t>(size);
    if (local < file.size)
      out.push_back(rel + " (" + std::to_string(local) + "/" + std::to_string(file.size) + " bytes)");
  }
  // Sorted as whole strings, so the order follows the relative paths.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace sonalith::ModelCache
