#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Platform/NeuralRuntime/MultiArray.hpp"
#include "Sonalith/ASR/Parakeet/AsrModels.hpp"
#include "tests/support/ScriptedModels.hpp"

namespace parlune::testing {

// A [1, 1, 1] array holding `value`, the shape of each output of a joint network.
platform::MultiArray scalar3(double value, platform::MultiArrayDataType type);

// A model set over four loaded networks and a vocabulary, with the default configuration.
sonalith::AsrModels asrModelsOver(std::shared_ptr<platform::Model> preprocessor, std::shared_ptr<platform::Model> encoder,
                                  std::shared_ptr<platform::Model> decoder, std::shared_ptr<platform::Model> joint,
                                  sonalith::Vocabulary vocabulary, sonalith::AsrModelVersion version);

// What the scripted joint answers for one call.
struct JointAnswer {
  int token = 0;
  float probability = 1.0f;
  int durationBin = 1;
  std::vector<int> topKIds = {};
  std::vector<float> topKLogits = {};
};

// One logged joint call: the encoder frame it saw (feature 0 of the frame), the last token fed
// to the decoder (feature 0 of the decoder step; blank right after priming), and features 1
// and 2 of the frame (the scripted encoder puts the mel length and the audio length there).
struct JointCall {
  int frame;
  int lastToken;
  float melLength;
  float audioLength;
};

// Scripted Parakeet networks for exact control of the decoder. The encoder output marks frame
// t with the value t in feature 0; the decoder passes the token fed to it out as feature 0 of
// its projection and counts feeds in h[0]; the joint answers from a table keyed by
// (frame, last token), falling back to (frame, any token) and then to the default answer.
// Every decoder and joint call is logged.
class ScriptedTdtModels {
 public:
  struct Options {
    int hiddenSize = 1024;
    int layers = 2;
    int blankId = 8192;
    bool topK = false;  // the joint declares "top_k_ids" and "top_k_logits"
    int topKCount = 4;
    bool topKIdsOnly = false;  // declares only "top_k_ids", a malformed model
  };
  static constexpr int anyToken = -1;

  ScriptedTdtModels(const std::filesystem::path& folder, Options options);
  ScriptedTdtModels(const std::filesystem::path& folder) : ScriptedTdtModels(folder, Options{}) {}

  void answer(int frame, int lastToken, JointAnswer answer);
  void answer(int frame, JointAnswer a) { answer(frame, anyToken, std::move(a)); }
  void setDefaultAnswer(JointAnswer answer);
  void clearAnswers();
  // Overrides the table: computes the answer from the call.
  void setRule(std::function<JointAnswer(const JointCall&)> rule);
  // The joint call with this index (0-based, counting every call) throws.
  void failJointCall(int index);

  std::vector<JointCall> jointCalls() const;
  std::vector<int> decoderTokens() const;
  void clearLog();

  const std::shared_ptr<platform::Model>& decoder() const { return decoder_; }
  const std::shared_ptr<platform::Model>& joint() const { return joint_; }
  const std::shared_ptr<platform::Model>& preprocessor() const { return preprocessor_; }
  const std::shared_ptr<platform::Model>& encoder() const { return encoder_; }

  // [1, hidden, frames] (or [1, frames, hidden]) with feature 0 of frame t holding t.
  static platform::MultiArray encoderOutput(int frames, int hiddenSize, bool timeMajor = false);

  // A v3 model set over the four scripted networks and a vocabulary.
  sonalith::AsrModels models(sonalith::Vocabulary vocabulary,
                             sonalith::AsrModelVersion version = sonalith::AsrModelVersion::v3) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<ScriptedModel> decoderModel_, jointModel_, preprocessorModel_, encoderModel_;
  std::shared_ptr<platform::Model> decoder_, joint_, preprocessor_, encoder_;
};

}  // namespace parlune::testing
