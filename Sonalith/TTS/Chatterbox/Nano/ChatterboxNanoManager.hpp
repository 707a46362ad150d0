#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Sonalith/Download/DownloadTypes.hpp"
#include "Sonalith/TTS/Chatterbox/Nano/ChatterboxNanoConstants.hpp"
#include "Sonalith/TTS/Chatterbox/Nano/ChatterboxNanoModels.hpp"

namespace sonalith {

// The Nano engine's public face, bound to one output capacity: loads the set once and speaks
// English text. The lock guards only the held models and is never held across a load or a
// prediction, so overlapping syntheses run side by side, each with its own state.
class ChatterboxNanoManager {
 public:
  struct Audio {
    std::vector<float> samples;  // mono
    int sampleRate = ChatterboxNanoConstants::sampleRate;
  };

  explicit ChatterboxNanoManager(ChatterboxNanoOutputCapacity outputCapacity = ChatterboxNanoOutputCapacity::standard)
      : outputCapacity_(outputCapacity) {}

  void initialize(const DownloadProgressHandler& progressHandler = {});
  bool isLoaded() const;
  ChatterboxNanoOutputCapacity outputCapacity() const { return outputCapacity_; }

  // A text that is empty or white space alone throws emptyText before any load.
  Audio synthesize(const std::string& text, float temperature = ChatterboxNanoConstants::temperature,
                   int topK = ChatterboxNanoConstants::topK, float topP = ChatterboxNanoConstants::topP,
                   float repetitionPenalty = ChatterboxNanoConstants::repetitionPenalty, uint64_t seed = 0);

 private:
  std::optional<ChatterboxNanoModels> heldModels() const;

  mutable std::mutex mutex_;
  std::optional<ChatterboxNanoModels> models_;
  const ChatterboxNanoOutputCapacity outputCapacity_;
};

}  // namespace sonalith
