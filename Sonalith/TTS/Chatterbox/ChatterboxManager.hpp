#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Sonalith/Download/DownloadTypes.hpp"
#include "Sonalith/TTS/Chatterbox/ChatterboxConstants.hpp"
#include "Sonalith/TTS/Chatterbox/ChatterboxModels.hpp"

namespace sonalith {

// The multilingual engine's public face: loads the model set once and speaks text in one of
// 18 languages in the repository's voice. Calls may come from any thread; the lock guards only
// the held models and is never held across a load or a prediction, so overlapping syntheses
// run side by side, each with its own state.
class ChatterboxManager {
 public:
  struct Audio {
    std::vector<float> samples;  // mono
    int sampleRate = ChatterboxConstants::sampleRate;
  };

  ChatterboxManager() = default;

  // Loads the set (downloading it into the synthesis model cache when needed) unless it is held.
  void initialize(const DownloadProgressHandler& progressHandler = {});
  bool isLoaded() const;

  // A text that is empty or white space alone throws emptyText before any load.
  Audio synthesize(const std::string& text, const std::string& language = ChatterboxConstants::defaultLanguage,
                   float cfgWeight = ChatterboxConstants::cfgWeight,
                   float temperature = ChatterboxConstants::temperature,
                   float repetitionPenalty = ChatterboxConstants::repetitionPenalty,
                   float minP = ChatterboxConstants::minP, float topP = ChatterboxConstants::topP, uint64_t seed = 0);

  // The log line of a finished synthesis.
  static std::string timingLine(size_t sampleCount, int speechTokens, double prefillSeconds, double decodeSeconds,
                                int generatedTokens, double flowSeconds, double vocoderSeconds);

 private:
  std::optional<ChatterboxModels> heldModels() const;

  mutable std::mutex mutex_;
  std::optional<ChatterboxModels> models_;
};

}  // namespace sonalith
