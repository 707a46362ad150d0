/*
 * The constructor writes vocab.json and the four scripted bundles into the given folder, with each
 * model's callback capturing this. The object must therefore stay at one address while the models
 * run, which is why CanaryHub holds it through unique_ptr. Options change output types and shapes,
 * the decoder's input width, whether encoder_length exists and how many mask positions count as
 * prompt. Calls are recorded in lengths, nonZeroAfterLength and decoderCalls for tests to inspect.
 */
#pragma once

// A scripted Canary set whose audio carries its own transcript: the first sample of an 80 ms
// frame (1280 samples) holding 0.5 + id / 2048 says token `id` there. The preprocessor passes
// the signal on, the encoder puts each frame's token into hidden value 0 of that frame, and the
// decoder gives, after g generated tokens, the window's (g + 1)-th token, the end token once
// they run out. The projection turns hidden value 0 into a one-hot logit.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Sonalith/ASR/Canary/CanaryManager.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/ScriptedModels.hpp"

namespace sonalith::testing {

namespace canary {
using parlune::testing::ScriptedModel;
using platform::MultiArray;
using platform::MultiArrayDataType;
// 1280 samples are 80 ms at 16 kHz.
inline constexpr int64_t frameSamples = 1280;
inline const std::string mark = "\xE2\x96\x81";

// Pieces: 0 <unk>, 3 the end tag, 20 <|en|>, 30 ▁Hello, 31 ",", 32 ▁world, 100 + k ▁w<k>.
inline std::string vocabularyJson() {
  std::string json = "{\"0\": \"<unk>\", \"3\": \"<|endoftext|>\", \"20\": \"<|en|>\", \"30\": \"" + mark +
                     "Hello\", \"31\": \",\", \"32\": \"" + mark + "world\"";
  for (int k = 0; k < 100; ++k) json += ", \"" + std::to_string(100 + k) + "\": \"" + mark + "w" + std::to_string(k) + "\"";
  return json + "}";
}

inline void say(std::vector<float>& audio, int64_t frame, int64_t id) {
  // at() throws if the frame's first sample lies past the end of audio. For example, id 30 stores
  // 0.5 + 30/2048 ≈ 0.51465.
  audio.at(static_cast<size_t>(frame * frameSamples)) = 0.5f + static_cast<float>(id) / 2048.0f;
}

inline int64_t heard(float sample) {
  // Samples below 0.5 mean no token (0). Rounding undoes float error, so 0.51465 gives (0.01465 ×
  // 2048) ≈ 30.
  return sample >= 0.5f ? static_cast<int64_t>(std::lround((sample - 0.5f) * 2048.0f)) : 0;
}
}  // namespace canary

struct ScriptedCanaryOptions {
  platform::MultiArrayDataType encoderType = platform::MultiArrayDataType::Float32;
  platform::MultiArrayDataType decoderType = platform::MultiArrayDataType::Float32;
  platform::MultiArrayDataType logitsType = platform::MultiArrayDataType::Float32;
  std::vector<int64_t> encoderShape = {1, 1024, 188};
  // The decoder's second dimension is read as the position count, so it should match
  // decoderLength.
  std::vector<int64_t> decoderShape = {1, 128, 1024};  // positions follow the decoder length
  int64_t decoderLength = 128;
  bool encoderLength = true;
  // The number of filled decoder-mask positions before the first generated token.
  size_t promptLength = 10;
};

class ScriptedCanary {
 public:
  using Options = ScriptedCanaryOptions;

  ScriptedCanary(const std::filesystem::path& folder, Options options = {},
                 const std::string& encoderName = "EncoderInt4", const std::string& decoderName = "DecoderInt4")
      : options_(std::move(options)) {
    using namespace canary;
    constexpr auto F32 = MultiArrayDataType::Float32;
    constexpr auto I32 = MultiArrayDataType::Int32;
    parlune::testing::writeFile(folder / "vocab.json", vocabularyJson());
    preprocessor = std::make_unique<ScriptedModel>(
        folder / "Preprocessor.mlmodelc",
        parlune::testing::ScriptedModelSpec{.inputs = {{"audio_signal", F32, "1x240000"}, {"audio_length", I32, "1"}},
                                            .outputs = {{"processed", F32, "1x1x240000"}, {"processed_length", I32, "1"}}},
        [this](const platform::ScriptedCall& call) {
          // Records each call's audio_length, and whether any sample past it is non-zero, so tests
          // can check the padding. The signal is then passed through unchanged as 1x1xN.
          const MultiArray& signal = call.inputs.at("audio_signal");
          const auto length = static_cast<int64_t>(call.inputs.at("audio_length").value(0));
          lengths.push_back(length);
          nonZeroAfterLength.push_back(std::any_of(signal.data<float>() + length, signal.data<float>() + signal.count(),
                                                   [](float v) { return v != 0.0f; }));
          MultiArray processed({1, 1, signal.count()}, MultiArrayDataType::Float32);
          std::copy(signal.data<float>(), signal.data<float>() + signal.count(), processed.data<float>());
          MultiArray processedLength({1}, MultiArrayDataType::Int32);
          processedLength.data<int32_t>()[0] = static_cast<int32_t>(length);
          return ScriptedModel::Outputs{{"processed", processed}, {"processed_length", processedLength}};
        });
    std::vector<parlune::testing::ScriptedFeature> encoderOutputs = {
        {"encoder", options_.encoderType, platform::shapeText(options_.encoderShape)}};
    if (options_.encoderLength) encoderOutputs.push_back({"encoder_length", I32, "1"});
    encoder = std::make_unique<ScriptedModel>(
        folder / (encoderName + ".mlmodelc"),
        parlune::testing::ScriptedModelSpec{.inputs = {{"features", F32, "1x1x240000"}, {"features_length", I32, "1"}},
                                            .outputs = encoderOutputs},
        [this](const platform::ScriptedCall& call) {
          const MultiArray& features = call.inputs.at("features");
          const auto length = static_cast<int64_t>(call.inputs.at("features_length").value(0));
          const auto& shape = options_.encoderShape;
          MultiArray out(shape, options_.encoderType);
          // Frames are the third dimension. For shape 1x1024x188, flat index t is element
          // [0][0][t], hidden value 0 of frame t. All 188 frames are read, since 187 × 1280 <
          // 240000.
          const int64_t frames = shape.size() >= 3 ? shape[2] : 0;
          for (int64_t t = 0; t < frames && t * frameSamples < 240000; ++t) {
            if (const auto id = heard(features.data<float>()[t * frameSamples])) out.setValue(t, static_cast<double>(id));
          }
          ScriptedModel::Outputs outputs{{"encoder", out}};
          if (options_.encoderLength) {
            MultiArray n({1}, MultiArrayDataType::Int32);
            // Ceiling division, so a partial frame counts; for example, 240000 samples give 188
            // frames (187.5 rounded up).
            n.data<int32_t>()[0] = static_cast<int32_t>((length + frameSamples - 1) / frameSamples);
            outputs.emplace("encoder_length", n);
          }
          return outputs;
        });
    const std::string L = std::to_string(options_.decoderLength);
    decoder = std::make_unique<ScriptedModel>(
        folder / (decoderName + ".mlmodelc"),
        parlune::testing::ScriptedModelSpec{.inputs = {{"input_ids", I32, "1x" + L},
                                                       {"decoder_mask", F32, "1x" + L},
                                                       {"encoder_embeddings", F32, "1x188x1024"},
                                                       {"encoder_mask", F32, "1x188"}},
                                            .outputs = {{"decoder", options_.decoderType,
                                                         platform::shapeText(options_.decoderShape)}}},
        [this](const platform::ScriptedCall& call) {
          ++decoderCalls;
          const MultiArray& mask = call.inputs.at("decoder_mask");
          const MultiArray& embeddings = call.inputs.at("encoder_embeddings");
          const MultiArray& encoderMask = call.inputs.at("encoder_mask");
          int64_t filled = 0;
          // Mask entries equal to 1 count as filled: the prompt plus the tokens generated so far.
          for (int64_t i = 0; i < mask.count(); ++i) filled += mask.data<float>()[i] == 1.0f;
          std::vector<int64_t> words;
          // The embeddings are read as 1x188x1024, so frame t's hidden value 0 sits at t × 1024.
          // Only frames allowed by the encoder mask and holding an id contribute, in frame order.
          for (int64_t t = 0; t < 188; ++t) {
            const float id = embeddings.data<float>()[t * 1024];
            if (encoderMask.data<float>()[t] == 1.0f && id > 0) words.push_back(static_cast<int64_t>(id));
          }
          // With a 10-token prompt and 12 filled positions, generated is 2, so the third word
          // comes next. Once the words are used up, the end token 3 follows.
          const auto generated = static_cast<size_t>(filled) - options_.promptLength;
          const int64_t next = generated < words.size() ? words[generated] : 3;
          MultiArray out(options_.decoderShape, options_.decoderType);
          // The next id is written at the last filled position, where the manager reads the hidden
          // state. Positions beyond the output's second dimension get nothing.
          if (out.rank() >= 3 && filled - 1 < out.shape()[1]) {
            const std::vector<int64_t> index = {0, filled - 1, 0};
            out.setValueAt(index, static_cast<double>(next));
          }
          return ScriptedModel::Outputs{{"decoder", out}};
        });
    projection = std::make_unique<ScriptedModel>(
        folder / "Projection.mlmodelc",
        parlune::testing::ScriptedModelSpec{.inputs = {{"hidden", F32, "1x1024"}},
                                            .outputs = {{"logits", options_.logitsType, "1x16384"}}},
        [this](const platform::ScriptedCall& call) {
          MultiArray logits({1, 16384}, options_.logitsType);
          // Hidden value 0 carries the id. The rounded id becomes the logit index set to 10.
          logits.setValue(static_cast<int64_t>(std::lround(call.inputs.at("hidden").data<float>()[0])), 10.0);
          return ScriptedModel::Outputs{{"logits", logits}};
        });
  }

  Options options_;
  std::unique_ptr<canary::ScriptedModel> preprocessor, encoder, decoder, projection;
  // These record one entry per preprocessor call, in call order.
  std::vector<int64_t> lengths;
  std::vector<bool> nonZeroAfterLength;
  // Counts every decoder step across all windows.
  int decoderCalls = 0;
};

}  // namespace sonalith::testing
