/*
 * Makes a package fit for the compiler. prepare first scans the tree: if no entry is a symbolic
 * link, the package is used where it is. Otherwise the whole tree is copied into a fresh private
 * folder under the temp directory with every link followed, while one CopyBudget counts entries
 * and bytes across the copy. prepare removes that folder itself if the copy throws; otherwise
 * cleanup removes it later.
 */
#include "Sonalith/ASR/Decision/CuaKelvraForms/CuaKelvraFormsPackage.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <random>
#include <system_error>

#include "Sonalith/ASR/Decision/CuaKelvraForms/CuaKelvraFormsTypes.hpp"

namespace sonalith {

namespace fs = std::filesystem;

namespace {

struct CopyBudget {
  uintmax_t bytes = 0;
  size_t entries = 0;
  // Folders count as entries with no bytes; the check comes after adding, so the 10001st entry, or
  // the byte that passes 2 GiB, throws.
  void spend(uintmax_t more) {
    bytes += more;
    if (++entries > CuaKelvraFormsPackage::maximumEntries || bytes > CuaKelvraFormsPackage::maximumBytes) {
      throw CuaKelvraFormsError::invalidModel("Package is too large to stage");
    }
  }
};

// ancestors is taken by value, so it holds only the folders on the current path: a folder reached
// through two sibling links is copied twice, and only a folder reached again from inside itself
// counts as a cycle.
void copyResolvingLinks(const fs::path& from, const fs::path& to, std::set<std::string> ancestors, CopyBudget& budget) {
  const auto source = fs::canonical(from);
  const auto status = fs::status(source);
  if (fs::is_directory(status)) {
    if (!ancestors.insert(source.string()).second) {
      throw CuaKelvraFormsError::invalidModel("Package contains a symbolic-link cycle");
    }
    budget.spend(0);
    // false means the target already existed, which is an error rather than a merge.
    if (!fs::create_directory(to)) throw fs::filesystem_error("cannot create", to, std::make_error_code(std::errc::file_exists));
    for (const auto& child : fs::directory_iterator(source)) {
      copyResolvingLinks(child.path(), to / child.path().filename(), ancestors, budget);
    }
    return;
  }
  // A device or FIFO would never end as a copy.
  if (!fs::is_regular_file(status)) throw CuaKelvraFormsError::invalidModel("Package holds an entry that is no file");
  budget.spend(fs::file_size(source));
  fs::copy_file(source, to);
}

fs::path newStagingRoot() {
  std::random_device device;
  // mkdir fails with EEXIST on a taken name, so a created folder is new; up to eight random names
  // are tried.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const auto root = fs::temp_directory_path() / ("cua-kelvra-forms-" + std::to_string(device()) + std::to_string(device()));
    if (::mkdir(root.c_str(), 0700) == 0) return root;  // exclusively ours
    if (errno != EEXIST) throw fs::filesystem_error("cannot create", root, std::error_code(errno, std::generic_category()));
  }
  throw fs::filesystem_error("cannot create a staging folder", std::make_error_code(std::errc::file_exists));
}

}  // namespace

CuaKelvraFormsPackage CuaKelvraFormsPackage::prepare(const fs::path& package) {
  const auto resolved = fs::canonical(package);
  std::error_code ec;
  fs::recursive_directory_iterator walk(resolved, ec);
  // A tree that cannot be opened is used in place, with nothing to clean up.
  if (ec) return {resolved, std::nullopt};
  bool linked = false;
  for (auto it = walk; it != fs::recursive_directory_iterator(); ++it) {
    if (fs::is_symlink(it->symlink_status())) {
      linked = true;
      break;
    }
  }
  if (!linked) return {resolved, std::nullopt};
  const auto root = newStagingRoot();
  const auto destination = root / package.filename();
  try {
    CopyBudget budget;
    copyResolvingLinks(resolved, destination, {}, budget);
  } catch (...) {
    fs::remove_all(root, ec);
    throw;
  }
  return {destination, root};
}

void CuaKelvraFormsPackage::cleanup() const noexcept {
  if (!temporaryDirectory) return;
  std::error_code ec;
  fs::remove_all(*temporaryDirectory, ec);
}

}  // namespace sonalith
