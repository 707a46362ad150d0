#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "Sonalith/Catalog/ModelOptions.hpp"
#include "Base/AppLogger.hpp"
#include "Sonalith/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "Sonalith/TTS/PocketTTS/Assets/PocketTtsVoiceData.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTtsComputeUnits.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsLayerKeys.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsStateEngine.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsVoiceCloner.hpp"

namespace platform {
class Model;
}

namespace sonalith {

// Everything loaded for one language pack: the placement's models with their feature names, the
// constants, built-in voices by name, and the Mimi encoder and speaker projection for cloning.
// The lock guards the fields only; downloads, loads and predictions run without it, so two
// overlapping first loads both do the work and the later one wins. Nothing is unloaded.
class PocketTtsModelStore {
 public:
  using ModelPtr = std::shared_ptr<const platform::Model>;

  PocketTtsModelStore(PocketTtsLanguage language, std::optional<std::filesystem::path> directory,
                      PocketTtsPrecision precision, PocketTtsModelPlacement placement,
                      PocketTtsComputeUnits computeUnits = {});

  // Downloads and loads the pack unless every piece is loaded. A failed load keeps nothing of
  // what it loaded, so the next call tries again.
  void loadIfNeeded(std::stop_token stop = {});
  bool isLoaded() const;

  PocketTtsStateModels stateModels() const;
  ModelPtr condStep() const;
  ModelPtr condPrefill() const;
  bool hasCondPrefill() const;
  std::optional<PocketTtsLayerKeys> condPrefillStepLayerKeys() const;
  ModelPtr flowlmStep() const;
  ModelPtr flowDecoder() const;
  ModelPtr mimiDecoder() const;
  std::shared_ptr<const PocketTtsConstantsBundle> constants() const;
  PocketTtsLayerKeys condStepLayerKeys() const;
  PocketTtsLayerKeys flowLMStepLayerKeys() const;
  PocketTtsMimiKeys mimiDecoderKeys() const;
  // The language pack's folder.
  std::filesystem::path repoDir() const;

  // A built-in voice, fetched and loaded once per name; failures are not kept.
  std::shared_ptr<const PocketTtsVoiceData> voiceData(const std::string& name, std::stop_token stop = {});

  void loadMimiEncoderIfNeeded(std::stop_token stop = {});
  ModelPtr mimiEncoder() const;
  // Whether an encoder bundle is on disk; loads nothing.
  bool isMimiEncoderAvailable() const;
  PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile);
  PocketTtsVoiceData cloneVoice(std::span<const float> samples);

  PocketTtsLanguage language() const { return language_; }
  PocketTtsPrecision precision() const { return precision_; }
  PocketTtsModelPlacement placement() const { return placement_; }
  const PocketTtsComputeUnits& computeUnits() const { return computeUnits_; }

 private:
  struct Loaded {
    ModelPtr condPrefill;
    ModelPtr flowlmStep;
    ModelPtr flowDecoder;
    ModelPtr mimiDecoder;
    std::optional<PocketTtsStateModels> stateModels;
    std::optional<PocketTtsLayerKeys> condLayerKeys;
    std::optional<PocketTtsLayerKeys> flowlmLayerKeys;
    std::optional<PocketTtsMimiKeys> mimiKeys;
    std::shared_ptr<const PocketTtsConstantsBundle> constants;
  };

  Loaded loadStepPipeline(const std::filesystem::path& languageRoot, std::stop_token stop) const;
  Loaded loadStatePipeline(const std::filesystem::path& languageRoot, std::stop_token stop) const;
  ModelPtr loadBundle(const std::filesystem::path& languageRoot, const std::string& name,
                      platform::ComputeUnits units, std::stop_token stop) const;
  std::optional<PocketTtsVoiceCloner::SpeakerProjection> loadSpeakerProjection();
  std::optional<std::vector<float>> loadFloatBin(const std::filesystem::path& file, size_t expectedCount) const;
  PocketTtsVoiceData cloneWith(const std::function<PocketTtsVoiceData(
                                   const platform::Model&, const std::optional<PocketTtsVoiceCloner::SpeakerProjection>&)>&
                                   clone);

  AppLogger logger_;
  const std::optional<std::filesystem::path> directory_;
  const PocketTtsLanguage language_;
  const PocketTtsPrecision precision_;
  const PocketTtsModelPlacement placement_;
  const PocketTtsComputeUnits computeUnits_;

  mutable std::mutex mutex_;
  std::optional<Loaded> loaded_;
  std::optional<std::filesystem::path> languageRootDirectory_;
  std::map<std::string, std::shared_ptr<const PocketTtsVoiceData>> voiceCache_;
  ModelPtr mimiEncoderModel_;
  bool mimiEncoderIsPackLocal_ = false;
  std::optional<PocketTtsVoiceCloner::SpeakerProjection> speakerProjectionCache_;
};

}  // namespace sonalith
