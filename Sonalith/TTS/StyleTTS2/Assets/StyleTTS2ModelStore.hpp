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

namespace sonalith {

// The StyleTTS2 models: the eight default ones loaded by loadIfNeeded(), the BERT and sampler
// buckets (64, 128, 256 tokens) fetched and loaded on first need and kept until unload(). Safe
// from any thread; the lock is never held across a download or a load, so overlapping first
// calls may each load (the later one's models stay).
class StyleTTS2ModelStore {
 public:
  // `directory` is the models root handed to the downloader (none: the default cache root).
  // Only cpuOnly of `computeUnits` matters: it puts every model on the CPU; otherwise each model
  // gets its fixed placement.
  StyleTTS2ModelStore(std::optional<std::filesystem::path> directory, platform::ComputeUnits computeUnits);

  // Ensures the default set on disk and loads it in order, storing each model as it loads. Does
  // nothing once the text encoder is loaded. Throws the downloader's errors, modelFileNotFound,
  // corruptedModel.
  void loadIfNeeded(std::stop_token stop = {});

  // The loaded default models; notInitialized when absent.
  std::shared_ptr<platform::Model> textEncoder() const;
  std::shared_ptr<platform::Model> bert() const;
  std::shared_ptr<platform::Model> refEncoder() const;
  std::shared_ptr<platform::Model> fusedDiffusionSampler() const;
  std::shared_ptr<platform::Model> durationPredictor() const;
  std::shared_ptr<platform::Model> fusedF0nHarSource() const;
  std::shared_ptr<platform::Model> decoderPre() const;
  std::shared_ptr<platform::Model> decoderUpsample() const;

  // The default model for counts up to 57, else the smallest bucket's model holding the count,
  // fetched (both bundles of the bucket) and loaded on first use. noBucketAvailable above 256;
  // notInitialized before the default set was ever ensured.
  std::shared_ptr<platform::Model> bertModel(int64_t forTokenCount, std::stop_token stop = {});
  std::shared_ptr<platform::Model> samplerModel(int64_t forTokenCount, std::stop_token stop = {});

  // The smallest of 64, 128, 256 holding the count (10 gives 64); noBucketAvailable beyond.
  static int64_t resolveBucket(int64_t forTokenCount);
  // Where the default set lies; notInitialized before loadIfNeeded() ensured it.
  std::filesystem::path repoDir() const;
  // The placement a bundle loads with under this store's choice.
  platform::ComputeUnits placement(const std::string& bundle) const;

  // Drops every loaded model; the folder stays known, so buckets still load afterwards.
  void unload();

 private:
  enum class Slot {
    textEncoder,
    bert,
    refEncoder,
    sampler,
    durationPredictor,
    f0nHarSource,
    decoderPre,
    decoderUpsample
  };
  std::shared_ptr<platform::Model> loaded(Slot slot) const;
  std::shared_ptr<platform::Model> loadBundle(const std::filesystem::path& folder, const std::string& bundle,
                                              std::stop_token stop) const;
  std::shared_ptr<platform::Model> bucketModel(int64_t count, bool bert, std::stop_token stop);

  AppLogger logger_{"StyleTTS2ModelStore"};
  mutable std::mutex mutex_;
  std::map<Slot, std::shared_ptr<platform::Model>> defaults_;
  std::map<int64_t, std::shared_ptr<platform::Model>> bucketBertModels_;
  std::map<int64_t, std::shared_ptr<platform::Model>> bucketSamplerModels_;
  std::optional<std::filesystem::path> repoDirectory_;
  const std::optional<std::filesystem::path> directory_;
  const platform::ComputeUnits computeUnits_;
};

}  // namespace sonalith
