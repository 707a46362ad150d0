#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/NeuralRuntime/ModelConfiguration.hpp"
#include "Base/AppLogger.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3Config.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3Constants.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3Voice.hpp"

namespace sonalith {

class Supertonic3ModelStore;
class Supertonic3Synthesizer;
class Supertonic3UnicodeProcessor;

// The Supertonic 3 engine: texts of any length in one of 32 languages, cut into chunks, each
// synthesized and joined with a short silence. Voice styles come from
// Supertonic3ResourceDownloader::loadVoiceStyle. An actor: every operation may be called from
// any thread; the lock is not held across downloads, loads or predictions, so a cleanup() between
// two chunks makes the rest of that synthesis fail with notInitialized.
class Supertonic3Manager {
 public:
  struct Result {
    std::vector<float> samples;  // mono at the configuration's sample rate
    float duration = 0;          // the chunks' predicted durations plus one silence per gap
    double modelSeconds = 0;     // spent inside the models' predictions
  };

  // `noiseSeed` makes the starting noise repeatable; none: a fresh seed from the system.
  explicit Supertonic3Manager(std::optional<std::filesystem::path> directory = std::nullopt,
                              platform::ComputeUnits computeUnits = platform::ComputeUnits::all,
                              Supertonic3VectorEstimator vectorEstimator = Supertonic3VectorEstimator::default_(),
                              std::optional<uint64_t> noiseSeed = std::nullopt);
  ~Supertonic3Manager();

  // A manager on which initialize() has completed; its errors pass through.
  static std::unique_ptr<Supertonic3Manager> downloadAndCreate(
      std::optional<std::filesystem::path> cacheDirectory = std::nullopt,
      platform::ComputeUnits computeUnits = platform::ComputeUnits::all,
      Supertonic3VectorEstimator vectorEstimator = Supertonic3VectorEstimator::default_());

  bool isAvailable() const;
  // Downloads what is missing, loads the models and the unicode indexer. Does nothing when ready;
  // a second caller waits for an initialization under way. A failure keeps nothing.
  void initialize(std::stop_token stop = {});
  // Throws notInitialized, emptyText, unsupportedLanguage, textTooLong (a single character too long
  // to encode), the synthesizer's errors, and std::invalid_argument for a step count outside 0 to
  // maxTotalSteps, a speed that is not finite, or a silence outside 0 to maxSilenceDuration seconds.
  Result synthesize(const std::string& text, const std::string& language, const Supertonic3VoiceStyle& style,
                    int totalSteps = Supertonic3Constants::defaultTotalSteps,
                    float speed = Supertonic3Constants::defaultSpeed,
                    float silenceDuration = Supertonic3Constants::defaultSilenceDuration);
  void cleanup();

  // The chunks synthesize() speaks: the chunker's at the language's limit, each cut again (at words,
  // then characters) until its encoded text fits the models' 128 scalars.
  static std::vector<std::string> planChunks(const std::string& text, const std::string& language,
                                             const Supertonic3UnicodeProcessor& processor);

 private:
  AppLogger logger_{"Supertonic3Manager"};
  const std::optional<std::filesystem::path> directory_;
  const platform::ComputeUnits computeUnits_;
  const Supertonic3VectorEstimator vectorEstimatorOption_;
  const std::optional<uint64_t> noiseSeed_;
  std::mutex initializeMutex_;  // serializes initializations only
  mutable std::mutex mutex_;
  std::shared_ptr<Supertonic3ModelStore> store_;
  std::shared_ptr<Supertonic3Synthesizer> synthesizer_;
};

}  // namespace sonalith
