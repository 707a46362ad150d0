#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Sonalith/Download/DownloadTypes.hpp"
#include "Sonalith/TTS/NeuTts/NeuTtsConstants.hpp"
#include "Sonalith/TTS/NeuTts/NeuTtsModels.hpp"

namespace sonalith {

// The NeuTTS engine's public face: loads the model set once and speaks text in one of four
// voices and seven emotions. The lock guards only the held set and is never held across a
// download, a load or a prediction: overlapping first loads each load, the last one kept wins.
class NeuTtsManager {
 public:
  struct Audio {
    std::vector<float> samples;  // mono
    int sampleRate = NeuTtsConstants::sampleRate;
  };

  // `directory` stands in for the default model root (tests, tools).
  explicit NeuTtsManager(std::optional<std::filesystem::path> directory = std::nullopt)
      : directory_(std::move(directory)) {}

  void initialize(const DownloadProgressHandler& progressHandler = {});
  bool isLoaded() const;

  // A text that is empty or white space alone throws emptyText before any load.
  Audio synthesize(const std::string& text, const std::string& speaker = std::string(NeuTtsConstants::defaultSpeaker),
                   const std::string& emotion = std::string(NeuTtsConstants::defaultEmotion),
                   float temperature = NeuTtsConstants::temperature, int topK = NeuTtsConstants::topK,
                   uint64_t seed = 0);

  static std::string timingLine(size_t sampleCount, int64_t codes, double prefillSeconds, double decodeSeconds,
                                int64_t generatedTokens, double codecSeconds);

 private:
  std::optional<NeuTtsModels> heldModels() const;

  std::optional<std::filesystem::path> directory_;
  mutable std::mutex mutex_;
  std::optional<NeuTtsModels> models_;
};

}  // namespace sonalith
