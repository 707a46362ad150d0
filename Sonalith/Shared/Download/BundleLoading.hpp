#pragma once

#include <filesystem>
#include <memory>
#include <stop_token>
#include <string_view>

#include "Platform/NeuralRuntime/Model.hpp"

namespace sonalith {

// Loads `name`.mlmodelc from `folder`, or compiles `name`.mlpackage there when only the package
// is present; nothing when neither is. Compilation and load failures pass through.
std::shared_ptr<platform::Model> loadCompiledOrPackage(const std::filesystem::path& folder, std::string_view name,
                                                       const platform::ModelConfiguration& configuration,
                                                       std::stop_token stop = {});

}  // namespace sonalith
