/*
 * Finds, downloads and loads neural models kept in one folder per repository under the package's
 * models root. loadCompiledOrPackage prefers an already compiled bundle. Otherwise it compiles the
 * package, loads the result and deletes the compiler's output. downloadPackageModels resolves the
 * root, clears the folder or skips the hub when the listed compiled files exist, then downloads
 * the repository. loadPackageModels hands ModelHub::loadWithRecovery an ensure step that sets the
 * folder and a load step that reads it.
 */
#include "Sonalith/Download/BundleLoading.hpp"

#include <set>
#include <string>
#include <system_error>

#include "Sonalith/Shared/ASRError.hpp"
#include "Sonalith/Download/ModelHub.hpp"
#include "Sonalith/Shared/MLModelConfigurationUtils.hpp"

namespace sonalith {

namespace fs = std::filesystem;

std::shared_ptr<platform::Model> loadCompiledOrPackage(const fs::path& folder, std::string_view name,
                                                       const platform::ModelConfiguration& configuration,
                                                       std::stop_token stop) {
  const auto compiled = folder / (std::string(name) + ".mlmodelc");
  // When both forms exist, the compiled bundle wins and the package is ignored.
  if (fs::exists(compiled)) return ModelHub::loadModel(compiled, configuration, stop);
  const auto package = folder / (std::string(name) + ".mlpackage");
  if (!fs::exists(package)) return nullptr;
  // Compiling and loading both go through readAsset keyed by the package path, so the hub's
  // handling of read failures covers them.
  const auto built = ModelHub::readAsset(package, [&] { return platform::Model::compileModel(package, stop); });
  std::shared_ptr<platform::Model> model;
  try {
    model = ModelHub::readAsset(package, [&] { return platform::Model::load(built, configuration, stop); });
  } catch (...) {
    std::error_code ec;
    // The compiler's output folder is deleted even when loading fails, so no half-used compiled
    // copy is left. Errors from removal are ignored so the load error is the one that propagates.
    fs::remove_all(built.parent_path(), ec);
    throw;
  }
  std::error_code ec;
  fs::remove_all(built.parent_path(), ec);  // the compiler's own temporary folder
  return model;
}

// Because of the error_code overload, a stat error counts as a missing file. An empty list returns
// true.
bool filesExist(const fs::path& folder, std::initializer_list<std::string_view> files) {
  std::error_code ec;
  for (const auto file : files) {
    if (!fs::exists(folder / file, ec)) return false;
  }
  return true;
}

fs::path packageModelsRoot(std::string_view what) {
  auto root = MLModelConfigurationUtils::modelsRoot();
  // modelsRoot yields nothing when neither environment variable gives a usable base. No fallback
  // folder is tried.
  if (!root) {
    throw ASRError::processingFailed(std::string(what) +
                                     " models folder not available: neither an absolute XDG_DATA_HOME nor HOME is set");
  }
  return *root;
}

fs::path downloadPackageModels(Repo repo, std::string_view what, std::initializer_list<std::string_view> compiledFiles,
                               bool force, const AppLogger& logger, const DownloadProgressHandler& progressHandler,
                               std::stop_token stop) {
  const auto root = packageModelsRoot(what);
  const auto folder = root / repo.folderName();
  if (force) {
    std::error_code ec;
    // Removal errors are ignored, so the download still runs over whatever remains.
    fs::remove_all(folder, ec);
  } else if (filesExist(folder, compiledFiles)) {
    logger.info(std::string(what) + " models already present at: " + folder.string());
    return folder;
  }
  logger.info("Downloading " + std::string(what) + " models from HuggingFace...");
  ModelHub::RepoDownloadOptions options;
  options.progressHandler = progressHandler;
  options.stop = std::move(stop);
  // The hub is given the root, not the folder. The returned folder is root joined with
  // repo.folderName().
  ModelHub::download(repo, root, options);
  return folder;
}

void loadPackageModels(Repo repo, std::string_view what, std::initializer_list<std::string_view> compiledFiles,
                       const AppLogger& logger, const DownloadProgressHandler& progressHandler, std::stop_token stop,
                       const std::function<void(const fs::path& folder)>& load) {
  fs::path folder;
  ModelHub::LoadOptions options;
  options.progressHandler = progressHandler;
  options.stop = stop;
  // folder is written only when ModelHub calls ensure, and the load lambda reads it, so ensure
  // must have run before load for folder to be set. Both lambdas capture locals by reference and
  // are valid only during loadWithRecovery.
  options.ensure = [&] { folder = downloadPackageModels(repo, what, compiledFiles, false, logger, progressHandler, stop); };
  // Duplicate file names in compiledFiles collapse into one entry.
  const std::set<std::string> required(compiledFiles.begin(), compiledFiles.end());
  ModelHub::loadWithRecovery(repo, packageModelsRoot(what), required, options, [&] { load(folder); });
}

}  // namespace sonalith
