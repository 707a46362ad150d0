#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/NeuralRuntime/ModelConfiguration.hpp"
#include "Base/AppLogger.hpp"
#include "Sonalith/Download/DownloadTypes.hpp"
#include "Sonalith/TTS/LuxTts/LuxTtsConstants.hpp"
#include "Sonalith/TTS/LuxTts/LuxTtsSynthesizer.hpp"

namespace sonalith {

class LuxTtsG2p;
class LuxTtsModelStore;

// The LuxTTS engine's public face: speaks English text, phonemes or token ids in the voice of a
// prompt recording with its transcript, as 48 kHz mono samples. An actor: any thread may call
// it; no lock is held across a download, a load or a synthesis, so syntheses overlap.
class LuxTtsManager {
 public:
  // No directory: the default cache root. No variant: ModelNames::LuxTts::defaultVariant().
  explicit LuxTtsManager(std::optional<std::filesystem::path> directory = std::nullopt,
                         std::optional<std::string> variant = std::nullopt,
                         std::optional<platform::ComputeUnits> computeUnitsOverride = std::nullopt);
  ~LuxTtsManager();

  // A new manager, initialized without a progress handler.
  static std::unique_ptr<LuxTtsManager> downloadAndCreate(
      std::optional<std::filesystem::path> cacheDirectory = std::nullopt,
      std::optional<std::string> variant = std::nullopt,
      std::optional<platform::ComputeUnits> computeUnitsOverride = std::nullopt);

  bool isAvailable() const;
  // Downloads what is missing and loads the models; returns at once when already initialized.
  // A failure leaves the manager as it was.
  void initialize(const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});

  LuxTtsSynthesisResult synthesize(std::string_view text, const std::filesystem::path& promptAudio,
                                   std::string_view promptText, float speed = LuxTtsConstants::defaultSpeed,
                                   uint64_t seed = LuxTtsConstants::defaultSeed, std::stop_token stop = {});
  LuxTtsSynthesisResult synthesizePhonemes(std::string_view phonemes, const std::filesystem::path& promptAudio,
                                           std::string_view promptPhonemes,
                                           float speed = LuxTtsConstants::defaultSpeed,
                                           uint64_t seed = LuxTtsConstants::defaultSeed, std::stop_token stop = {});
  LuxTtsSynthesisResult synthesizeTokenIds(const std::vector<int32_t>& tokenIds,
                                           const std::filesystem::path& promptAudio,
                                           const std::vector<int32_t>& promptTokenIds,
                                           float speed = LuxTtsConstants::defaultSpeed,
                                           uint64_t seed = LuxTtsConstants::defaultSeed, std::stop_token stop = {});

  // The English converter from the package's resources, made on first use and kept.
  std::shared_ptr<const LuxTtsG2p> englishG2p();

  // Unloads the models; the English converter stays.
  void cleanup();

  const std::string& variant() const { return variant_; }

 private:
  std::shared_ptr<const LuxTtsSynthesizer> requireSynthesizer() const;
  std::shared_ptr<LuxTtsModelStore> requireStore() const;
  LuxTtsSynthesisResult run(const std::shared_ptr<const LuxTtsSynthesizer>& synthesizer,
                            const std::vector<int32_t>& textIds, const std::filesystem::path& promptAudio,
                            const std::vector<int32_t>& promptIds, float speed, uint64_t seed,
                            std::stop_token stop) const;

  AppLogger logger_{"LuxTtsManager"};
  const std::optional<std::filesystem::path> directory_;
  const std::string variant_;
  const std::optional<platform::ComputeUnits> computeUnitsOverride_;

  mutable std::mutex mutex_;
  std::shared_ptr<LuxTtsModelStore> store_;
  std::shared_ptr<const LuxTtsSynthesizer> synthesizer_;
  // Serializes making the converter only, so one is ever made.
  std::mutex g2pMutex_;
  std::shared_ptr<const LuxTtsG2p> g2p_;
};

}  // namespace sonalith
