#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>

#include "Sonalith/ASR/Parakeet/AsrManager.hpp"
#include "Sonalith/Catalog/ModelRegistry.hpp"
#include "Sonalith/Download/DownloadTypes.hpp"

namespace parlune {

// What the speech model needs of a recognizer. Operations are synchronous and safe from any
// thread; load and transcribe run on pool threads.
class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;
  // Whether every model file is on the disk already.
  virtual bool modelsPresent() const = 0;
  // Downloads what is missing, loads and warms up; returns at once when already loaded. A stop
  // ends a stalled transfer too, with a cancellation error.
  virtual void load(const sonalith::DownloadProgressHandler& progress, std::stop_token stop) = 0;
  // Throws TranscriberError::modelNotReady before a load succeeded.
  virtual std::string transcribe(std::span<const float> samples) = 0;
};

// The application's recognizer: Parakeet TDT v3 with the int8 encoder, in the package's models
// folder for "parakeetV3". A transcription that arrives while a load is still running finds no
// recognizer and is refused rather than waiting.
class ParakeetEngine final : public SpeechEngine {
 public:
  // `hubEndpoint`: where missing models are fetched from; `modelsFolder`: none means the
  // package's default folder.
  explicit ParakeetEngine(std::string hubEndpoint = std::string(sonalith::ModelRegistry::defaultEndpoint),
                          std::optional<std::filesystem::path> modelsFolder = std::nullopt);

  bool modelsPresent() const override;
  void load(const sonalith::DownloadProgressHandler& progress, std::stop_token stop) override;
  std::string transcribe(std::span<const float> samples) override;

 private:
  std::filesystem::path folder() const;
  std::string hubEndpoint_;
  std::optional<std::filesystem::path> modelsFolder_;
  mutable std::mutex mutex_;
  std::shared_ptr<sonalith::AsrManager> manager_;
};

}  // namespace parlune
