#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Base/AppLogger.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3Config.hpp"

namespace sonalith {

// The loaded Supertonic 3 models of one estimator choice, and the model configuration. An actor:
// every operation may be called from any thread; the lock is never held while downloading or
// loading a model, so readers do not wait for a load.
class Supertonic3ModelStore {
 public:
  struct Estimator {
    std::shared_ptr<platform::Model> model;
    int paddedLength = 0;  // the latent length the model runs at
  };

  // `directory` is the models root; none: the default cache root.
  Supertonic3ModelStore(std::optional<std::filesystem::path> directory, platform::ComputeUnits computeUnits,
                        Supertonic3VectorEstimator vectorEstimator);

  // Fetches what is missing, reads "tts.json" (compile-time defaults without one) and loads the
  // text encoder, duration predictor, vocoder and, for the dynamic choices, the estimator; a
  // cached file that fails to load is fetched once more (ModelHub::loadWithRecovery). Returns at
  // once when loaded; a second caller waits for a load under way. Models loaded before a failure
  // stay.
  void loadIfNeeded(std::stop_token stop = {});

  // Throw Supertonic3Error notInitialized when the model is not loaded.
  std::shared_ptr<platform::Model> textEncoder() const;
  std::shared_ptr<platform::Model> durationPredictor() const;
  std::shared_ptr<platform::Model> vocoder() const;
  // The estimator for a latent of `latentLength` frames: the dynamic one at that length, or the
  // first bucket of 128, 256, 512 that holds it (loaded on first use). Throws notInitialized,
  // inferenceFailed for a latent past the largest bucket, or the load's error.
  Estimator vectorEstimator(int latentLength);

  std::filesystem::path repoDir() const;
  std::filesystem::path unicodeIndexerURL() const;
  Supertonic3Config config() const;
  platform::ComputeUnits computeUnits() const { return computeUnits_; }
  const Supertonic3VectorEstimator& vectorEstimatorOption() const { return veOption_; }

  // Drops every loaded model; the folder and the configuration stay.
  void unload();

 private:
  std::shared_ptr<platform::Model> loadModel(const std::filesystem::path& repoDir, const std::string& fileName,
                                             platform::ComputeUnits units, std::stop_token stop) const;
  platform::ComputeUnits estimatorUnits() const;

  AppLogger logger_{"Supertonic3ModelStore"};
  const std::optional<std::filesystem::path> directory_;
  const platform::ComputeUnits computeUnits_;
  const Supertonic3VectorEstimator veOption_;
  // Serializes whole loads; never taken by the readers.
  std::mutex loadMutex_;
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> repoDirectory_;
  std::shared_ptr<platform::Model> textEncoderModel_, durationPredictorModel_, vocoderModel_, vectorEstimatorModel_;
  std::map<int, std::shared_ptr<platform::Model>> bucketModels_;
  Supertonic3Config config_;
  // Set once a whole load went through; a failed one leaves the models it got but no mark, so
  // the next call loads again.
  bool loaded_ = false;
};

}  // namespace sonalith
