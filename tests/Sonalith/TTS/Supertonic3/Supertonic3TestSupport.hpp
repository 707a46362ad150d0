/*
 * Gives the Supertonic 3 tests two kinds of model repository. The generated one sits in the test
 * data's hub folder and is either copied into a models root or published file by file on a
 * TestHubServer under one repository id; helpers beside it load its voice styles and recompute the
 * durations and estimator gains its models produce. ScriptedSupertonicRepository instead puts
 * scripted models at the same file names under root/supertonic-3, next to copies of the generated
 * tts.json and unicode_indexer.json. Its handlers record their inputs under one mutex so tests can
 * later check what the pipeline sent. The handlers capture this, so the repository must outlive
 * every call that runs them.
 */
#pragma once

// The generated Supertonic 3 repository (tools/make_supertonic3_models.py), copied into a models
// root or served by the loopback hub, and a scripted repository whose models record what they get.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Sonalith/Shared/MultiArrayHelpers.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3Voice.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/ScriptedModels.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TestHubServer.hpp"

namespace sonalith::testing {

// Repository id that serveGeneratedRepository publishes every generated file under.
inline constexpr const char* supertonicHubRepo = "Corvanti/supertonic-3-coreml";
// Default samplesPerFrame of the scripted vocoder: each latent frame becomes this many output
// samples unless a test changes it.
inline constexpr int generatedFrame = 3072;

inline std::filesystem::path supertonicData() { return parlune::testing::testDataDir() / "supertonic3"; }

// Copies the generated repository to where the store keeps it under `root`.
inline std::filesystem::path copyGeneratedRepository(const std::filesystem::path& root) {
  // This is the folder name the scripted repository also uses, so either kind lands where a store
  // under root looks for it.
  const auto target = root / "supertonic-3";
  // The root must exist first, because the recursive copy creates only the target folder itself
  // and not missing parents.
  std::filesystem::create_directories(root);
  // No overwrite option is given, so a second copy into the same root fails on the first file that
  // already exists.
  std::filesystem::copy(supertonicData() / "hub", target, std::filesystem::copy_options::recursive);
  return target;
}

inline void serveGeneratedRepository(parlune::testing::TestHubServer& hub) {
  const auto root = supertonicData() / "hub";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    // generic_string gives forward slashes on every platform, so a nested file is served as, for
    // example, voice_styles/M1.json.
    hub.setFile(supertonicHubRepo, std::filesystem::relative(entry.path(), root).generic_string(),
                parlune::testing::readFile(entry.path()));
  }
}

inline Supertonic3VoiceStyle generatedVoice(const std::string& name) {
  // A name such as "M1" reads voice_styles/M1.json; load errors from broken voices propagate to
  // the caller.
  return Supertonic3VoiceStyle::load(supertonicData() / "hub" / "voice_styles" / (name + ".json"));
}

// The generated duration of a text of `scalars` encoded scalars in voice number `voice` (F1 = 1).
inline float generatedDuration(int scalars, int voice) { return 0.04f * static_cast<float>(scalars) + 0.1f * voice; }
// What every masked frame gains in the generated estimator after `steps` steps.
inline float generatedGain(int steps) { return static_cast<float>(steps * steps * (steps + 1)) / 2.0f; }

// A repository of scripted models (all estimator kinds), the generated JSON files beside them.
// The duration predictor answers `duration`; the estimator adds mask x (step + 1) x total like the
// generated one; the vocoder writes `samplesPerFrame` samples per frame carrying the first channel,
// or `vocoderSamples` samples in all when that is set. Every call is recorded.
class ScriptedSupertonicRepository {
 public:
  // One record per call of any estimator: noisy and mask are the flattened inputs, and step and
  // total are the first values of the one-element step inputs.
  struct EstimatorCall {
    std::vector<int64_t> shape;
    std::vector<float> noisy;
    std::vector<float> mask;
    float step = 0, total = 0;
  };

  // Registers thirteen scripted models: the plain estimator, and for each quantization one dynamic
  // and three bucketed variants. The mutex member makes the class neither copyable nor movable, so
  // the captured this stays valid.
  explicit ScriptedSupertonicRepository(const std::filesystem::path& root) : folder_(root / "supertonic-3") {
    using parlune::testing::ScriptedModel;
    using parlune::testing::ScriptedModelSpec;
    constexpr auto F32 = platform::MultiArrayDataType::Float32;
    constexpr auto I32 = platform::MultiArrayDataType::Int32;
    std::filesystem::create_directories(folder_);
    for (const char* file : {"tts.json", "unicode_indexer.json"}) {
      std::filesystem::copy_file(supertonicData() / "hub" / file, folder_ / file);
    }
    add("DurationPredictor.mlmodelc",
        {.inputs = {{"text_ids", I32, "1x128"}, {"text_mask", F32, "1x1x128"}, {"style_dp", F32, "1x8x16"}},
         .outputs = {{"duration", F32, "1"}}},
        [this](const platform::ScriptedCall& call) {
          // The hook runs before the lock is taken, so it can block or call estimatorRecords
          // without deadlocking on the non-recursive mutex.
          if (onDuration) onDuration();
          std::lock_guard lock(mutex_);
          textIds.push_back(readFloats(call.inputs.at("text_ids")));
          return ScriptedModel::Outputs{{"duration", parlune::testing::arrayOf({1}, {duration})}};
        });
    add("TextEncoder.mlmodelc",
        {.inputs = {{"text_ids", I32, "1x128"}, {"text_mask", F32, "1x1x128"}, {"style_ttl", F32, "1x50x256"}},
         .outputs = {{"text_emb", F32, "1x256x128"}}},
        [](const platform::ScriptedCall&) {
          return ScriptedModel::Outputs{{"text_emb", platform::MultiArray({1, 256, 128}, F32)}};
        });
    add("Vocoder.mlmodelc", {.inputs = {{"latent", F32, "1x144x1.."}}, .outputs = {{"wav", F32, "1x1.."}}},
        [this](const platform::ScriptedCall& call) {
          const auto& latent = call.inputs.at("latent");
          const auto values = readFloats(latent);
          std::lock_guard lock(mutex_);
          vocoderShapes.push_back(latent.shape());
          vocoderLatents.push_back(values);
          const int64_t frames = latent.shape()[2];
          // A positive vocoderSamples overrides the length; otherwise 5 frames at 3072 samples per
          // frame give 15360 samples.
          const int64_t n = vocoderSamples > 0 ? vocoderSamples : frames * samplesPerFrame;
          // This is recorded before the new output is counted, so each entry is the number of
          // earlier outputs still alive at this call.
          liveWavsAtVocoder.push_back(*liveWavs);
          // The wrapped array owns the buffer. Its deleter frees the buffer and decrements a
          // shared_ptr copy of the counter, so the counter outlives the repository.
          auto* memory = new float[static_cast<size_t>(n)];
          const std::vector<int64_t> shape{1, n};
          platform::MultiArray wav = platform::MultiArray::wrapContiguous(
              memory, static_cast<size_t>(n) * sizeof(float), shape, platform::MultiArrayDataType::Float32,
              [live = liveWavs](void* data) {
                delete[] static_cast<float*>(data);
                --*live;
              });
          ++*liveWavs;
          // Time is the innermost axis of the 1x144xframes latent, so values[t] is channel 0 at
          // frame t. At 3072 samples per frame, samples 0 to 3071 take values[0], and the clamp
          // repeats the last frame for any extra samples.
          for (int64_t i = 0; i < n; ++i) {
            wav.data<float>()[i] = values[static_cast<size_t>(std::min(frames - 1, i / samplesPerFrame))];
          }
          return ScriptedModel::Outputs{{"wav", wav}};
        });
    // All thirteen estimator files share this handler and append to one estimatorCalls, so only
    // the recorded shape tells the variants apart.
    const auto estimator = [this](const platform::ScriptedCall& call) {
      const auto& noisy = call.inputs.at("noisy_latent");
      EstimatorCall record{noisy.shape(), readFloats(noisy), readFloats(call.inputs.at("latent_mask")),
                           readFloats(call.inputs.at("current_step"))[0], readFloats(call.inputs.at("total_step"))[0]};
      // In 1x144xframes, i % frames is the frame of element i, so every channel of a frame takes
      // the same mask value.
      const int64_t frames = noisy.shape()[2];
      platform::MultiArray out(noisy.shape(), platform::MultiArrayDataType::Float32);
      for (int64_t i = 0; i < out.count(); ++i) {
        // Step s adds mask x (s + 1) x total. With total 2 a masked frame gains 2 and then 4, 6 in
        // all, which is generatedGain(2) when each step feeds the next.
        out.data<float>()[i] =
            record.noisy[static_cast<size_t>(i)] + record.mask[static_cast<size_t>(i % frames)] * (record.step + 1) * record.total;
      }
      std::lock_guard lock(mutex_);
      estimatorCalls.push_back(std::move(record));
      return ScriptedModel::Outputs{{"denoised_latent", out}};
    };
    // frames is "1.." for a flexible length or a fixed bucket such as "256"; it sizes both latent
    // inputs and the output.
    const auto estimatorSpec = [](const std::string& frames) {
      return ScriptedModelSpec{.inputs = {{"noisy_latent", F32, "1x144x" + frames},
                                          {"text_emb", F32, "1x256x128"},
                                          {"style_ttl", F32, "1x50x256"},
                                          {"latent_mask", F32, "1x1x" + frames},
                                          {"text_mask", F32, "1x1x128"},
                                          {"current_step", F32, "1"},
                                          {"total_step", F32, "1"}},
                               .outputs = {{"denoised_latent", F32, "1x144x" + frames}}};
    };
    add("VectorEstimator.mlmodelc", estimatorSpec("1.."), estimator);
    for (const char* q : {"int8", "int6", "int4"}) {
      add(std::string("VectorEstimatorVariants/VectorEstimator_") + q + ".mlmodelc", estimatorSpec("1.."), estimator);
      for (const int bucket : {128, 256, 512}) {
        add("VectorEstimatorVariants/VectorEstimator_L" + std::to_string(bucket) + "_" + q + ".mlmodelc",
            estimatorSpec(std::to_string(bucket)), estimator);
      }
    }
  }

  const std::filesystem::path& folder() const { return folder_; }
  // Returns a copy taken under the lock, so a test can read the calls while models may still be
  // running.
  std::vector<EstimatorCall> estimatorRecords() const {
    std::lock_guard lock(mutex_);
    return estimatorCalls;
  }

  float duration = 1.0f;
  std::function<void()> onDuration;  // runs inside every duration prediction
  // Samples per latent frame; a positive vocoderSamples replaces frames x samplesPerFrame
  // outright.
  int64_t samplesPerFrame = generatedFrame;
  int64_t vocoderSamples = 0;
  mutable std::mutex mutex_;
  std::vector<EstimatorCall> estimatorCalls;
  // The vocoder's outputs still held anywhere, and how many earlier ones were at each of its calls.
  std::shared_ptr<std::atomic<int>> liveWavs = std::make_shared<std::atomic<int>>(0);
  std::vector<int> liveWavsAtVocoder;
  std::vector<std::vector<int64_t>> vocoderShapes;
  std::vector<std::vector<float>> vocoderLatents;
  std::vector<std::vector<float>> textIds;

 private:
  // file may name a subfolder. models_ keeps each ScriptedModel as long as the repository lives.
  void add(const std::string& file, const parlune::testing::ScriptedModelSpec& spec, platform::ScriptedFunction fn) {
    models_.push_back(std::make_unique<parlune::testing::ScriptedModel>(folder_ / file, spec, std::move(fn)));
  }

  std::filesystem::path folder_;
  std::vector<std::unique_ptr<parlune::testing::ScriptedModel>> models_;
};

}  // namespace sonalith::testing
