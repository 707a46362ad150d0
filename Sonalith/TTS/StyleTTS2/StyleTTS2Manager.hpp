#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string_view>
#include <vector>

#include "Platform/NeuralRuntime/ModelConfiguration.hpp"
#include "Base/AppLogger.hpp"
#include "Sonalith/TTS/StyleTTS2/Pipeline/Preprocess/StyleTTS2MelExtractor.hpp"

namespace sonalith {

class StyleTTS2ModelStore;
class StyleTTS2Phonemizer;
class StyleTTS2Synthesizer;

// The StyleTTS2 engine's front: English text, IPA or token ids in a reference recording's style
// to mono 24 kHz samples. Long phoneme strings are cut into chunks that fit the largest token
// bucket and spoken one after another with the same reference, seed, alpha and beta. Safe from
// any thread: the lock guards the components only and is never held across a download, a load
// or a prediction, so a cleanup() between two chunks makes the rest fail with notInitialized.
class StyleTTS2Manager {
 public:
  // `directory` is the root for the engine's own models (none: the default cache root); the
  // English front-end assets always live in the default root's "kokoro" folder.
  StyleTTS2Manager(std::optional<std::filesystem::path> directory, platform::ComputeUnits computeUnits);
  ~StyleTTS2Manager();

  static std::unique_ptr<StyleTTS2Manager> downloadAndCreate(std::optional<std::filesystem::path> cacheDirectory,
                                                             platform::ComputeUnits computeUnits,
                                                             std::stop_token stop = {});

  bool isAvailable() const;
  // Downloads what is missing and loads the models, the G2P model and the lexicon (a lexicon that
  // does not load leaves G2P for every word). Returns at once when ready.
  void initialize(std::stop_token stop = {});

  // Text → phonemes → chunks of at most 255 characters, joined end to end.
  std::vector<float> synthesize(std::string_view text, const std::filesystem::path& referenceAudio, float alpha,
                                float beta, uint64_t noiseSeed, std::stop_token stop = {});
  // One synthesis of the whole IPA string, never chunked.
  std::vector<float> synthesizeIpa(std::string_view ipa, const std::filesystem::path& referenceAudio, float alpha,
                                   float beta, uint64_t noiseSeed, std::stop_token stop = {});
  // One synthesis of the caller's ids, unchanged (no pad added).
  std::vector<float> synthesize(std::span<const int32_t> tokenIds, const std::filesystem::path& referenceAudio,
                                float alpha, float beta, uint64_t noiseSeed, std::stop_token stop = {});
  std::vector<float> synthesize(std::span<const int32_t> tokenIds, std::span<const float> referenceMel,
                                int64_t referenceFrames, float alpha, float beta, uint64_t noiseSeed,
                                std::stop_token stop = {});
  // The reference's mel as the synthesis takes it; 0 frames are returned as they come.
  StyleTTS2MelExtractor::Result referenceMel(const std::filesystem::path& referenceAudio) const;

  void cleanup();

 private:
  struct Components {
    std::shared_ptr<StyleTTS2ModelStore> store;
    std::shared_ptr<const StyleTTS2Phonemizer> phonemizer;
    std::shared_ptr<const StyleTTS2MelExtractor> melExtractor;
    std::shared_ptr<const StyleTTS2Synthesizer> synthesizer;
  };
  Components snapshot() const;
  std::shared_ptr<const StyleTTS2Synthesizer> currentSynthesizer() const;
  static StyleTTS2MelExtractor::Result decodeReference(const StyleTTS2MelExtractor& extractor,
                                                       const std::filesystem::path& file);
  static StyleTTS2MelExtractor::Result framedReference(const StyleTTS2MelExtractor& extractor,
                                                       const std::filesystem::path& file);

  AppLogger logger_{"StyleTTS2Manager"};
  const std::optional<std::filesystem::path> directory_;
  const platform::ComputeUnits computeUnits_;
  mutable std::mutex mutex_;
  Components components_;
};

}  // namespace sonalith
