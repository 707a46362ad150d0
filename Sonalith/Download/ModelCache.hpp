#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Sonalith/Download/HFTreeLister.hpp"

namespace sonalith {

// A compiled bundle that is absent or malformed; `code` follows the file-system codes
// callers know (4 file not found, 259 corrupt file).
class ModelLayoutError : public std::runtime_error {
 public:
  enum class Code { fileNotFound = 4, corruptFile = 259 };
  ModelLayoutError(Code code, std::filesystem::path filePath, const std::string& description)
      : std::runtime_error(description), code_(code), filePath_(std::move(filePath)) {}
  Code code() const { return code_; }
  const std::filesystem::path& filePath() const { return filePath_; }

 private:
  Code code_;
  std::filesystem::path filePath_;
};

namespace ModelCache {

inline constexpr const char* revisionMarkerName = ".sonalith-revision";
inline constexpr const char* compiledModelDataFile = "coremldata.bin";

// The marker check: no marker matches only "main"; otherwise the trimmed marker text must
// equal the revision.
bool revisionMatches(const std::filesystem::path& folder, const std::string& revision);

void prepareForDownload(const std::filesystem::path& folder, const std::string& revision);
// Creates `directory`, replacing plain files that block the way, but only below `root`:
// a blocking file at or above `root` is an error, never removed.
void createDirectoryRobustly(const std::filesystem::path& directory, const std::filesystem::path& root);
std::vector<std::string> missingModels(const std::filesystem::path& folder, const std::set<std::string>& models);
std::vector<std::string> incompleteFiles(const std::filesystem::path& folder, const std::set<std::string>& requiredFiles);
void validateCompiledModelLayout(const std::filesystem::path& bundle, const std::string& name);
void verifyModelsPresent(const std::filesystem::path& folder, const std::set<std::string>& models);
void purgeCorruptedCache(const std::filesystem::path& folder);
std::vector<std::string> undersizedFiles(const std::vector<RemoteFile>& remote, const std::filesystem::path& folder,
                                         const std::optional<std::string>& subPath);
// Whether what lies at `destination` can stand for a listed file: present, and a plain file
// of the listed size when the listing gives one.
bool matchesListedSize(const std::filesystem::path& destination, int64_t listedSize);
// The listed path relative to the repository folder (sub-path prefix dropped).
std::string localRelativePath(const std::string& repoPath, const std::optional<std::string>& subPath);

}  // namespace ModelCache
}  // namespace sonalith
