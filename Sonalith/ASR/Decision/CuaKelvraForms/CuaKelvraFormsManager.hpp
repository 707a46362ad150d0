#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Sonalith/ASR/Decision/CuaKelvraForms/CuaKelvraFormsTypes.hpp"
#include "Sonalith/Download/DownloadTypes.hpp"

namespace sonalith {

// Picks the best of 2 to 32 short options for a context with one byte-level classifier.
// Requests run one at a time and leave nothing behind.
class CuaKelvraFormsManager {
 public:
  static constexpr size_t contextByteLimit = CuaKelvraFormsLimits::contextByteLimit;
  static constexpr size_t optionByteLimit = CuaKelvraFormsLimits::optionByteLimit;
  static constexpr size_t maximumOptions = CuaKelvraFormsLimits::maximumOptions;

  // Throws CuaKelvraFormsError::invalidModel when the model's features are not the scorer's.
  explicit CuaKelvraFormsManager(std::shared_ptr<platform::Model> model);

  // From the hub cache under `cacheDirectory` (the package's models folder when absent),
  // downloading the model first when it is missing.
  static std::shared_ptr<CuaKelvraFormsManager> load(std::optional<std::filesystem::path> cacheDirectory,
                                                     platform::ComputeUnits computeUnits,
                                                     const DownloadProgressHandler& progressHandler = {},
                                                     std::stop_token stop = {});

  // A compiled ".mlmodelc" or a ".mlpackage" compiled on the spot, as a path or a "file:" URL.
  static std::shared_ptr<CuaKelvraFormsManager> loadFrom(std::string_view fileURL, platform::ComputeUnits computeUnits);

  // A stopped `stop` is CancellationError before anything else.
  CuaKelvraFormsResult score(std::string_view context, std::span<const std::string> options,
                             std::stop_token stop = {});

  // The three inputs, "logits" and "probabilities" exactly as the scorer declares them.
  static void validateModel(const platform::ModelDescription& description);

 private:
  std::shared_ptr<platform::Model> model_;
  std::mutex mutex_;
};

}  // namespace sonalith
