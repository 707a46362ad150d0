/*
 * Builds scripted voice-activity models whose outputs are computed from their own inputs, so a
 * test steers every result through the audio it feeds. Each class hands its callbacks a shared_ptr
 * to a mutex-guarded record; the callbacks fill it and the accessors copy it out under the same
 * lock, so a test can read what a model saw while calls run on other threads. The frame-level pair
 * works as preprocessor then scorer: a frame number carried in the waveform lands in feature 0 of
 * each frame, and the scorer turns it into a silence score through silenceOf.
 */
#include "tests/support/VadTestModels.hpp"

#include <algorithm>

#include "tests/support/TempDir.hpp"

namespace parlune::testing {

namespace {
using platform::MultiArray;
using platform::MultiArrayDataType;
constexpr auto F32 = MultiArrayDataType::Float32;
}  // namespace

ScriptedSileroModel::ScriptedSileroModel(const std::filesystem::path& folder)
    : ScriptedSileroModel(folder, Options{}) {}

ScriptedSileroModel::ScriptedSileroModel(const std::filesystem::path& folder, Options options) {
  ScriptedModelSpec spec;
  spec.inputs = {{"audio_input", F32, "1x4160"}, {"hidden_state", F32, "1x128"}, {"cell_state", F32, "1x128"}};
  if (!options.probabilityOutput.empty()) spec.outputs.push_back({options.probabilityOutput, F32, "1x1"});
  if (options.hiddenOutput) spec.outputs.push_back({"new_hidden_state", F32, "1x128"});
  if (options.cellOutput) spec.outputs.push_back({"new_cell_state", F32, "1x128"});
  // The callback captures its own copy of the pointer instead of `this`, so the record stays alive
  // for as long as the callback does.
  auto record = record_;
  model_ = std::make_unique<ScriptedModel>(
      folder / "silero-vad-unified-256ms-v6.2.1.mlmodelc", spec,
      [record, options](const platform::ScriptedCall& call) {
        const auto audio = call.inputs.at("audio_input").toFloats();
        const auto hidden = call.inputs.at("hidden_state").toFloats();
        const auto cell = call.inputs.at("cell_state").toFloats();
        {
          std::lock_guard lock(record->mutex);
          record->audio = audio;
        }
        ScriptedModel::Outputs out;
        if (!options.probabilityOutput.empty()) {
          // The 4160 values are 64 context samples followed by a 4096-sample chunk, so index 64 is
          // the chunk's first sample: a chunk from vadChunk(0.7f) scores 0.7, and a first sample
          // of 1.5 scores 1.
          out[options.probabilityOutput] = arrayOf({1, 1}, {std::clamp(audio[64], 0.0f, 1.0f)});
        }
        if (options.hiddenOutput) {
          // The 64 context values come first and the first 64 of hidden_state follow, filling the
          // 128 slots of the output shape.
          std::vector<float> h(audio.begin(), audio.begin() + 64);
          h.insert(h.end(), hidden.begin(), hidden.begin() + 64);
          out["new_hidden_state"] = arrayOf({1, 128}, h);
        }
        if (options.cellOutput) {
          std::vector<float> c = cell;
          // Each call adds one to every slot, so a state that started at zero and passed through
          // three chunks reads 3 throughout.
          for (auto& v : c) v += 1.0f;
          out["new_cell_state"] = arrayOf({1, 128}, c);
        }
        return out;
      });
}

std::vector<float> ScriptedSileroModel::lastAudioInput() const {
  std::lock_guard lock(record_->mutex);
  return record_->audio;
}

std::vector<float> vadChunk(float probability, float tag, std::size_t size) {
  std::vector<float> chunk(size);
  for (std::size_t i = 0; i < size; ++i) chunk[i] = tag + static_cast<float>(i);
  // An empty chunk has no first sample to set; otherwise vadChunk(0.3f, 1000, 4) gives {0.3, 1001,
  // 1002, 1003}.
  if (size > 0) chunk[0] = probability;
  return chunk;
}

ScriptedFsmnModels::ScriptedFsmnModels(const std::filesystem::path& folder, SilenceOf silenceOf,
                                       std::function<int64_t(int64_t)> framesPerWindow)
    : folder_(folder) {
  auto record = record_;
  preprocessor_ = std::make_unique<ScriptedModel>(
      folder / "FsmnVadPreprocessor.mlmodelc",
      ScriptedModelSpec{.inputs = {{"waveform", F32, "1x1..500000"}}, .outputs = {{"features", F32, "1x0..5000x400"}}},
      [record, framesPerWindow](const platform::ScriptedCall& call) {
        const auto& waveform = call.inputs.at("waveform");
        const int64_t n = waveform.shape()[1];
        // The default is floor(n / 160): a 500-sample waveform makes 3 frames.
        const int64_t frames = framesPerWindow ? framesPerWindow(n) : n / 160;
        const float* w = waveform.data<float>();
        MultiArray features({1, frames, 400}, F32);
        float* f = features.data<float>();
        // The min keeps reads inside the waveform when framesPerWindow asks for more frames than
        // it covers: n = 320 with 5 frames reads samples 0, 160, 319, 319 and 319.
        for (int64_t d = 0; d < frames; ++d) f[d * 400] = w[std::min(d * 160, n - 1)];
        {
          std::lock_guard lock(record->mutex);
          // The first sample, truncated to an integer, is logged as the window's first frame; -1
          // marks a call that made no frames.
          record->windows.emplace_back(frames > 0 ? static_cast<int64_t>(w[0]) : -1, frames);
        }
        return ScriptedModel::Outputs{{"features", features}};
      });
  scorer_ = std::make_unique<ScriptedModel>(
      folder / "FsmnVad.mlmodelc",
      ScriptedModelSpec{.inputs = {{"feats", F32, "1x512x400|1x1024x400|1x2048x400|1x3072x400"}},
                        .outputs = {{"scores", F32, "1x512x3|1x1024x3|1x2048x3|1x3072x3"}}},
      [silenceOf](const platform::ScriptedCall& call) {
        const auto& feats = call.inputs.at("feats");
        const int64_t b = feats.shape()[1];
        const float* f = feats.data<float>();
        MultiArray scores({1, b, 3}, F32);
        float* s = scores.data<float>();
        for (int64_t i = 0; i < b; ++i) {
          // Feature 0, truncated like the preprocessor's log entry, is the frame number handed to
          // silenceOf; the speech score is its complement, so the two classes sum to 1.
          const float silence = silenceOf(static_cast<int64_t>(f[i * 400]));
          s[i * 3] = silence;
          s[i * 3 + 1] = 1.0f - silence;
          s[i * 3 + 2] = -1.0f;  // a third class the detector must skip over
        }
        return ScriptedModel::Outputs{{"scores", scores}};
      });
}

std::vector<std::pair<int64_t, int64_t>> ScriptedFsmnModels::windows() const {
  std::lock_guard lock(record_->mutex);
  return record_->windows;
}

std::vector<float> fsmnFrameAudio(int64_t frames) {
  std::vector<float> audio(static_cast<std::size_t>(frames * 160));
  // j / 160 is integer division, so all 160 samples of frame f hold f / 32768: sample 330 lies in
  // frame 2 and holds 2 / 32768.
  for (std::size_t j = 0; j < audio.size(); ++j) audio[j] = static_cast<float>(j / 160) / 32768.0f;
  return audio;
}

std::filesystem::path vadTestDataDir() { return testDataDir() / "vad"; }

}  // namespace parlune::testing
