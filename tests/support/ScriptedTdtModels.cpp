/*
 * Builds four scripted models (preprocessor, encoder, decoder and joint) whose outputs carry
 * traceable numbers, so a test can follow audio length, frame index and token through a decoding
 * pipeline. The preprocessor stores the audio length it was given in mel feature 1. The encoder
 * reads that back, emits one frame per eight mel frames with the frame index in feature 0, and
 * copies mel length and audio length into features 1 and 2. The decoder echoes its token and
 * counts calls in its state. The joint reads frame and last token back out and looks up a scripted
 * answer. Decoder and joint share a mutex-guarded Shared block with the test-facing setters and
 * logs. All four models are loaded in the constructor.
 */
#include "tests/support/ScriptedTdtModels.hpp"

#include <cmath>
#include <stdexcept>

namespace parlune::testing {
namespace {

using platform::MultiArray;
using platform::MultiArrayDataType;
constexpr auto F32 = MultiArrayDataType::Float32;
constexpr auto I32 = MultiArrayDataType::Int32;

// Joins sizes in manifest notation: {2, 1, 640} gives "2x1x640".
std::string dims(std::initializer_list<int64_t> d) {
  std::string out;
  for (auto v : d) out += (out.empty() ? "" : "x") + std::to_string(v);
  return out;
}

}  // namespace

// A 1x1x1 array holding one value, the shape the joint's three scalar outputs use.
MultiArray scalar3(double value, MultiArrayDataType type) {
  MultiArray a({1, 1, 1}, type);
  a.setValue(0, value);
  return a;
}

sonalith::AsrModels asrModelsOver(std::shared_ptr<platform::Model> preprocessor, std::shared_ptr<platform::Model> encoder,
                                  std::shared_ptr<platform::Model> decoder, std::shared_ptr<platform::Model> joint,
                                  sonalith::Vocabulary vocabulary, sonalith::AsrModelVersion version) {
  sonalith::AsrModels m;
  m.preprocessor = std::move(preprocessor);
  m.encoder = std::move(encoder);
  m.decoder = std::move(decoder);
  m.joint = std::move(joint);
  // The vocabulary is moved into a shared const object, so copies of the returned AsrModels share
  // one instance.
  m.vocabulary = std::make_shared<const sonalith::Vocabulary>(std::move(vocabulary));
  m.version = version;
  m.configuration = sonalith::AsrModels::defaultConfiguration();
  return m;
}

// State shared by the test-facing methods and the decoder and joint callbacks. It is held by
// shared_ptr so the callbacks keep it alive, and every access takes its mutex.
struct ScriptedTdtModels::Shared {
  std::mutex mutex;
  std::map<std::pair<int, int>, JointAnswer> table;
  JointAnswer defaultAnswer;
  std::function<JointAnswer(const JointCall&)> rule;
  std::optional<int> failingCall;
  std::vector<JointCall> jointCalls;
  std::vector<int> decoderTokens;
};

ScriptedTdtModels::ScriptedTdtModels(const std::filesystem::path& folder, Options o)
    : shared_(std::make_shared<Shared>()) {
  // Until the test says otherwise, every joint call answers blank with probability 1 and duration
  // bin 1.
  shared_->defaultAnswer = {o.blankId, 1.0f, 1};
  // Shape of both decoder states in manifest notation, layers x 1 x 640.
  const std::string state = dims({o.layers, 1, 640});
  auto shared = shared_;

  decoderModel_ = std::make_unique<ScriptedModel>(
      folder / "Decoder.mlmodelc",
      ScriptedModelSpec{.inputs = {{"targets", I32, "1x1"}, {"target_length", I32, "1"}, {"h_in", F32, state},
                                   {"c_in", F32, state}},
                        .outputs = {{"decoder", F32, "1x640x1"}, {"h_out", F32, state}, {"c_out", F32, state}}},
      [shared](const platform::ScriptedCall& call) {
        // Only the first target is read, matching the 1x1 input.
        const int token = static_cast<int>(call.inputs.at("targets").value(0));
        {
          std::lock_guard lock(shared->mutex);
          shared->decoderTokens.push_back(token);
        }
        MultiArray h = call.inputs.at("h_in").contiguousCopy();
        MultiArray c = call.inputs.at("c_in").contiguousCopy();
        // Element 0 of h counts decoder calls along the state chain, and element 0 of c sums the
        // tokens fed, so a test can see whether the caller passes states back in: tokens 5 then 7
        // from a zero state give h 2 and c 12.
        h.setValue(0, h.value(0) + 1);
        c.setValue(0, c.value(0) + token);
        MultiArray out({1, 640, 1}, F32);
        // Decoder element 0 is the token and element 1 the call count from h; the joint reads
        // element 0 back as the last token.
        out.setValue(0, token);
        out.setValue(1, h.value(0));
        return ScriptedModel::Outputs{{"decoder", out}, {"h_out", h}, {"c_out", c}};
      });

  ScriptedModelSpec jointSpec{
      .inputs = {{"encoder_step", F32, dims({1, o.hiddenSize, 1})}, {"decoder_step", F32, "1x640x1"}},
      .outputs = {{"token_id", I32, "1x1x1"}, {"token_prob", F32, "1x1x1"}, {"duration", I32, "1x1x1"}}};
  if (o.topK || o.topKIdsOnly) jointSpec.outputs.push_back({"top_k_ids", I32, std::to_string(o.topKCount)});
  if (o.topK) jointSpec.outputs.push_back({"top_k_logits", F32, std::to_string(o.topKCount)});
  jointModel_ = std::make_unique<ScriptedModel>(
      folder / "JointDecisionv3.mlmodelc", jointSpec, [shared, o](const platform::ScriptedCall& call) {
        const MultiArray& enc = call.inputs.at("encoder_step");
        const MultiArray& dec = call.inputs.at("decoder_step");
        // The first three values of encoder_step are features 0, 1 and 2 of one frame: frame
        // index, mel length and audio length. Element 0 of decoder_step is the last token;
        // rounding turns the float values back into exact ints.
        JointCall jc{static_cast<int>(std::lround(enc.value(0))), static_cast<int>(std::lround(dec.value(0))),
                     static_cast<float>(enc.value(1)), static_cast<float>(enc.value(2))};
        JointAnswer a;
        {
          std::lock_guard lock(shared->mutex);
          // The index counts joint calls since construction or the last clearLog, and
          // failJointCall compares against it. The call is logged before the throw, so a failing
          // call still appears in jointCalls.
          const int index = static_cast<int>(shared->jointCalls.size());
          shared->jointCalls.push_back(jc);
          if (shared->failingCall && *shared->failingCall == index) {
            throw std::runtime_error("scripted joint failure");
          }
          // Lookup order: a rule if set, then the exact (frame, last token) entry, then (frame,
          // anyToken), then the default answer.
          if (shared->rule) {
            a = shared->rule(jc);
          } else if (auto it = shared->table.find({jc.frame, jc.lastToken}); it != shared->table.end()) {
            a = it->second;
          } else if (auto any = shared->table.find({jc.frame, anyToken}); any != shared->table.end()) {
            a = any->second;
          } else {
            a = shared->defaultAnswer;
          }
        }
        ScriptedModel::Outputs out{{"token_id", scalar3(a.token, I32)},
                                   {"token_prob", scalar3(a.probability, F32)},
                                   {"duration", scalar3(a.durationBin, I32)}};
        if (o.topK || o.topKIdsOnly) {
          // Top-k slots beyond the scripted lists are filled with the blank id and a logit of
          // -100.
          MultiArray ids({o.topKCount}, I32), logits({o.topKCount}, F32);
          for (int i = 0; i < o.topKCount; ++i) {
            ids.setValue(i, i < static_cast<int>(a.topKIds.size()) ? a.topKIds[i] : o.blankId);
            logits.setValue(i, i < static_cast<int>(a.topKLogits.size()) ? a.topKLogits[i] : -100.0);
          }
          out["top_k_ids"] = ids;
          // With topKIdsOnly, the logits are computed but not returned, matching a spec that
          // declares no top_k_logits output.
          if (o.topK) out["top_k_logits"] = logits;
        }
        return out;
      });

  // Preprocessor: mel [1, 2, N / 160], feature 1 carrying the audio length it was told.
  preprocessorModel_ = std::make_unique<ScriptedModel>(
      folder / "Preprocessor.mlmodelc",
      ScriptedModelSpec{.inputs = {{"audio_signal", F32, "1x1..480000"}, {"audio_length", I32, "1"}},
                        .outputs = {{"mel", F32, "1x2x1..3000"}, {"mel_length", I32, "1"}}},
      [](const platform::ScriptedCall& call) {
        // N is the sample count along axis 1. There is one mel frame per 160 samples, and at least
        // one frame.
        const int64_t n = call.inputs.at("audio_signal").shape()[1];
        const double length = call.inputs.at("audio_length").value(0);
        const int64_t frames = std::max<int64_t>(n / 160, 1);
        MultiArray mel({1, 2, frames}, F32);
        // Feature 1 of every mel frame holds audio_length. mel_length is floor(length / 160):
        // 16000 gives 100.
        for (int64_t m = 0; m < frames; ++m) mel.setValue(frames + m, length);
        MultiArray melLength({1}, I32);
        melLength.setValue(0, std::floor(length / 160));
        return ScriptedModel::Outputs{{"mel", mel}, {"mel_length", melLength}};
      });

  // Encoder: frame t carries t, the mel length and the audio length in features 0, 1 and 2.
  encoderModel_ = std::make_unique<ScriptedModel>(
      folder / "Encoder.mlmodelc",
      ScriptedModelSpec{.inputs = {{"mel", F32, "1x2x1..3000"}, {"mel_length", I32, "1"}},
                        .outputs = {{"encoder", F32, dims({1, o.hiddenSize}) + "x1..400"},
                                    {"encoder_length", I32, "1"}}},
      [o](const platform::ScriptedCall& call) {
        const MultiArray& mel = call.inputs.at("mel");
        const int64_t melFrames = mel.shape()[2];
        const double melLength = call.inputs.at("mel_length").value(0);
        // Linear index melFrames is feature 1 of mel frame 0, where the preprocessor stored the
        // audio length.
        const double audioLength = mel.value(melFrames);
        // One encoder frame per eight mel frames, rounded up: 100 mel frames give 13.
        const int64_t frames = (melFrames + 7) / 8;
        MultiArray enc = encoderOutput(static_cast<int>(frames), o.hiddenSize);
        for (int64_t t = 0; t < frames; ++t) {
          enc.setValue(1 * frames + t, melLength);
          enc.setValue(2 * frames + t, audioLength);
        }
        MultiArray length({1}, I32);
        // encoder_length is ceil(mel_length / 8), worked from mel_length rather than the mel frame
        // count, so the two differ when those inputs disagree: mel_length 100 gives 13.
        length.setValue(0, std::ceil(melLength / 8));
        return ScriptedModel::Outputs{{"encoder", enc}, {"encoder_length", length}};
      });

  // Loaded once here; models() hands out these same instances each time.
  decoder_ = decoderModel_->load();
  joint_ = jointModel_->load();
  preprocessor_ = preprocessorModel_->load();
  encoder_ = encoderModel_->load();
}

void ScriptedTdtModels::answer(int frame, int lastToken, JointAnswer a) {
  std::lock_guard lock(shared_->mutex);
  // Replaces any answer already set for the same pair.
  shared_->table[{frame, lastToken}] = std::move(a);
}

void ScriptedTdtModels::clearAnswers() {
  std::lock_guard lock(shared_->mutex);
  // Clears only the table; the default answer, the rule and the failing call index stay.
  shared_->table.clear();
}

void ScriptedTdtModels::setDefaultAnswer(JointAnswer a) {
  std::lock_guard lock(shared_->mutex);
  shared_->defaultAnswer = std::move(a);
}

void ScriptedTdtModels::setRule(std::function<JointAnswer(const JointCall&)> rule) {
  std::lock_guard lock(shared_->mutex);
  shared_->rule = std::move(rule);
}

void ScriptedTdtModels::failJointCall(int index) {
  std::lock_guard lock(shared_->mutex);
  // Stays set: after clearLog the count restarts, so the call at this index fails again when the
  // count reaches it.
  shared_->failingCall = index;
}

std::vector<JointCall> ScriptedTdtModels::jointCalls() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->jointCalls;
}

std::vector<int> ScriptedTdtModels::decoderTokens() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->decoderTokens;
}

void ScriptedTdtModels::clearLog() {
  std::lock_guard lock(shared_->mutex);
  shared_->jointCalls.clear();
  shared_->decoderTokens.clear();
}

// Only feature 0 of each frame is set, to the frame index. timeMajor chooses between the 1 x
// frames x hidden layout and 1 x hidden x frames.
MultiArray ScriptedTdtModels::encoderOutput(int frames, int hiddenSize, bool timeMajor) {
  MultiArray a(timeMajor ? std::vector<int64_t>{1, frames, hiddenSize} : std::vector<int64_t>{1, hiddenSize, frames},
               F32);
  for (int t = 0; t < frames; ++t) {
    std::vector<int64_t> index = timeMajor ? std::vector<int64_t>{0, t, 0} : std::vector<int64_t>{0, 0, t};
    a.setValueAt(index, t);
  }
  return a;
}

// Each call builds a new AsrModels over the same four loaded models, with the default
// configuration.
sonalith::AsrModels ScriptedTdtModels::models(sonalith::Vocabulary vocabulary, sonalith::AsrModelVersion version) const {
  return asrModelsOver(preprocessor_, encoder_, decoder_, joint_, std::move(vocabulary), version);
}

}  // namespace parlune::testing
