#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Base/AppLogger.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTtsComputeUnits.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Sonalith/TTS/PocketTTS/Synthesis/PocketTtsSynthesizer.hpp"

namespace sonalith {

class PocketTtsModelStore;

// The family's values: voice "alba" (the manager's default), temperature 0.7, 512 tokens per chunk.
struct PocketTtsSynthesisOptions {
  std::optional<std::string> voice;  // the default voice when absent
  float temperature = PocketTtsConstants::temperature;
  bool deEss = true;  // one-shot forms only
  int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk;
};
struct PocketTtsSessionOptions {
  std::optional<std::string> voice;
  float temperature = PocketTtsConstants::temperature;
  std::optional<uint64_t> seed;
};

// The one object callers of PocketTTS need: it owns the model store and the default voice, and
// runs every synthesis with the store bound. The lock guards its fields only; syntheses run
// without it, so several streams and sessions can run at once and outlive cleanup().
class PocketTtsManager {
 public:
  using Options = PocketTtsSynthesisOptions;
  using SessionOptions = PocketTtsSessionOptions;

  explicit PocketTtsManager(std::string defaultVoice = std::string(PocketTtsConstants::defaultVoice),
                            PocketTtsLanguage language = PocketTtsLanguage::english,
                            std::optional<std::filesystem::path> directory = std::nullopt,
                            PocketTtsPrecision precision = PocketTtsPrecision::int8,
                            PocketTtsModelPlacement placement = PocketTtsModelPlacement::gpu,
                            PocketTtsComputeUnits computeUnits = {});
  ~PocketTtsManager();

  PocketTtsLanguage language() const { return language_; }
  bool isAvailable() const;
  void initialize();
  void cleanup();
  void setDefaultVoice(std::string voice);

  std::vector<uint8_t> synthesize(std::string_view text, const Options& options = {});
  std::vector<uint8_t> synthesize(std::string_view text, const PocketTtsVoiceData& voiceData,
                                  const Options& options = {});
  PocketTtsSynthesizer::SynthesisResult synthesizeDetailed(std::string_view text, const Options& options = {});
  PocketTtsFrameStream synthesizeStreaming(std::string_view text, const Options& options = {});
  PocketTtsFrameStream synthesizeStreaming(std::string_view text, const PocketTtsVoiceData& voiceData,
                                           const Options& options = {});
  std::shared_ptr<PocketTtsSession> makeSession(const SessionOptions& options = {});
  std::shared_ptr<PocketTtsSession> makeSession(const PocketTtsVoiceData& voiceData, const SessionOptions& options = {});
  // The old file stays until the new WAV is complete.
  void synthesizeToFile(std::string_view text, const std::filesystem::path& output, const Options& options = {});

  bool isVoiceCloningAvailable() const;
  PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile);
  PocketTtsVoiceData cloneVoice(std::span<const float> samples24k);
  void saveClonedVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file) const;
  PocketTtsVoiceData cloneVoiceToFile(const std::filesystem::path& audioFile, const std::filesystem::path& output);
  PocketTtsVoiceData loadClonedVoice(const std::filesystem::path& file) const;

  PocketTtsModelStore& modelStore() { return *modelStore_; }

 private:
  // Throws modelNotFound "PocketTTS model not initialized" before initialize(); returns the voice.
  std::string gate(const std::optional<std::string>& voice) const;

  AppLogger logger_{"PocketTtsManager"};
  std::unique_ptr<PocketTtsModelStore> modelStore_;
  mutable std::mutex mutex_;
  std::string defaultVoice_;
  bool isInitialized_ = false;
  const PocketTtsLanguage language_;
};

}  // namespace sonalith
