#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/ScriptedModels.hpp"

namespace parlune::testing {

// A scripted stand-in for the 256 ms voice-activity model with its exact feature names and
// shapes. Its probability is the first sample of the chunk (audio_input[64]), clamped to
// 0...1, so a test picks each chunk's probability through the samples it feeds.
// new_hidden_state echoes the 64 context samples it received followed by the first 64
// values of hidden_state; new_cell_state is cell_state + 1, so it counts the chunks a state
// went through.
class ScriptedSileroModel {
 public:
  struct Options {
    std::string probabilityOutput = "vad_output";  // "" leaves the probability out
    bool hiddenOutput = true;
    bool cellOutput = true;
  };

  explicit ScriptedSileroModel(const std::filesystem::path& folder);
  ScriptedSileroModel(const std::filesystem::path& folder, Options options);

  std::shared_ptr<platform::Model> load() const { return model_->load(); }
  const std::filesystem::path& bundle() const { return model_->bundle(); }
  int callCount() const { return model_->callCount(); }
  // The "audio_input" of the latest call (4160 values).
  std::vector<float> lastAudioInput() const;

 private:
  struct Record {
    std::mutex mutex;
    std::vector<float> audio;
  };
  std::shared_ptr<Record> record_ = std::make_shared<Record>();
  std::unique_ptr<ScriptedModel> model_;
};

// A chunk whose scripted probability is `probability`; the other samples count up from
// `tag` so that the context of the next chunk (its last 64) is recognisable.
std::vector<float> vadChunk(float probability, float tag = 1000.0f, std::size_t size = 4096);

// Scripted frame-level models. The preprocessor makes floor(n / 160) frames whose first
// feature is the waveform value of the frame's first sample; feed it audio whose sample j
// is frameOf(j) / 32768 (fsmnFrameAudio) and each frame carries its absolute frame number.
// The scorer's silence score of a frame is `silenceOf(frame number)`.
class ScriptedFsmnModels {
 public:
  using SilenceOf = std::function<float(int64_t frame)>;

  // `framesPerWindow`, when set, replaces floor(n / 160) (to test a model that makes more).
  ScriptedFsmnModels(const std::filesystem::path& folder, SilenceOf silenceOf,
                     std::function<int64_t(int64_t n)> framesPerWindow = {});

  std::filesystem::path folder() const { return folder_; }
  // (first absolute frame, frame count) of each preprocessor call.
  std::vector<std::pair<int64_t, int64_t>> windows() const;
  int scorerCalls() const { return scorer_->callCount(); }

 private:
  struct Record {
    std::mutex mutex;
    std::vector<std::pair<int64_t, int64_t>> windows;
  };
  std::filesystem::path folder_;
  std::shared_ptr<Record> record_ = std::make_shared<Record>();
  std::unique_ptr<ScriptedModel> preprocessor_;
  std::unique_ptr<ScriptedModel> scorer_;
};

// `frames` frames of 160 samples; sample j holds (j / 160) / 32768.
std::vector<float> fsmnFrameAudio(int64_t frames);

// Folder of the generated voice-activity ONNX bundles.
std::filesystem::path vadTestDataDir();

}  // namespace parlune::testing
