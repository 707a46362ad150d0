#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "Platform/NeuralRuntime/ModelConfiguration.hpp"
#include "Base/AppLogger.hpp"
#include "Sonalith/TTS/Vedevuz/VedevuzConstants.hpp"

namespace sonalith {

class StyleTTS2Phonemizer;
class VedevuzModelStore;
class VedevuzSynthesizer;

// The Vedevuz engine's front: English text or IPA to 24 kHz samples, cut into chunks of at most
// 240 characters, each spoken with seed + its index and joined by a pause chosen by the previous
// chunk's last mark. The lock guards the components only, never a download, load or prediction,
// so a cleanup() between two chunks makes the rest fail with notInitialized.
class VedevuzManager {
 public:
  static constexpr int64_t sampleRate = VedevuzConstants::sampleRate;

  // `directory` holds the variant's models (none: the default cache root); the English front
  // end always lives in the default root's "kokoro" folder.
  VedevuzManager(VedevuzVariant variant, std::optional<std::filesystem::path> directory,
                 platform::ComputeUnits computeUnits, float noiseScale, float speed);
  ~VedevuzManager();

  static std::unique_ptr<VedevuzManager> downloadAndCreate(VedevuzVariant variant,
                                                           std::optional<std::filesystem::path> directory,
                                                           platform::ComputeUnits computeUnits,
                                                           std::stop_token stop = {});

  bool isAvailable() const;
  // Model failures propagate; a front-end failure is a warning and leaves G2P and spelling only.
  void initialize(std::stop_token stop = {});
  // A stop, heard while phonemizing, between chunks or inside one, throws CancellationError.
  std::vector<float> synthesize(std::string_view text, uint64_t noiseSeed, std::stop_token stop = {});
  std::vector<float> synthesizeIpa(std::string_view ipa, uint64_t noiseSeed, std::stop_token stop = {},
                                   double* predictionMilliseconds = nullptr);
  void cleanup();

  // The silence after a chunk by its last mark (spaces and tabs trimmed).
  static int64_t pauseSamples(std::string_view chunk);

 private:
  AppLogger logger_{"VedevuzManager"};
  const VedevuzVariant variant_;
  const std::optional<std::filesystem::path> directory_;
  const platform::ComputeUnits computeUnits_;
  const float noiseScale_;
  const float speed_;
  mutable std::mutex mutex_;
  std::shared_ptr<VedevuzModelStore> store_;
  std::shared_ptr<const VedevuzSynthesizer> synthesizer_;
  std::shared_ptr<const StyleTTS2Phonemizer> phonemizer_;
};

}  // namespace sonalith
