// The end-of-utterance transducer decoder over scripted networks: the joint answers from the
// frame (feature 0 of the encoder step) and the last token (feature 0 of the decoder step).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "Sonalith/ASR/Parakeet/Streaming/EOU/RnntDecoder.hpp"
#include "tests/support/ScriptedModels.hpp"
#include "tests/support/TempDir.hpp"

namespace sonalith {
namespace {

using parlune::testing::arrayOf;
using parlune::testing::ScriptedModel;
using parlune::testing::TempDir;
using platform::MultiArray;
using platform::MultiArrayDataType;
constexpr auto F32 = MultiArrayDataType::Float32;
constexpr auto I32 = MultiArrayDataType::Int32;

// Frame t's step carries t in feature 0; a frame index read back from the joint.
MultiArray encoderOutput(int64_t frames) {
  MultiArray a({1, 3, frames}, F32);
  for (int64_t t = 0; t < frames; ++t) {
    std::vector<int64_t> i{0, 0, t};
    a.setValueAt(i, double(t));
  }
  return a;
}

struct Scripted {
  using Rule = std::function<int(int frame, int last)>;
  explicit Scripted(std::string shape = "1x640x1", std::string tokenOutput = "token_id")
      : decoderShape(std::move(shape)), tokenOutput(std::move(tokenOutput)) {}
  TempDir dir;
  Rule rule = [](int, int) { return RnntDecoder::blankId; };
  const std::string decoderShape;
  const std::string decoderStepShape = decoderShape == "1x640" ? "1x640" : "1x640x1";
  std::atomic<int> failAtJointCall{-1};
  std::atomic<int> jointCalls{0};
  const std::string tokenOutput;  // another name: a joint without "token_id"

  static MultiArray decoderOutput(const std::string& shape, float token) {
    if (shape == "1x640") return arrayOf({1, 640}, std::vector<float>(640, token));
    const int64_t steps = shape == "1x640x3" ? 3 : 1;
    MultiArray out({1, 640, steps}, F32);
    for (int64_t u = 0; u < steps; ++u) {
      std::vector<int64_t> i{0, 0, u};
      out.setValueAt(i, u == steps - 1 ? token : -5.0);  // only the last step carries the token
    }
    return out;
  }
  int answer(const MultiArray& encoderStep, float last) {
    const int call = jointCalls++;
    if (call == failAtJointCall) throw std::runtime_error("joint failed");
    return rule(int(encoderStep.value(0)), int(last));
  }
  // h_out counts the steps the prediction network ran from this state.
  static MultiArray advanced(const MultiArray& h) {
    MultiArray out = h.contiguousCopy();
    out.data<float>()[0] += 1;
    return out;
  }

  ScriptedModel decoder{dir / "decoder.mlmodelc",
                        {.inputs = {{"targets", I32, "1x1"}, {"target_length", I32, "1"}, {"h_in", F32, "1x1x640"},
                                    {"c_in", F32, "1x1x640"}},
                         .outputs = {{"decoder", F32, decoderShape}, {"h_out", F32, "1x1x640"},
                                     {"c_out", F32, "1x1x640"}}},
                        [this](const platform::ScriptedCall& c) {
                          return ScriptedModel::Outputs{
                              {"decoder", decoderOutput(decoderShape, float(c.inputs.at("targets").value(0)))},
                              {"h_out", advanced(c.inputs.at("h_in"))},
                              {"c_out", c.inputs.at("c_in")}};
                        }};
  ScriptedModel joint{dir / "joint_decision.mlmodelc",
                      {.inputs = {{"encoder_step", F32, "1x3x1"}, {"decoder_step", F32, decoderStepShape}},
                       .outputs = {{tokenOutput, I32, "1x1x1"}}},
                      [this](const platform::ScriptedCall& c) {
                        const int token = answer(c.inputs.at("encoder_step"), float(c.inputs.at("decoder_step").value(0)));
                        return ScriptedModel::Outputs{{tokenOutput, arrayOf({1, 1, 1}, {float(token)}, I32)}};
                      }};
  ScriptedModel fused{dir / "fused.mlmodelc",
                      {.inputs = {{"targets", I32, "1x1"}, {"h_in", F32, "1x1x640"}, {"c_in", F32, "1x1x640"},
                                  {"encoder_step", F32, "1x3x1"}},
                       .outputs = {{"token_id", I32, "1x1x1"}, {"h_out", F32, "1x1x640"}, {"c_out", F32, "1x1x640"}}},
                      [this](const platform::ScriptedCall& c) {
                        const int token = answer(c.inputs.at("encoder_step"), float(c.inputs.at("targets").value(0)));
                        return ScriptedModel::Outputs{{"token_id", arrayOf({1, 1, 1}, {float(token)}, I32)},
                                                      {"h_out", advanced(c.inputs.at("h_in"))},
                                                      {"c_out", c.inputs.at("c_in")}};
                      }};

  RnntDecoder make(bool withFused = false) {
    return RnntDecoder(decoder.load(), joint.load(), withFused ? fused.load() : nullptr);
  }
};

// Words 100 + frame on frames 1 and 3; frame 2 says two words in a row and would say a third.
int words(int frame, int last) {
  if (frame == 1 || frame == 3) return last == 100 + frame ? RnntDecoder::blankId : 100 + frame;
  if (frame == 2) return last < 200 ? 200 : last + 1;
  return RnntDecoder::blankId;
}

TEST(RnntDecoder, FrameLimitsAndBlanks) {
  Scripted s;
  s.rule = words;
  const struct {
    int64_t frames, skip;
    std::optional<int64_t> valid;
    std::vector<int64_t> tokens;
  } cases[] = {
      {5, 0, std::nullopt, {101, 200, 201, 103}},
      {5, 0, 9, {101, 200, 201, 103}},  // a limit beyond T decodes T frames
      {5, 0, 2, {101}},
      {5, 2, 2, {}},                    // a limit at most the skip decodes nothing
      {5, 3, std::nullopt, {103}},
  };
  for (const auto& c : cases) {
    RnntDecoder d = s.make();
    const auto r = d.decodeWithEOU(encoderOutput(c.frames), 7, c.skip, c.valid);
    EXPECT_EQ(r.tokenIds, c.tokens);
    EXPECT_FALSE(r.eouDetected);
  }

  // Two tokens on frame 2, both at frame 2; no third step is tried there.
  RnntDecoder d = s.make();
  s.jointCalls = 0;
  const auto r = d.decodeWithEOU(encoderOutput(3));
  EXPECT_EQ(r.tokenFrames, (std::vector<int64_t>{1, 2, 2}));
  EXPECT_EQ(s.jointCalls, 1 + 2 + 2);  // frame 0 blank; 1 word then blank; 2 two words
  EXPECT_EQ(d.state().lastToken, 201);
  EXPECT_EQ(d.state().hState.value(0), 3.0);  // advanced by the three emitting steps only

  Scripted silent;
  RnntDecoder quiet = silent.make();
  const auto none = quiet.decodeWithEOU(encoderOutput(4));
  EXPECT_TRUE(none.tokenIds.empty());
  EXPECT_EQ(quiet.state().lastToken, RnntDecoder::blankId);
  EXPECT_EQ(quiet.state().hState.value(0), 0.0);
}

TEST(RnntDecoder, EndOfUtteranceStopsTheChunk) {
  for (bool fused : {false, true}) {
    Scripted s;
    s.rule = [](int frame, int last) {
      if (frame == 0) return last == 5 ? 6 : 5;
      return frame == 1 ? RnntDecoder::eouId : 9;
    };
    RnntDecoder d = s.make(fused);
    EXPECT_EQ(d.usesFusedModel(), fused);
    const auto r = d.decodeWithEOU(encoderOutput(4));
    EXPECT_EQ(r.tokenIds, (std::vector<int64_t>{5, 6}));
    EXPECT_TRUE(r.eouDetected);
    EXPECT_EQ(s.jointCalls, 3);  // the later frames are not decoded
    EXPECT_EQ(d.state().lastToken, 6);
    EXPECT_EQ(s.decoder.callCount(), fused ? 0 : 3);
    d.resetState();
    EXPECT_EQ(d.state().lastToken, RnntDecoder::blankId);
    EXPECT_EQ(d.state().hState.value(0), 0.0);
  }
}

TEST(RnntDecoder, DecoderOutputIsSlicedOnlyWithSeveralSteps) {
  for (const char* shape : {"1x640", "1x640x1", "1x640x3"}) {
    Scripted s(shape);
    s.rule = words;
    RnntDecoder d = s.make();
    EXPECT_EQ(d.decodeWithEOU(encoderOutput(2)).tokenIds, (std::vector<int64_t>{101})) << shape;
  }
  MultiArray two({1, 640}, F32);
  EXPECT_TRUE(RnntDecoder::sliceDecoderStep(two).isSameArray(two));
}

TEST(RnntDecoder, AFailedChunkLeavesTheStateAsItWas) {
  Scripted s;
  s.rule = words;
  RnntDecoder d = s.make();
  d.decodeWithEOU(encoderOutput(2));  // 101 at frame 1
  const int stateAfterFirst = int(d.state().hState.value(0));
  s.failAtJointCall = s.jointCalls + 4;  // inside frame 2 of the next chunk, after one word
  EXPECT_THROW(d.decodeWithEOU(encoderOutput(4)), std::exception);
  EXPECT_EQ(d.state().lastToken, 101);
  EXPECT_EQ(int(d.state().hState.value(0)), stateAfterFirst);
  // The retry decodes the chunk as if the failure had not happened.
  EXPECT_EQ(d.decodeWithEOU(encoderOutput(4)).tokenIds, (std::vector<int64_t>{200, 201, 103}));

  Scripted missing("1x640x1", "token_index");
  missing.rule = words;
  RnntDecoder m = missing.make();
  try {
    m.decodeWithEOU(encoderOutput(2));
    ADD_FAILURE() << "no error";
  } catch (const RnntDecoderError& e) {
    EXPECT_EQ(e.outputName(), "token_id");
    EXPECT_STREQ(e.what(), "RNNT decoder missing expected output: token_id");
  }
}

}  // namespace
}  // namespace sonalith
