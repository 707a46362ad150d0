/*
 * Loads a model from a folder. It prefers an already compiled bundle and otherwise compiles the
 * package, loads the result and removes the compiler's folder.
 */
#include "Sonalith/Shared/Download/BundleLoading.hpp"

#include <string>
#include <system_error>

namespace sonalith {

namespace fs = std::filesystem;

std::shared_ptr<platform::Model> loadCompiledOrPackage(const fs::path& folder, std::string_view name,
                                                       const platform::ModelConfiguration& configuration,
                                                       std::stop_token stop) {
  const auto compiled = folder / (std::string(name) + ".mlmodelc");
  // A compiled bundle wins when both forms are present.
  if (fs::exists(compiled)) return platform::Model::load(compiled, configuration, stop);
  const auto package = folder / (std::string(name) + ".mlpackage");
  if (!fs::exists(package)) return nullptr;
  const auto built = platform::Model::compileModel(package, stop);
  std::shared_ptr<platform::Model> model;
  try {
    model = platform::Model::load(built, configuration, stop);
  } catch (...) {
    std::error_code ec;
    fs::remove_all(built.parent_path(), ec);
    throw;
  }
  std::error_code ec;
  fs::remove_all(built.parent_path(), ec);  // the compiler's own temporary folder
  return model;
}

}  // namespace sonalith
