/*
 * Implements the Parakeet recognizer. `load()` fetches any missing v3 int8 models, loads them into
 * a new AsrManager and warms it with silence, then publishes it under the mutex. `transcribe()`
 * copies the shared pointer under the lock and runs outside it. Until that publication,
 * transcription is refused.
 */
#include "Parlune/Pipeline/SpeechEngine.hpp"

#include "Parlune/Pipeline/Transcriber.hpp"
#include "Sonalith/Catalog/ModelRegistry.hpp"
#include "Sonalith/Catalog/Repo.hpp"
#include "Sonalith/Shared/MLModelConfigurationUtils.hpp"

namespace parlune {

using sonalith::AsrModelVersion;
using sonalith::AsrModels;
using sonalith::ParakeetEncoderPrecision;

ParakeetEngine::ParakeetEngine(std::string hubEndpoint, std::optional<std::filesystem::path> modelsFolder)
    : hubEndpoint_(std::move(hubEndpoint)), modelsFolder_(std::move(modelsFolder)) {}

std::filesystem::path ParakeetEngine::folder() const {
  // Without an explicit folder, the package's default directory for the parakeetV3 repo is used.
  return modelsFolder_ ? *modelsFolder_ : sonalith::MLModelConfigurationUtils::defaultModelsDirectory(sonalith::Repo(sonalith::Repo::parakeetV3).folderName());
}

bool ParakeetEngine::modelsPresent() const {
  return AsrModels::modelsExist(folder(), AsrModelVersion::v3, ParakeetEncoderPrecision::int8);
}

void ParakeetEngine::load(const sonalith::DownloadProgressHandler& progress, std::stop_token stop) {
  {
    std::lock_guard lock(mutex_);
    // The lock is released right after this check, so the long download and load never hold it and
    // block `transcribe()`.
    if (manager_) return;
  }
  // Set before downloading, so missing files come from this engine's endpoint.
  sonalith::ModelRegistry::setBaseURL(hubEndpoint_);
  AsrModels::DownloadOptions download;
  download.to = modelsFolder_;
  download.version = AsrModelVersion::v3;
  download.encoderPrecision = ParakeetEncoderPrecision::int8;
  download.progressHandler = progress;
  // The stop token reaches both the download and the load, so either can be cancelled; the
  // returned location is what gets loaded.
  const auto at = AsrModels::download(download, stop);
  AsrModels::LoadOptions options;
  options.version = AsrModelVersion::v3;
  options.encoderPrecision = ParakeetEncoderPrecision::int8;
  options.progressHandler = progress;
  const AsrModels models = AsrModels::load(at, options, stop);
  auto manager = std::make_shared<sonalith::AsrManager>(sonalith::ASRConfig::defaultConfig());
  manager->loadModels(models);
  // Warm-up: the first real dictation should not pay for first-call costs. Its outcome is ignored.
  try {
    // A buffer of 16000 zero samples serves as the warm-up input.
    const std::vector<float> silence(16000, 0.0f);
    (void)manager->transcribe(silence);
  } catch (...) {
  }
  std::lock_guard lock(mutex_);
  // Published only after the warm-up, so the manager is never visible half-prepared.
  manager_ = std::move(manager);
}

std::string ParakeetEngine::transcribe(std::span<const float> samples) {
  std::shared_ptr<sonalith::AsrManager> manager;
  {
    std::lock_guard lock(mutex_);
    // The copy keeps the manager alive for the whole transcription, even if the member is replaced
    // meanwhile.
    manager = manager_;
  }
  if (!manager) throw TranscriberError::modelNotReady();
  // Every recording starts from a clean decoder.
  return manager->transcribe(samples, sonalith::Language::english).text;
}

}  // namespace parlune
