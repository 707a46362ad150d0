#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Sonalith/Catalog/Repo.hpp"
#include "Base/AppLogger.hpp"
#include "Sonalith/Download/DownloadTypes.hpp"

namespace sonalith {

// Loads `name`.mlmodelc from `folder`, or compiles `name`.mlpackage there when only the package
// is present; nothing when neither is. Compilation and load failures pass through.
std::shared_ptr<platform::Model> loadCompiledOrPackage(const std::filesystem::path& folder, std::string_view name,
                                                       const platform::ModelConfiguration& configuration,
                                                       std::stop_token stop = {});

// The package's models folder. A shared temporary folder could hold anyone's files, so without
// one this throws ASRError::processingFailed naming `what` ("CAM++", "SenseVoice").
std::filesystem::path packageModelsRoot(std::string_view what);

// The repository's folder in the package's models folder, filled from the hub unless
// `compiledFiles` are all there (or always, with `force`, after clearing it). Only the package's
// models folder is used: a shared temporary folder could hold anyone's files, so without one
// this throws ASRError::processingFailed naming `what` ("CAM++", "FSMN-VAD").
std::filesystem::path downloadPackageModels(Repo repo, std::string_view what,
                                            std::initializer_list<std::string_view> compiledFiles, bool force,
                                            const AppLogger& logger, const DownloadProgressHandler& progressHandler,
                                            std::stop_token stop);
// downloadPackageModels, then `load(folder)` on the shared load road: a copy that fails to load is
// fetched once more and loaded again; what still fails is a ModelLoadError.
void loadPackageModels(Repo repo, std::string_view what, std::initializer_list<std::string_view> compiledFiles,
                       const AppLogger& logger, const DownloadProgressHandler& progressHandler, std::stop_token stop,
                       const std::function<void(const std::filesystem::path& folder)>& load);
// Whether every one of `files` is in `folder`.
bool filesExist(const std::filesystem::path& folder, std::initializer_list<std::string_view> files);

}  // namespace sonalith
