#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "Platform/NeuralRuntime/ModelConfiguration.hpp"
#include "Base/AppLogger.hpp"
#include "Sonalith/Download/DownloadTypes.hpp"

namespace platform {
class Model;
}

namespace sonalith {

class LuxTtsTokenizer;

// The LuxTTS models of one variant: text encoder, decoder and tokenizer loaded together, each
// vocoder on first use. An actor: any thread may call it; no lock is held across a download or a
// load, so overlapping first loads each load and the last one to finish stays.
class LuxTtsModelStore {
 public:
  // `directory` is the cache root (none: the default root); `variant` the model folder ("gpu",
  // "ane"); the override, when given, applies to every model.
  LuxTtsModelStore(std::optional<std::filesystem::path> directory, std::string variant,
                   std::optional<platform::ComputeUnits> computeUnitsOverride = std::nullopt);

  // Ensures the files, then loads the text encoder, the decoder and the tokenizer, keeping each
  // as soon as it has loaded. Does nothing once the text encoder is loaded.
  void loadIfNeeded(const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});

  // Each throws LuxTtsError::notInitialized when not loaded.
  std::shared_ptr<platform::Model> textEncoder() const;
  std::shared_ptr<platform::Model> fmDecoder() const;
  std::shared_ptr<const LuxTtsTokenizer> tokenizer() const;
  // The vocoder of a bucket length (282, else the 555-frame one), loaded and kept on first use.
  // notInitialized before the files were ensured; a failed load is not kept.
  std::shared_ptr<platform::Model> vocoder(int64_t bucket, std::stop_token stop = {});

  // Drops every model and the tokenizer; the repository folder stays.
  void unload();

  std::optional<std::filesystem::path> repoDirectory() const;
  const std::string& variant() const { return variant_; }
  // The units the text encoder and decoder load with, and those of the vocoders.
  platform::ComputeUnits modelComputeUnits() const;
  platform::ComputeUnits vocoderComputeUnits() const;

 private:
  // The folder that holds the repository's.
  std::filesystem::path root() const;
  std::shared_ptr<platform::Model> loadModel(const std::filesystem::path& repoDir, const std::string& fileName,
                                             platform::ComputeUnits units, std::stop_token stop) const;

  AppLogger logger_{"LuxTtsModelStore"};
  const std::optional<std::filesystem::path> directory_;
  const std::string variant_;
  const std::optional<platform::ComputeUnits> computeUnitsOverride_;

  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> repoDirectory_;
  std::shared_ptr<platform::Model> textEncoder_;
  std::shared_ptr<platform::Model> fmDecoder_;
  std::map<int64_t, std::shared_ptr<platform::Model>> vocoders_;
  std::shared_ptr<const LuxTtsTokenizer> tokenizer_;
};

}  // namespace sonalith
