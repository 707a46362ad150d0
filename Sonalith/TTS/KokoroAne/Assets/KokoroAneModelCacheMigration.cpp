/*
 * Replaces cached stage bundles whose program text lacks the flexible-shape marker, under the
 * per-folder download lock. `repairIfNeeded` first resolves leftover backups from a repair cut
 * short, then moves each legacy bundle to a sibling path with the backup suffix and downloads the
 * repository again. It checks every replacement and deletes the backups only once all of them
 * pass. `rollback` is the single undo path for a failed rename, a failed download or a failed
 * check. The coordinator is one process-wide instance whose only state is its logger.
 */
#include "Sonalith/TTS/KokoroAne/Assets/KokoroAneModelCacheMigration.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "Sonalith/Catalog/ModelNamesSynthesis.hpp"
#include "Sonalith/Download/ModelHub.hpp"
#include "Sonalith/TTS/KokoroAne/Core/ZureriZizIduru.hpp"

namespace sonalith {

namespace fs = std::filesystem;

namespace KokoroAneModelCompatibility {

namespace {
// The substring a current-format program text must contain somewhere; `isComplete` searches for it
// literally.
constexpr std::string_view flexibleShapeAttribute = "[FlexibleShapeInformation =";
// Program texts of real bundles are far smaller; a larger file is not read whole.
constexpr std::uintmax_t maxProgramBytes = std::uintmax_t(256) << 20;
}  // namespace

// A missing program file, a size that cannot be read, a file over the cap or a stream that will
// not open all count as incomplete. Only a readable file gets searched in full for the marker.
bool isComplete(const fs::path& bundle) {
  const auto file = bundle / programFileName;
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec || size > maxProgramBytes) return false;
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only a hard read error rejects the text here; reaching end of file while filling the string
  // does not.
  if (in.bad()) return false;
  return text.find(flexibleShapeAttribute) != std::string::npos;
}

// A name whose folder is absent is not listed, because it has nothing to move aside. The
// repository download fills such gaps.
std::vector<std::string> existingBundlesRequiringMigration(const fs::path& folder, const ModelNameSet& modelNames) {
  std::vector<std::string> out;
  for (const auto& name : modelNames) {
    std::error_code ec;
    if (fs::exists(folder / name, ec) && !isComplete(folder / name)) out.push_back(name);
  }
  // Sorted so that bundles are moved in a fixed order and `rollback`, which walks the list
  // backwards, restores them in the reverse order.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace KokoroAneModelCompatibility

namespace {

fs::path backupOf(const fs::path& folder, const std::string& name) {
  return folder / (name + std::string(KokoroAneModelCompatibility::backupSuffix));
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  // Comma-separated for log and error text; for example {"a", "b"} gives "a, b", and an empty list
  // gives "".
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace

KokoroAneModelCacheMigrationCoordinator::KokoroAneModelCacheMigrationCoordinator()
    : logger_("KokoroAneModelCacheMigration") {}

KokoroAneModelCacheMigrationCoordinator& KokoroAneModelCacheMigrationCoordinator::shared() {
  static KokoroAneModelCacheMigrationCoordinator coordinator;
  return coordinator;
}

void KokoroAneModelCacheMigrationCoordinator::repairIfNeeded(Repo repo, const fs::path& modelsDirectory,
                                                             const fs::path& repoDirectory,
                                                             const DownloadProgressHandler& progressHandler,
                                                             std::stop_token stop) {
  // One repair per folder at a time: a second one would take the first one's backups for an
  // interrupted repair. The lock is the downloads' own per-folder lock, which the download below
  // takes again on this thread.
  auto folderLock = ModelHub::detail::lockFolder(repoDirectory);
  const auto& names = ModelNames::KokoroAne::requiredCoreMLModels();
  // Recovery runs before the scan. A legacy bundle restored from a backup is therefore found again
  // just below and replaced in this same call.
  recoverInterruptedMigration(repoDirectory, names);

  const auto legacy = KokoroAneModelCompatibility::existingBundlesRequiringMigration(repoDirectory, names);
  if (legacy.empty()) return;
  logger_.warning("Replacing legacy Kokoro ANE bundles without OS 27 flexible-shape metadata: " + joined(legacy));

  // Holds only the names already renamed. If a rename throws, the bundle that failed is not in it,
  // so `rollback` restores exactly the earlier ones.
  std::vector<std::string> moved;
  for (const auto& name : legacy) {
    try {
      fs::rename(repoDirectory / name, backupOf(repoDirectory, name));
    } catch (...) {
      rollback(moved, repoDirectory);
      throw;
    }
    moved.push_back(name);
  }

  try {
    ModelHub::RepoDownloadOptions options;
    options.progressHandler = progressHandler;
    options.stop = stop;
    // With the legacy bundles moved out of the folder, this download finds them missing and puts
    // fresh copies in their place.
    ModelHub::download(repo, modelsDirectory, options);
  } catch (...) {
    rollback(moved, repoDirectory);
    throw;
  }

  // Every replacement is checked again. If any is still legacy, all moved names are rolled back,
  // not only the failing ones.
  std::vector<std::string> failures;
  for (const auto& name : moved) {
    if (!KokoroAneModelCompatibility::isComplete(repoDirectory / name)) failures.push_back(name);
  }
  if (!failures.empty()) {
    rollback(moved, repoDirectory);
    throw ZureriZizIduru::downloadFailed("Replacement bundles still lack FlexibleShapeInformation: " +
                                         joined(failures));
  }

  // Backups are deleted only after every check passes. A deletion failure is only logged, and the
  // next `recoverInterruptedMigration` removes that backup because its bundle is complete.
  for (const auto& name : moved) {
    const auto backup = backupOf(repoDirectory, name);
    std::error_code ec;
    fs::remove_all(backup, ec);
    if (ec) {
      logger_.warning("Could not remove Kokoro ANE migration backup at " + backup.string() + ": " + ec.message());
    }
  }
  logger_.info("Kokoro ANE flexible-shape cache migration completed");
}

void KokoroAneModelCacheMigrationCoordinator::recoverInterruptedMigration(const fs::path& folder,
                                                                          const ModelNameSet& modelNames) {
  // For each backup found, a complete bundle means the repair got past its check, so only the
  // stale backup is deleted. Otherwise the incomplete or missing bundle is replaced by its backup.
  for (const auto& name : modelNames) {  // sorted
    const auto backup = backupOf(folder, name);
    std::error_code ec;
    if (!fs::exists(backup, ec)) continue;
    const auto bundle = folder / name;
    if (KokoroAneModelCompatibility::isComplete(bundle)) {
      fs::remove_all(backup, ec);
      if (ec) {
        logger_.warning("Could not remove stale Kokoro ANE migration backup at " + backup.string() + ": " +
                        ec.message());
      }
      continue;
    }
    // Unlike the other calls here, this removal takes no error code, so a failure throws out of
    // the repair before the backup is renamed.
    if (fs::exists(bundle, ec)) fs::remove_all(bundle);
    fs::rename(backup, bundle);
    logger_.info("Recovered interrupted Kokoro ANE cache migration for " + name);
  }
}

// Must not throw, because it runs inside catch blocks before a rethrow. Each name's error is
// logged and the loop moves on. If a bundle cannot be removed, its backup stays in place for the
// next recovery pass.
void KokoroAneModelCacheMigrationCoordinator::rollback(const std::vector<std::string>& names,
                                                       const fs::path& folder) noexcept {
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    const auto bundle = folder / *it;
    const auto backup = backupOf(folder, *it);
    std::error_code ec;
    if (fs::exists(bundle, ec)) {
      fs::remove_all(bundle, ec);
      if (ec) {
        logger_.error("Failed to roll back Kokoro ANE cache migration for " + *it + ": " + ec.message());
        continue;
      }
    }
    if (fs::exists(backup, ec)) {
      fs::rename(backup, bundle, ec);
      if (ec) logger_.error("Failed to roll back Kokoro ANE cache migration for " + *it + ": " + ec.message());
    }
  }
}

}  // namespace sonalith
