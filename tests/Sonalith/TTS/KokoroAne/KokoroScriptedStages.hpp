/*
 * Builds a scripted Kokoro ANE model folder at root/kokoro-82m-coreml/ANE, with one scripted model
 * per stage plus vocab.json and af_heart.bin. Each call to a stage appends that stage to calls_
 * under the mutex and then runs the stage's current behaviour outside the lock. A test can
 * therefore replace one stage with set() while the other stages keep their default outputs. The
 * defaults form a chain: token count comes from input_ids, frame count from the summed pred_dur,
 * and each later stage sizes its output from the last dimension of its input. Options picks the
 * audio and duration output types and whether postAlbert answers t_en.
 */
#pragma once

// Seven scripted stages in a models root, for the cases the generated stages cannot show: each
// stage answers through a replaceable function; the defaults give well-formed outputs.

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Sonalith/TTS/KokoroAne/Core/KokoroAneVariant.hpp"
#include "tests/Sonalith/TTS/KokoroAne/KokoroTestSupport.hpp"
#include "tests/support/ScriptedModels.hpp"

namespace sonalith::testing {

class KokoroScriptedStages {
 public:
  using Outputs = parlune::testing::ScriptedModel::Outputs;
  using Behaviour = std::function<Outputs(const platform::ScriptedCall&)>;

  // The two types feed both the declared output specs and the arrays the default behaviours
  // return, so a test that changes a type gets a declaration and data that agree.
  struct Options {
    platform::MultiArrayDataType audioType = platform::MultiArrayDataType::Float32;
    platform::MultiArrayDataType durationType = platform::MultiArrayDataType::Float32;
    // When false, t_en is left out of postAlbert's declared outputs and out of its default answer.
    bool postAlbertAnswersTEn = true;
  };

  explicit KokoroScriptedStages(const std::filesystem::path& root) : KokoroScriptedStages(root, Options()) {}
  KokoroScriptedStages(const std::filesystem::path& root, Options options)
      : folder_(root / "kokoro-82m-coreml" / "ANE") {
    using parlune::testing::ScriptedFeature;
    constexpr auto F16 = platform::MultiArrayDataType::Float16;
    constexpr auto F32 = platform::MultiArrayDataType::Float32;
    constexpr auto I32 = platform::MultiArrayDataType::Int32;
    // Most stage inputs are declared Float16 while every output is Float32 (audio and duration
    // follow Options); the noise inputs and the tail input are the Float32 exceptions.
    const std::map<KokoroAneStage, parlune::testing::ScriptedModelSpec> specs{
        {KokoroAneStage::albert,
         {.inputs = {{"input_ids", I32, "1x1.."}, {"attention_mask", I32, "1x1.."}},
          .outputs = {{"bert_dur", F32, "1x1..x1.."}}}},
        {KokoroAneStage::postAlbert,
         {.inputs = {{"bert_dur", F16, "1x1..x1.."}, {"input_ids", I32, "1x1.."}, {"style_s", F16, "1x128"},
                     {"speed", F16, "1"}, {"attention_mask", I32, "1x1.."}},
          .outputs = postAlbertOutputs(options)}},
        {KokoroAneStage::alignment,
         {.inputs = {{"pred_dur", I32, "1x1.."}, {"d", F16, "1x1..x1.."}, {"t_en", F16, "1x1..x1.."}},
          .outputs = {{"en", F32, "1x1..x1.."}, {"asr", F32, "1x1..x1.."}}}},
        {KokoroAneStage::prosody, {.inputs = {{"en", F16, "1x1..x1.."}, {"style_s", F16, "1x128"}},
          .outputs = {{"F0", F32, "1x1.."}, {"N", F32, "1x1..x1.."}}}},
        {KokoroAneStage::noise, {.inputs = {{"F0_curve", F32, "1x1.."}, {"style_timbre", F32, "1x128"}},
          .outputs = {{"x_source_0", F32, "1x1..x1.."}, {"x_source_1", F32, "1x1..x1.."}}}},
        {KokoroAneStage::vocoder,
         {.inputs = {{"asr", F16, "1x1..x1.."}, {"F0_curve", F16, "1x1.."}, {"N_pred", F16, "1x1..x1.."},
                     {"x_source_0", F16, "1x1..x1.."}, {"x_source_1", F16, "1x1..x1.."},
                     {"style_timbre", F16, "1x128"}},
          .outputs = {{"x_pre", F32, "1x1..x1.."}}}},
        {KokoroAneStage::tail, {.inputs = {{"x_pre", F32, "1x1..x1.."}}, .outputs = {{"audio", options.audioType, "1x1.."}}}},
    };
    // The default behaviour is stored before the model exists, so a call that arrives as soon as
    // the model is built still finds one.
    for (const auto stage : allKokoroAneStages()) {
      behaviours_[stage] = defaultBehaviour(stage, options);
      models_.push_back(std::make_unique<parlune::testing::ScriptedModel>(
          folder_ / std::string(bundleName(stage)), specs.at(stage), [this, stage](const platform::ScriptedCall& call) {
            // The behaviour is copied under the lock and run after it is released, so a behaviour
            // that calls set() or calls() cannot deadlock and a slow stage does not hold up the
            // others.
            Behaviour behaviour;
            {
              std::lock_guard lock(mutex_);
              calls_.push_back(stage);
              behaviour = behaviours_[stage];
            }
            return behaviour(call);
          }));
      // Every bundle folder also gets a model.mil file holding this one line.
      parlune::testing::writeFile(folder_ / std::string(bundleName(stage)) / "model.mil",
                                  "[FlexibleShapeInformation = ()]\n");
    }
    parlune::testing::writeFile(folder_ / "vocab.json", R"({"a": 1, "b": 2})");
    // The voice file is 522240 zero bytes.
    parlune::testing::writeFile(folder_ / "af_heart.bin", std::string(522240, '\0'));
  }

  // Static, so the constructor can use it while building the specs map.
  static std::vector<parlune::testing::ScriptedFeature> postAlbertOutputs(const Options& options) {
    constexpr auto F32 = platform::MultiArrayDataType::Float32;
    std::vector<parlune::testing::ScriptedFeature> out{{"duration", options.durationType, "1x1.."},
                                                       {"d", F32, "1x1..x1.."}};
    if (options.postAlbertAnswersTEn) out.push_back({"t_en", F32, "1x1..x1.."});
    return out;
  }

  // Takes effect on the next call to that stage; a call already running keeps the copy it took.
  void set(KokoroAneStage stage, Behaviour behaviour) {
    std::lock_guard lock(mutex_);
    behaviours_[stage] = std::move(behaviour);
  }
  // Returns a copy of the stages in the order they were called.
  std::vector<KokoroAneStage> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  const std::filesystem::path& folder() const { return folder_; }

  // Reads the last dimension of the named input, which the downstream defaults treat as the frame
  // count.
  static int64_t framesOf(const platform::ScriptedCall& call, const std::string& input) {
    const auto& shape = call.inputs.at(input).shape();
    return shape.back();
  }

  static Behaviour defaultBehaviour(KokoroAneStage stage, const Options& options) {
    const auto audioType = options.audioType;
    const auto durationType = options.durationType;
    const bool withTEn = options.postAlbertAnswersTEn;
    using parlune::testing::arrayOf;
    using platform::MultiArray;
    constexpr auto F32 = platform::MultiArrayDataType::Float32;
    switch (stage) {
      case KokoroAneStage::albert:
        // For l input ids the answer is a 1 x l x 1 zero array.
        return [](const platform::ScriptedCall& c) {
          const auto l = c.inputs.at("input_ids").shape()[1];
          return Outputs{{"bert_dur", MultiArray({1, l, 1}, F32)}};
        };
      case KokoroAneStage::postAlbert:
        // Every token gets duration 2.0; for l = 5 that is [2, 2, 2, 2, 2] in durationType, with d
        // of 1x5x4 and t_en of 1x4x5.
        return [durationType, withTEn](const platform::ScriptedCall& c) {
          const auto l = c.inputs.at("input_ids").shape()[1];
          Outputs out{{"duration", arrayOf({1, l}, std::vector<float>(static_cast<size_t>(l), 2.0f), durationType)},
                      {"d", MultiArray({1, l, 4}, F32)}};
          if (withTEn) out["t_en"] = MultiArray({1, 4, l}, F32);
          return out;
        };
      case KokoroAneStage::alignment:
        return [](const platform::ScriptedCall& c) {
          int64_t t = 0;
          // Each duration is truncated to an integer before it is summed; five durations of 2 give
          // t = 10 frames.
          for (const auto v : c.inputs.at("pred_dur").toFloats()) t += static_cast<int64_t>(v);
          return Outputs{{"en", MultiArray({1, 4, t}, F32)}, {"asr", MultiArray({1, 4, t}, F32)}};
        };
      case KokoroAneStage::prosody:
        return [](const platform::ScriptedCall& c) {
          const auto t = framesOf(c, "en");
          return Outputs{{"F0", MultiArray({1, t}, F32)}, {"N", MultiArray({1, 4, t}, F32)}};
        };
      case KokoroAneStage::noise:
        return [](const platform::ScriptedCall& c) {
          const auto t = framesOf(c, "F0_curve");
          return Outputs{{"x_source_0", MultiArray({1, 1, t}, F32)}, {"x_source_1", MultiArray({1, 1, t}, F32)}};
        };
      case KokoroAneStage::vocoder:
        return [](const platform::ScriptedCall& c) {
          const auto t = framesOf(c, "asr");
          // The vocoder answers with 12 channels over the same frame count.
          return Outputs{{"x_pre", MultiArray({1, 12, t}, F32)}};
        };
      case KokoroAneStage::tail:
        return [audioType](const platform::ScriptedCall& c) {
          const auto t = framesOf(c, "x_pre");
          // Each frame becomes 600 samples of 0.5, so t = 10 gives 6000 samples.
          return Outputs{{"audio", arrayOf({1, t * 600}, std::vector<float>(static_cast<size_t>(t * 600), 0.5f), audioType)}};
        };
    }
    // The switch returns for every enumerator listed; this empty function throws
    // std::bad_function_call if it is ever called.
    return {};
  }

 private:
  std::filesystem::path folder_;
  mutable std::mutex mutex_;
  // Keyed by stage; it is read and written only under mutex_.
  std::map<KokoroAneStage, Behaviour> behaviours_;
  std::vector<KokoroAneStage> calls_;
  std::vector<std::unique_ptr<parlune::testing::ScriptedModel>> models_;
};

}  // namespace sonalith::testing
