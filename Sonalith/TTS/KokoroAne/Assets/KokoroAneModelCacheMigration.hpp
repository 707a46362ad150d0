#pragma once

#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Sonalith/Catalog/ModelNameSet.hpp"
#include "Sonalith/Catalog/Repo.hpp"
#include "Base/AppLogger.hpp"
#include "Sonalith/Download/DownloadTypes.hpp"

namespace sonalith {

// Cached stage bundles of the older format lack the flexible-shape information in their program
// text; such bundles are "legacy" and get replaced.
namespace KokoroAneModelCompatibility {

inline constexpr std::string_view programFileName = "model.mil";
inline constexpr std::string_view backupSuffix = ".pre-flexible-shape-migration";

// Readable program text carrying the marker.
bool isComplete(const std::filesystem::path& bundle);
// Names whose bundle folder exists but is not complete, sorted.
std::vector<std::string> existingBundlesRequiringMigration(const std::filesystem::path& folder,
                                                           const ModelNameSet& modelNames);

}  // namespace KokoroAneModelCompatibility

// Replaces legacy stage bundles of a repository folder: moved aside, downloaded fresh, checked,
// the old copies deleted; on failure the old ones are put back. A repair cut short earlier is
// finished or undone first. Repairs of one folder run one at a time, so a second finds nothing to do.
class KokoroAneModelCacheMigrationCoordinator {
 public:
  static KokoroAneModelCacheMigrationCoordinator& shared();

  void repairIfNeeded(Repo repo, const std::filesystem::path& modelsDirectory,
                      const std::filesystem::path& repoDirectory, const DownloadProgressHandler& progressHandler = {},
                      std::stop_token stop = {});

 private:
  KokoroAneModelCacheMigrationCoordinator();
  void recoverInterruptedMigration(const std::filesystem::path& folder, const ModelNameSet& modelNames);
  void rollback(const std::vector<std::string>& names, const std::filesystem::path& folder) noexcept;

  AppLogger logger_;
};

}  // namespace sonalith
