#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "Platform/NeuralRuntime/ModelConfiguration.hpp"
#include "Base/AppLogger.hpp"
#include "Sonalith/Download/DownloadTypes.hpp"
#include "Sonalith/TTS/Vedevuz/VedevuzConstants.hpp"

namespace platform {
class Model;
}

namespace sonalith {

namespace VedevuzResourceDownloader {
// Root (`directory`, else the default cache root) + "vedevuz-v2-coreml/<variant>" with the encoder
// and the eight synthesizers, fetched when any is missing or incomplete. downloadFailed.
std::filesystem::path ensureModels(VedevuzVariant variant, const std::optional<std::filesystem::path>& directory,
                                   const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});
}  // namespace VedevuzResourceDownloader

// One variant's models: the encoder loaded by loadIfNeeded(), each synthesizer bucket on first
// need. The lock guards the fields only, never a download or a load.
class VedevuzModelStore {
 public:
  VedevuzModelStore(VedevuzVariant variant, std::optional<std::filesystem::path> directory,
                    platform::ComputeUnits computeUnits);
  ~VedevuzModelStore();

  void loadIfNeeded(std::stop_token stop = {});
  // notInitialized until loaded.
  std::shared_ptr<platform::Model> encoder() const;
  // The model of the smallest bucket holding `frames` and that bucket. durationOverflow above
  // 2048; notInitialized before the files were ever ensured; modelFileNotFound, corruptedModel.
  std::pair<std::shared_ptr<platform::Model>, int64_t> synthesizer(int64_t frames, std::stop_token stop = {});
  static std::optional<int64_t> bucketFor(int64_t frames);
  void unload();

 private:
  std::shared_ptr<platform::Model> load(const std::filesystem::path& folder, const std::string& file,
                                        std::stop_token stop) const;

  AppLogger logger_{"VedevuzModelStore"};
  const VedevuzVariant variant_;
  const std::optional<std::filesystem::path> directory_;
  const platform::ComputeUnits computeUnits_;
  mutable std::mutex mutex_;
  std::shared_ptr<platform::Model> encoder_;
  std::map<int64_t, std::shared_ptr<platform::Model>> buckets_;
  std::optional<std::filesystem::path> repoDirectory_;
};

}  // namespace sonalith
