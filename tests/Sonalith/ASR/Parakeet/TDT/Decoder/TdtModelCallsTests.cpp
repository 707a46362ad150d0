/*
 * Checks the TDT decoder's model-facing pieces against fixed shapes and exact error texts. It
 * covers the encoder frame view's axis choice and strided frame copy, decoder projection
 * normalisation, duration bin mapping, the decoder state's copy and update rules, the joint input
 * provider, and full decodes driven by scripted joint and decoder models whose outputs are
 * malformed on purpose. Most checks compare the whole ASRError message, so a change to any
 * wording, or to the order in which checks fire, shows up here. Scripted models are written under
 * a temporary directory and loaded before each decode.
 */
#include <gtest/gtest.h>

#include "Sonalith/ASR/Parakeet/ASRTypes.hpp"
#include "Sonalith/ASR/Parakeet/TDT/Decoder/EncoderFrameView.hpp"
#include "Sonalith/ASR/Parakeet/TDT/Decoder/TdtDecoderV3.hpp"
#include "Sonalith/ASR/Parakeet/TDT/Decoder/TdtModelInference.hpp"
#include "tests/support/ScriptedModels.hpp"
#include "tests/support/ScriptedTdtModels.hpp"
#include "tests/support/TempDir.hpp"

namespace sonalith {
namespace {

using parlune::testing::ScriptedModel;
using parlune::testing::ScriptedModelSpec;
using parlune::testing::ScriptedTdtModels;
using parlune::testing::TempDir;
using platform::MultiArray;
using platform::MultiArrayDataType;
constexpr auto F32 = MultiArrayDataType::Float32;
constexpr auto I32 = MultiArrayDataType::Int32;

// Runs f and returns the text of the first ASRError it throws, or a fixed marker when it returns
// normally, so a missing throw fails the string comparison instead of passing silently; exceptions
// of other types still propagate to gtest.
std::string messageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const ASRError& e) {
    return e.what();
  }
  return "<no ASRError>";
}

TEST(EncoderFrameViewTest, AxesStridesAndCounts) {
  struct Case {
    std::vector<int64_t> shape;
    int hiddenAxis;
  };
  // The axis of size 1024 (the hidden size passed in) is taken as hidden and the other as time.
  // When both are 1024, as in the third case, axis 1 wins, giving time axis 2 and a count of
  // min(1024, 1000) = 1000.
  for (const Case& c : {Case{{1, 188, 1024}, 2}, Case{{1, 1024, 188}, 1}, Case{{1, 1024, 1024}, 1}}) {
    MultiArray a(c.shape, F32);
    EncoderFrameView view(a, 1000, 1024);
    EXPECT_EQ(view.hiddenAxis, c.hiddenAxis);
    EXPECT_EQ(view.timeAxis, 3 - c.hiddenAxis);
    EXPECT_EQ(view.count, std::min<int64_t>(c.shape[static_cast<size_t>(view.timeAxis)], 1000));  // cut to the time extent
  }
  // A frame copied out of either layout, into a strided destination.
  for (bool timeMajor : {false, true}) {
    // Five frames of hidden size 4; hidden element 3 of each frame t is overwritten with 100 + t
    // so the copied frame can be told apart in either layout.
    MultiArray enc = ScriptedTdtModels::encoderOutput(5, 4, timeMajor);
    for (int t = 0; t < 5; ++t) {
      std::vector<int64_t> idx = timeMajor ? std::vector<int64_t>{0, t, 3} : std::vector<int64_t>{0, 3, t};
      enc.setValueAt(idx, 100 + t);
    }
    EncoderFrameView view(enc, 5, 4);
    std::vector<float> dest(8, -1);
    // Copying frame 2 with destination stride 2 writes the four hidden elements to slots 0, 2, 4
    // and 6 and leaves the odd slots at -1. Slot 6 holds 102 from the write above, whichever axis
    // is time.
    view.copyFrame(2, dest.data(), 2);
    EXPECT_EQ(dest, (std::vector<float>{2, -1, 0, -1, 0, -1, 102, -1})) << timeMajor;
  }
}

TEST(EncoderFrameViewTest, ErrorTexts) {
  struct Case {
    std::vector<int64_t> shape;
    MultiArrayDataType type;
    int64_t validLength;
    const char* message;
  };
  // Each bad input is refused in the constructor, and the texts carry the processingFailed prefix
  // plus the offending shape, type or count.
  const std::vector<Case> cases = {
      {{1, 1024}, F32, 10, "ASR processing failed: Invalid encoder output shape: [1, 1024]"},
      {{2, 1024, 10}, F32, 10, "ASR processing failed: Unsupported batch dimension: 2"},
      {{1, 512, 10}, F32, 10, "ASR processing failed: Encoder hidden size mismatch: [1, 512, 10], expected 1024"},
      {{1, 1024, 10}, F32, 0, "ASR processing failed: Encoder output has no frames"},
      {{1, 1024, 10}, I32, 10, "ASR processing failed: Unsupported encoder output type: int32"},
  };
  for (const auto& c : cases) {
    MultiArray a(c.shape, c.type);
    EXPECT_EQ(messageOf([&] { EncoderFrameView(a, c.validLength, 1024); }), c.message);
  }
  // A valid view of 3 frames, used to check copyFrame's bounds: index 3 equals the count, -1 is
  // negative, and a stride of 2^40 is refused before any write.
  MultiArray a({1, 4, 3}, F32);
  EncoderFrameView view(a, 3, 4);
  float dest[4];
  EXPECT_EQ(messageOf([&] { view.copyFrame(3, dest, 1); }), "ASR processing failed: Encoder frame index out of range: 3");
  EXPECT_EQ(messageOf([&] { view.copyFrame(-1, dest, 1); }),
            "ASR processing failed: Encoder frame index out of range: -1");
  EXPECT_EQ(messageOf([&] { view.copyFrame(0, dest, int64_t{1} << 40); }),
            "ASR processing failed: Destination stride exceeds supported range");
}

TEST(DecoderProjectionTest, LayoutsAndErrorTexts) {
  MultiArray wide({1, 1, 640}, F32), tall({1, 640, 1}, F32);
  for (int i = 0; i < 640; ++i) {
    wide.setValue(i, i * 0.5);
    tall.setValue(i, i * 0.5);
  }
  // With a batch axis and one other axis of size 1, both layouts hold the 640 values in the same
  // flat order, so normalising either gives element i = i * 0.5, ending at 639 * 0.5 = 319.5. The
  // tall one is also written into a supplied destination.
  MultiArray a = TdtModelInference::normalizeDecoderProjection(wide, std::nullopt);
  MultiArray b = TdtModelInference::normalizeDecoderProjection(tall, MultiArray({1, 640, 1}, F32));
  EXPECT_EQ(a.toFloats(), b.toFloats());
  EXPECT_EQ(a.toFloats()[639], 319.5f);

  struct Case {
    MultiArray projection;
    std::optional<MultiArray> destination;
    const char* message;
  };
  // The [1, 2, 640] case has 640 on axis 2 but is refused because axis 1, the time axis, is 2. A
  // destination of shape 1x640x2 is refused even though the projection itself is valid.
  const std::vector<Case> cases = {
      {MultiArray({640}, F32), std::nullopt, "ASR processing failed: Invalid decoder projection rank: [640]"},
      {MultiArray({2, 640, 1}, F32), std::nullopt, "ASR processing failed: Unsupported decoder batch dimension: 2"},
      {MultiArray({1, 640, 1}, I32), std::nullopt, "ASR processing failed: Unsupported decoder projection type: int32"},
      {MultiArray({1, 320, 2}, F32), std::nullopt,
       "ASR processing failed: Decoder projection hidden size mismatch: [1, 320, 2]"},
      {MultiArray({1, 2, 640}, F32), std::nullopt,
       "ASR processing failed: Decoder projection time axis must be 1: [1, 2, 640]"},
      {MultiArray({1, 640, 1}, F32), MultiArray({1, 640, 2}, F32),
       "ASR processing failed: Prepared decoder step shape mismatch: 1x640x2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(messageOf([&] { TdtModelInference::normalizeDecoderProjection(c.projection, c.destination); }),
              c.message);
  }
}

TEST(DurationMappingTest, BinsAndErrorText) {
  // Five bins map index i to bins[i]; an index at or past the size, or a negative one, throws.
  const std::vector<int> bins = {0, 1, 2, 3, 4};
  EXPECT_EQ(TdtDurationMapping::mapDurationBin(3, bins), 3);
  EXPECT_EQ(messageOf([&] { TdtDurationMapping::mapDurationBin(5, bins); }),
            "ASR processing failed: Duration bin index out of range: 5");
  EXPECT_EQ(messageOf([&] { TdtDurationMapping::mapDurationBin(-1, bins); }),
            "ASR processing failed: Duration bin index out of range: -1");
}

TEST(TdtDecoderStateTest, MakeCopyUpdateClear) {
  // make(2) gives zero-filled 2x1x640 hidden and cell arrays (1279 is the last of their 1280
  // elements), with no last token, predictor output or time jump.
  TdtDecoderState state = TdtDecoderState::make(2);
  EXPECT_EQ(state.hiddenState.shape(), (std::vector<int64_t>{2, 1, 640}));
  EXPECT_EQ(state.hiddenState.value(1279), 0.0);
  EXPECT_FALSE(state.lastToken || state.predictorOutput || state.timeJump);
  EXPECT_EQ(TdtDecoderState::make(1).cellState.shape(), (std::vector<int64_t>{1, 1, 640}));

  state.hiddenState.setValue(5, 1.5);
  state.lastToken = 9;
  state.timeJump = -3;
  state.predictorOutput = MultiArray({1, 640, 1}, F32);
  // from copies the arrays into fresh memory and keeps lastToken and timeJump but drops
  // predictorOutput, while plain assignment below only shares the same arrays.
  TdtDecoderState copy = TdtDecoderState::from(state);
  EXPECT_FALSE(copy.hiddenState.sharesMemoryWith(state.hiddenState));
  EXPECT_EQ(copy.hiddenState.value(5), 1.5);
  EXPECT_EQ(copy.lastToken, 9);
  EXPECT_EQ(copy.timeJump, -3);
  EXPECT_FALSE(copy.predictorOutput.has_value());
  TdtDecoderState shallow = state;  // copies share the arrays
  EXPECT_TRUE(shallow.hiddenState.isSameArray(state.hiddenState));

  MultiArray newHidden({2, 1, 640}, F32);
  newHidden.setValue(0, 7);
  TdtDecoderState target(2);
  MultiArray oldCell = target.cellState;
  // update takes h_out into hiddenState; with no c_out among the outputs, the cell array is left
  // as the same object.
  target.update(platform::DictionaryFeatureProvider({{"h_out", newHidden}}));
  EXPECT_EQ(target.hiddenState.value(0), 7.0);
  EXPECT_TRUE(target.cellState.isSameArray(oldCell));
  // A state output of another shape would be read past its end next time: refused.
  EXPECT_THROW(target.update(platform::DictionaryFeatureProvider({{"c_out", MultiArray({1, 1, 640}, F32)}})), ASRError);

  // clear zeroes the arrays in place and resets all three optionals.
  state.clear();
  EXPECT_EQ(state.hiddenState.value(5), 0.0);
  EXPECT_FALSE(state.lastToken || state.predictorOutput || state.timeJump);
}

TEST(JointInputProviderTest, WrapsTheStepArrays) {
  MultiArray enc({1, 4, 1}, F32), dec({1, 640, 1}, F32);
  // The provider wraps enc and dec without copying: a write to enc after construction is seen
  // through featureValue, and an unknown name gives an empty optional.
  ReusableJointInputProvider provider(enc, dec);
  EXPECT_EQ(provider.featureNames(), (std::set<std::string>{"encoder_step", "decoder_step"}));
  enc.setValue(0, 3);
  EXPECT_EQ(provider.featureValue("encoder_step")->multiArrayValue()->value(0), 3.0);
  EXPECT_FALSE(provider.featureValue("other").has_value());
}

// A joint model of the caller's making, to reach the checks on its outputs.
class MalformedJoint : public ::testing::Test {
 protected:
  // Builds scripted models for one decode, runs decodeWithTimings on a 10-frame, hidden-size-4
  // encoder output, and returns the resulting error text. The joint model answers with outputs
  // whatever its inputs. The decoder comes from the scripted base set, unless decoderSpec lists
  // outputs, in which case a model answering with decoderOutputs replaces it.
  std::string decodeMessage(ScriptedModelSpec jointSpec, ScriptedModel::Outputs outputs, bool withLanguage = false,
                            ScriptedModelSpec decoderSpec = {}, ScriptedModel::Outputs decoderOutputs = {}) {
    // Hidden size 4 matches encoderHiddenSize below and the 1x4x1 encoder_step input that
    // jointSpec declares.
    ScriptedTdtModels base(dir_.path() / ("base" + std::to_string(counter_)), {.hiddenSize = 4});
    ScriptedModel joint(dir_.path() / ("Joint" + std::to_string(counter_) + ".mlmodelc"), jointSpec,
                        [outputs](const platform::ScriptedCall&) { return outputs; });
    std::unique_ptr<ScriptedModel> decoder;
    if (!decoderSpec.outputs.empty()) {
      decoder = std::make_unique<ScriptedModel>(dir_.path() / ("Decoder" + std::to_string(counter_) + ".mlmodelc"),
                                                decoderSpec,
                                                [decoderOutputs](const platform::ScriptedCall&) { return decoderOutputs; });
    }
    // Each call writes its models under names numbered by counter_, so several decodes in one test
    // do not reuse a path.
    ++counter_;
    ASRConfig::Options o;
    o.encoderHiddenSize = 4;
    TdtDecoderV3 v3(AppLogger("TDT"), ASRConfig(o));
    TdtDecoderState state(2);
    TdtDecoderV3::DecodeOptions options;
    Vocabulary vocabulary = {{1, "a"}};
    // Only the top-K cases pass true, which sets a language and a one-entry vocabulary on the
    // decode options.
    if (withLanguage) {
      options.language = Language::english;
      options.vocabulary = &vocabulary;
    }
    auto jointModel = joint.load();
    auto decoderModel = decoder ? decoder->load() : base.decoder();
    return messageOf([&] {
      v3.decodeWithTimings(ScriptedTdtModels::encoderOutput(10, 4), 10, 10, *decoderModel, *jointModel, state, options);
    });
  }

  static ScriptedModelSpec jointSpec(std::vector<parlune::testing::ScriptedFeature> outputs) {
    return {.inputs = {{"encoder_step", F32, "1x4x1"}, {"decoder_step", F32, "1x640x1"}}, .outputs = std::move(outputs)};
  }
  // A 1x1x1 array of type t holding v, the shape the joint outputs are declared with.
  static MultiArray one(double v, MultiArrayDataType t) {
    MultiArray a({1, 1, 1}, t);
    a.setValue(0, v);
    return a;
  }

  TempDir dir_;
  int counter_ = 0;
};

TEST_F(MalformedJoint, ErrorTexts) {
  // Well-formed token_id, token_prob and duration values; each case below breaks one output and
  // keeps the others like these.
  const MultiArray id = one(8192, I32), prob = one(0.5, F32), dur = one(1, I32);
  struct Case {
    const char* name;
    ScriptedModelSpec spec;
    ScriptedModel::Outputs outputs;
    bool language;
    const char* message;
  };
  // Each case removes, reshapes or retypes one joint output. A duration class of 5 falls past the
  // five default bins and fails with the same text mapDurationBin gives directly. Top-K ids and
  // logits must come as a pair of equal length, int32 and float32 respectively.
  const std::vector<Case> cases = {
      {"no token_id", jointSpec({{"token_prob", F32, "1x1x1"}, {"duration", I32, "1x1x1"}}),
       {{"token_prob", prob}, {"duration", dur}}, false, "ASR processing failed: Joint decision output missing token_id"},
      {"no token_prob", jointSpec({{"token_id", I32, "1x1x1"}, {"duration", I32, "1x1x1"}}),
       {{"token_id", id}, {"duration", dur}}, false, "ASR processing failed: Joint decision output missing token_prob"},
      {"no duration", jointSpec({{"token_id", I32, "1x1x1"}, {"token_prob", F32, "1x1x1"}}),
       {{"token_id", id}, {"token_prob", prob}}, false, "ASR processing failed: Joint decision output missing duration"},
      {"two token ids",
       jointSpec({{"token_id", I32, "1x2"}, {"token_prob", F32, "1x1x1"}, {"duration", I32, "1x1x1"}}),
       {{"token_id", MultiArray({1, 2}, I32)}, {"token_prob", prob}, {"duration", dur}}, false,
       "ASR processing failed: Joint decision returned unexpected tensor shapes"},
      {"duration class outside the bins",
       jointSpec({{"token_id", I32, "1x1x1"}, {"token_prob", F32, "1x1x1"}, {"duration", I32, "1x1x1"}}),
       {{"token_id", id}, {"token_prob", prob}, {"duration", one(5, I32)}}, false,
       "ASR processing failed: Duration bin index out of range: 5"},
      {"top-K ids alone",
       jointSpec({{"token_id", I32, "1x1x1"}, {"token_prob", F32, "1x1x1"}, {"duration", I32, "1x1x1"},
                  {"top_k_ids", I32, "2"}}),
       {{"token_id", id}, {"token_prob", prob}, {"duration", dur}, {"top_k_ids", MultiArray({2}, I32)}}, true,
       "ASR processing failed: Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)"},
      {"top-K lengths differ",
       jointSpec({{"token_id", I32, "1x1x1"}, {"token_prob", F32, "1x1x1"}, {"duration", I32, "1x1x1"},
                  {"top_k_ids", I32, "2"}, {"top_k_logits", F32, "3"}}),
       {{"token_id", id}, {"token_prob", prob}, {"duration", dur}, {"top_k_ids", MultiArray({2}, I32)},
        {"top_k_logits", MultiArray({3}, F32)}},
       true, "ASR processing failed: Joint decision top-K length mismatch: 2 vs 3"},
      {"top-K ids of another type",
       jointSpec({{"token_id", I32, "1x1x1"}, {"token_prob", F32, "1x1x1"}, {"duration", I32, "1x1x1"},
                  {"top_k_ids", F32, "2"}, {"top_k_logits", F32, "2"}}),
       {{"token_id", id}, {"token_prob", prob}, {"duration", dur}, {"top_k_ids", MultiArray({2}, F32)},
        {"top_k_logits", MultiArray({2}, F32)}},
       true, "ASR processing failed: Expected Int32 for top_k_ids, got 65568"},
      {"top-K logits of another type",
       jointSpec({{"token_id", I32, "1x1x1"}, {"token_prob", F32, "1x1x1"}, {"duration", I32, "1x1x1"},
                  {"top_k_ids", I32, "2"}, {"top_k_logits", I32, "2"}}),
       {{"token_id", id}, {"token_prob", prob}, {"duration", dur}, {"top_k_ids", MultiArray({2}, I32)},
        {"top_k_logits", MultiArray({2}, I32)}},
       true, "ASR processing failed: Expected Float32 for top_k_logits, got 131104"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeMessage(c.spec, c.outputs, c.language), c.message) << c.name;
  }
}

TEST_F(MalformedJoint, DecoderWithoutItsProjection) {
  const MultiArray id = one(8192, I32), prob = one(0.5, F32), dur = one(1, I32);
  // A decoder that returns only h_out and no projection output, so the decode stops with the
  // generic decoder output error.
  ScriptedModelSpec decoderSpec{
      .inputs = {{"targets", I32, "1x1"}, {"target_length", I32, "1"}, {"h_in", F32, "2x1x640"},
                 {"c_in", F32, "2x1x640"}},
      .outputs = {{"h_out", F32, "2x1x640"}}};
  EXPECT_EQ(decodeMessage(jointSpec({{"token_id", I32, "1x1x1"}, {"token_prob", F32, "1x1x1"},
                                     {"duration", I32, "1x1x1"}}),
                          {{"token_id", id}, {"token_prob", prob}, {"duration", dur}}, false, decoderSpec,
                          {{"h_out", MultiArray({2, 1, 640}, F32)}}),
            "ASR processing failed: Invalid decoder output");
}

}  // namespace
}  // namespace sonalith
