/*
 * Checks the Paraformer recognizer in three layers: the static bucket and precision tables, the
 * integrate-and-fire (CIF) step that turns per-frame weights into token embeddings, and the
 * timestamp helpers that turn fire positions and audio energy into word segments. The CIF step is
 * checked two ways: against a hand-traced table, and against referenceCif, a scalar loop, on
 * seeded random input. The last part drives ParaformerManager end to end through four scripted
 * models whose output sizes come from fields of the ScriptedParaformer fixture. A test sets those
 * fields before calling manager(), then reads back the encoder calls and decoder token counts the
 * scripts logged.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include "Sonalith/ASR/Paraformer/ParaformerConfig.hpp"
#include "Sonalith/ASR/Paraformer/ParaformerManager.hpp"
#include "Sonalith/ASR/Paraformer/ParaformerModels.hpp"
#include "Sonalith/Shared/ASRError.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/ScriptedModels.hpp"
#include "tests/support/TempDir.hpp"

namespace sonalith {
namespace {

using Rows = std::vector<std::vector<float>>;

TEST(ParaformerConfig, BucketsAndPrecisions) {
  const std::pair<int64_t, int64_t> cases[] = {{-3, 128}, {0, 128},    {128, 128},   {129, 256},
                                               {512, 512}, {513, 1024}, {1800, 1800}, {5000, 1800}};
  // Each frame count goes to the smallest of 128, 256, 512, 1024 and 1800 that holds it. Zero and
  // negative counts take 128, and anything past 1800 is clamped to 1800.
  for (auto [frames, bucket] : cases) EXPECT_EQ(ParaformerConfig::pickEncoderBucket(frames), bucket) << frames;
  EXPECT_EQ(paraformerPrecisionFromRawValue("int8"), ParaformerPrecision::int8);
  EXPECT_EQ(paraformerPrecisionFromRawValue("fp16"), ParaformerPrecision::fp16);
  // Parsing is case-sensitive, so "INT8" and the empty string give no precision.
  EXPECT_EQ(paraformerPrecisionFromRawValue("INT8"), std::nullopt);
  EXPECT_EQ(paraformerPrecisionFromRawValue(""), std::nullopt);
  // Only the encoder and decoder names depend on precision: int8 adds an _int8 suffix and fp16
  // uses the bare names. The preprocessor, the alpha model and vocab.json are shared by both.
  EXPECT_EQ(ParaformerModels::requiredFiles(ParaformerPrecision::int8),
            (std::set<std::string>{"ParaformerPreprocessor.mlmodelc", "ParaformerEncoder_int8.mlmodelc",
                                   "ParaformerCifAlphas.mlmodelc", "ParaformerDecoder_int8.mlmodelc", "vocab.json"}));
  EXPECT_EQ(ParaformerModels::requiredFiles(ParaformerPrecision::fp16),
            (std::set<std::string>{"ParaformerPreprocessor.mlmodelc", "ParaformerEncoder.mlmodelc",
                                   "ParaformerCifAlphas.mlmodelc", "ParaformerDecoder.mlmodelc", "vocab.json"}));
}

// Each case traces a running weight sum that fires when it reaches one. For "split across two
// frames", 0.5·a is added, then 0.5 + 0.7 = 1.2, so only 0.7 − 0.2 = 0.5 of b joins, giving {5.5,
// 11} at frame 1. A fire can land one step past the last row, as in "the tail completes 0.6".
TEST(ParaformerCif, TheFiringTable) {
  const std::vector<float> a{1, 2}, b{10, 20};
  // In "a weight above one", 2.5 fires at once with all of a and carries 1.5 as 1.5·a. Then 0.2
  // fires again with 1.5a − 0.5b and carries 0.7·b = {7, 14}, which the closing step fires at
  // index 2.
  struct Case {
    const char* name;
    Rows rows;
    std::vector<float> alphas;
    Rows embeds;
    std::vector<int64_t> fires;
  } cases[] = {
      {"no rows", {}, {}, {}, {}},
      {"the tail completes 0.6", {a}, {0.6f}, {{0.6f, 1.2f}}, {1}},
      {"exactly one", {a, b}, {1.0f, 0.0f}, {a}, {0}},
      {"split across two frames", {a, b}, {0.5f, 0.7f}, {{0.5f + 5.0f, 1.0f + 10.0f}}, {1}},
      {"a weight above one fires the next frame", {a, b}, {2.5f, 0.2f},
       {a, {1.5f * 1 - 0.5f * 10, 1.5f * 2 - 0.5f * 20}, {7.0f, 14.0f}}, {0, 1, 2}},
      {"all zero", {a, b, a}, {0, 0, 0}, {}, {}},
  };
  for (const auto& c : cases) {
    const auto result = ParaformerCif::integrateAndFireWithFireFrames(c.rows, c.alphas);
    EXPECT_EQ(result.fireFrames, c.fires) << c.name;
    ASSERT_EQ(result.embeds.size(), c.embeds.size()) << c.name;
    for (size_t i = 0; i < c.embeds.size(); ++i) {
      ASSERT_EQ(result.embeds[i].size(), c.embeds[i].size()) << c.name;
      // The tolerance is relative to the expected magnitude, with a floor of one.
      for (size_t j = 0; j < c.embeds[i].size(); ++j)
        EXPECT_NEAR(result.embeds[i][j], c.embeds[i][j], 1e-5 * std::max(1.0f, std::fabs(c.embeds[i][j]))) << c.name;
    }
  }
}

TEST(ParaformerCif, RefusesRowsItCannotRead) {
  const Rows uneven{{1, 2}, {3}};
  // Rows of unequal width, and a weight count that differs from the row count, are both refused
  // with std::invalid_argument.
  EXPECT_THROW(ParaformerCif::integrateAndFireWithFireFrames(uneven, std::vector<float>{0.5f, 0.5f}),
               std::invalid_argument);
  const Rows two{{1, 2}, {3, 4}};
  EXPECT_THROW(ParaformerCif::integrateAndFireWithFireFrames(two, std::vector<float>{0.5f}), std::invalid_argument);
}

// A plain scalar loop of the same steps, frame by frame.
CifResult referenceCif(const Rows& rows, const std::vector<float>& alphas) {
  // With no rows only the closing step runs, and its 0.45 weight cannot reach one, so the 512
  // fallback width never shows in the output.
  const size_t width = rows.empty() ? 512 : rows[0].size();
  CifResult out;
  std::vector<float> s(width, 0.0f);
  float acc = 0.0f;
  // The loop runs one step past the last row with weight 0.45 and zero values. A sum left within
  // 0.45 of one therefore still fires, at index rows.size().
  for (size_t i = 0; i <= rows.size(); ++i) {
    const float w = i < rows.size() ? alphas[i] : 0.45f;
    acc += w;
    for (size_t j = 0; j < width; ++j) {
      const float r = i < rows.size() ? rows[i][j] : 0.0f;
      // Below one, the whole weighted row joins the current embedding. At or past one, only the
      // share that fills the sum to exactly one is added.
      if (acc < 1.0f) s[j] += w * r;
      else s[j] += (w - (acc - 1.0f)) * r;
    }
    if (acc < 1.0f) continue;
    out.embeds.push_back(s);
    out.fireFrames.push_back(static_cast<int64_t>(i));
    // g is the weight beyond one: it seeds the next embedding with g times this same row and
    // becomes the new sum. There is at most one fire per step, so a g of one or more fires on the
    // following step.
    const float g = acc - 1.0f;
    for (size_t j = 0; j < width; ++j) s[j] = i < rows.size() ? g * rows[i][j] : 0.0f;
    acc = g;
  }
  return out;
}

TEST(ParaformerCif, MatchesAPlainLoopOnRandomWeights) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f), weight(0.0f, 0.7f);
  for (int trial = 0; trial < 20; ++trial) {
    // Seed 7 keeps the 20 trials repeatable. Frame counts run from 0 to 199, so empty input is
    // included, and widths run from 1 to 40.
    const size_t frames = random() % 200, width = 1 + random() % 40;
    Rows rows(frames, std::vector<float>(width));
    std::vector<float> alphas(frames);
    for (size_t i = 0; i < frames; ++i) {
      for (auto& v : rows[i]) v = value(random);
      alphas[i] = trial % 5 == 0 && i % 7 == 0 ? 1.6f : weight(random);  // now and then above one
    }
    const auto result = ParaformerCif::integrateAndFireWithFireFrames(rows, alphas);
    const auto expected = referenceCif(rows, alphas);
    // Fire frames are asserted equal first, so every index k below is in range for both results.
    ASSERT_EQ(result.fireFrames, expected.fireFrames) << trial;
    for (size_t k = 0; k < expected.embeds.size(); ++k) {
      for (size_t j = 0; j < width; ++j) {
        const float want = expected.embeds[k][j];
        ASSERT_NEAR(result.embeds[k][j], want, 1e-4 * std::max(1.0f, std::fabs(want))) << trial;
      }
    }
  }
}

TEST(ParaformerTimestamps, Helpers) {
  // The 0.9999 threshold lets 0.5 + 0.5 fire at index 1 with nothing carried.
  EXPECT_EQ(ParaformerManager::cifWoHiddenFireIndices(std::vector<float>{0.5f, 0.5f, 0.3f, 2.2f, 0.0f}, 0.9999f),
            (std::vector<int64_t>{1, 3, 4}));  // 2.5 − 1 leaves 1.5: the next value fires though it adds nothing
  // At 16000 Hz a 0.01 s window is 160 samples, yet a single such window gives an empty envelope,
  // while 400 samples of 0.5 give two values of 0.5.
  EXPECT_TRUE(ParaformerManager::energyEnvelope(std::vector<float>(160, 1.0f), 16000, 0.01).empty());
  std::vector<float> audio(400, 0.5f);
  EXPECT_EQ(ParaformerManager::energyEnvelope(audio, 16000, 0.01), (std::vector<float>{0.5f, 0.5f}));  // last 80 dropped
  // Each value is the mean of itself and its neighbours within the window, fewer at the edges:
  // (3+0)/2 = 1.5, (3+0+0)/3 = 1, (0+0+6)/3 = 2 and (0+6)/2 = 3.
  EXPECT_EQ(ParaformerManager::smooth(std::vector<float>{3, 0, 0, 6}, 3), (std::vector<float>{1.5f, 1, 2, 3}));
  // Input shorter than the window comes back unchanged rather than edge-averaged.
  EXPECT_EQ(ParaformerManager::smooth(std::vector<float>{3, 0}, 3), (std::vector<float>{3, 0}));
  EXPECT_EQ(ParaformerManager::percentile(std::vector<float>{}, 0.5), 0.0f);
  EXPECT_EQ(ParaformerManager::percentile(std::vector<float>{4, 1, 3, 2}, 0.5), 2.0f);  // index 1.5 → 1
  // With an index of (n − 1)·p truncated, 3 × 0.1 = 0.3 picks index 0, the smallest value.
  EXPECT_EQ(ParaformerManager::percentile(std::vector<float>{4, 1, 3, 2}, 0.1), 1.0f);
}

TEST(ParaformerTimestamps, ShortRecordingsFollowTheCursor) {
  // 160 samples: no envelope. Weights fire twice (pieces + 1) without rescaling.
  const std::vector<float> alphas{0.34f, 0.0f, 0.0f, 0.3f};
  const auto segments = ParaformerManager::timestampSegments({"\u2581a"}, alphas, std::vector<float>(160, 0.1f));
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].text, "a");
  EXPECT_DOUBLE_EQ(segments[0].startTime, 0.0);
  EXPECT_DOUBLE_EQ(segments[0].endTime, 0.01);  // at least 0.1 long, but clipped to the recording
}

TEST(ParaformerTimestamps, TypicalDurationAndRescaling) {
  // Fire positions 5, 26 and 47 (0.1, 0.52, 0.94 s): three fires for two pieces, no rescaling.
  std::vector<float> alphas(20, 0.0f);
  alphas[1] = 0.34f;  // upsampled 3..5: fires at 5
  alphas[8] = 0.34f;  // 24..26: fires at 26
  alphas[15] = 0.34f;  // fires at 47
  std::vector<float> quiet(16000 * 2, 0.0f);  // no loud run anywhere: every segment by the cursor
  auto segments = ParaformerManager::timestampSegments({"\u2581x", "\u2581y"}, alphas, quiet);
  ASSERT_EQ(segments.size(), 2u);
  // The first segment starts at zero, not at its fire position of 0.1 s.
  EXPECT_NEAR(segments[0].startTime, 0.0, 1e-9);
  EXPECT_NEAR(segments[0].endTime, 0.42, 1e-6);  // the gap to the next fire
  EXPECT_NEAR(segments[1].startTime, 0.42, 1e-6);
  EXPECT_NEAR(segments[1].endTime, 0.42 + 0.84, 1e-6);  // the last span: min(twice the gap, 2 − 0.52)

  // The same weights for one piece: three fires are not two, so they are rescaled.
  segments = ParaformerManager::timestampSegments({"\u2581x"}, alphas, quiet);
  ASSERT_EQ(segments.size(), 1u);
  // After rescaling, only the segment count and text are checked.
  EXPECT_EQ(segments[0].text, "x");
}

TEST(ParaformerTimestamps, SubWordsMergeIntoOneSegment) {
  std::vector<float> alphas(30, 0.0f);
  // There are three fires for the two pieces "par@@" and "lune". The "@@" piece continues into the
  // next one, so both join into one segment with the marker removed.
  alphas[2] = alphas[10] = alphas[20] = 0.34f;
  std::vector<float> quiet(16000, 0.0f);
  const auto segments = ParaformerManager::timestampSegments({"\u2581par@@", "lune"}, alphas, quiet);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].text, "parlune");
  EXPECT_NEAR(segments[0].startTime, 0.0, 1e-9);
  EXPECT_GT(segments[0].endTime, 0.4);  // the second token's end
  // A trailing "@@" with nothing after it is only stripped.
  std::vector<float> two(30, 0.0f);
  two[2] = two[10] = 0.34f;
  const auto alone = ParaformerManager::timestampSegments({"\u2581x@@"}, two, quiet);
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(alone[0].text, "x");
}

using parlune::testing::ScriptedModel;
using platform::MultiArray;
using platform::MultiArrayDataType;
constexpr auto F32 = MultiArrayDataType::Float32;
constexpr auto I32 = MultiArrayDataType::Int32;

// Scripted models of adjustable output sizes: every frame weighs 0.5, every token is "x".
class ScriptedParaformer : public ::testing::Test {
 public:
  // Id 3 is "x", the column where the scripted decoder puts its largest logit.
  void SetUp() override { parlune::testing::writeFile(dir / "vocab.json", R"(["<b>", "<s>", "</s>", "x"])"); }

  // Each call rebuilds all four scripted models from the current field values and loads them as
  // fp16, so a test sets fields first. The lambdas capture this and read the fields again on every
  // model call.
  ParaformerManager manager() {
    using Spec = parlune::testing::ScriptedModelSpec;
    preprocessor = std::make_unique<ScriptedModel>(
        dir / "ParaformerPreprocessor.mlmodelc", Spec{.inputs = {{"waveform", F32, "1x1.."}}, .outputs = {{"features", F32, "1x1..x1.."}}},
        [this](const platform::ScriptedCall& call) {
          // There is one feature frame per 960 samples, truncated, so 100·960 samples give 100
          // frames.
          return ScriptedModel::Outputs{{"features", MultiArray({1, call.inputs.at("waveform").shape()[1] / 960, featureWidth}, F32)}};
        });
    // The encoder accepts only the five bucket lengths, each 560 features wide, and logs the
    // bucket and the valid frame count it was given.
    encoder = std::make_unique<ScriptedModel>(
        dir / "ParaformerEncoder.mlmodelc",
        Spec{.inputs = {{"speech", F32, "1x128x560|1x256x560|1x512x560|1x1024x560|1x1800x560"}, {"speech_lengths", I32, "1"}},
             .outputs = {{"enc_out", encoderType, "1x1..x1.."}}},
        [this](const platform::ScriptedCall& call) {
          const auto& speech = call.inputs.at("speech");
          calls.push_back({speech.shape()[1], static_cast<int64_t>(call.inputs.at("speech_lengths").value(0))});
          // A negative encoderFrames or alphaCount echoes the input frame count. A non-negative
          // value overrides it to produce short outputs.
          MultiArray out({1, encoderFrames < 0 ? speech.shape()[1] : encoderFrames, encoderWidth}, encoderType);
          for (int64_t i = 0; i < out.count(); ++i) out.setValue(i, 0.5);
          return ScriptedModel::Outputs{{"enc_out", out}};
        });
    cif = std::make_unique<ScriptedModel>(
        dir / "ParaformerCifAlphas.mlmodelc", Spec{.inputs = {{"enc_out", F32, "1x1..x1.."}}, .outputs = {{"alphas", F32, "1x1.."}}},
        [this](const platform::ScriptedCall& call) {
          MultiArray out({1, alphaCount < 0 ? call.inputs.at("enc_out").shape()[1] : alphaCount}, F32);
          // Every weight is 0.5, so a token fires every second frame.
          for (int64_t i = 0; i < out.count(); ++i) out.setValue(i, 0.5);
          return ScriptedModel::Outputs{{"alphas", out}};
        });
    decoder = std::make_unique<ScriptedModel>(
        dir / "ParaformerDecoder.mlmodelc",
        Spec{.inputs = {{"enc", F32, "1x512x512"}, {"elen", I32, "1"}, {"ac", F32, "1x128x512"}, {"tn", I32, "1"}},
             .outputs = {{"logits", F32, "1x1..x4"}}},
        [this](const platform::ScriptedCall& call) {
          // tn, the token count, is logged once per decoder call; the decoder input holds up to
          // 128 acoustic embeddings.
          tokens.push_back(static_cast<int64_t>(call.inputs.at("tn").value(0)));
          MultiArray out({1, logitRows, 4}, F32);
          // Every row scores 5.0 at column 3 and zero elsewhere, so each token decodes to "x".
          for (int64_t r = 0; r < logitRows; ++r) out.setValue(r * 4 + 3, 5.0);
          return ScriptedModel::Outputs{{"logits", out}};
        });
    return ParaformerManager(ParaformerModels::load(dir.path(), ParaformerPrecision::fp16));
  }

  parlune::testing::TempDir dir{"paraformer-scripted"};
  // -1 is the echo setting; 560, 512 and 128 match the shapes the scripts declare.
  int64_t featureWidth = 560, encoderFrames = -1, encoderWidth = 512, alphaCount = -1, logitRows = 128;
  MultiArrayDataType encoderType = F32;
  std::unique_ptr<ScriptedModel> preprocessor, encoder, cif, decoder;
  std::vector<std::pair<int64_t, int64_t>> calls;  // bucket, valid frames
  std::vector<int64_t> tokens;
};

TEST_F(ScriptedParaformer, BucketsAndTokenCounts) {
  auto paraformer = manager();
  // 100 frames at 0.5 give 50 fires. 129 frames need bucket 256 and give 64 fires, with a leftover
  // of 0.5 that never reaches one.
  EXPECT_EQ(paraformer.transcribe(std::vector<float>(100 * 960, 0.1f)), std::string(50, 'x'));
  EXPECT_EQ(paraformer.transcribe(std::vector<float>(129 * 960, 0.1f)), std::string(64, 'x'));
  EXPECT_EQ(paraformer.transcribe(std::vector<float>(301 * 960, 0.1f)), std::string(128, 'x'));  // 150 cut to 128
  EXPECT_EQ(paraformer.transcribe(std::vector<float>(1 * 960, 0.1f)), "");  // 0.5 and the tail: nothing fires
  // The valid frame count is the true count while the bucket pads it: 301 frames run in bucket
  // 512, though only 128 tokens reach the decoder.
  EXPECT_EQ(calls, (std::vector<std::pair<int64_t, int64_t>>{{128, 100}, {256, 129}, {512, 301}, {128, 1}}));
  // The one-frame call never reaches the decoder, so four transcriptions log only three token
  // counts.
  EXPECT_EQ(tokens, (std::vector<int64_t>{50, 64, 128}));
}

TEST_F(ScriptedParaformer, EncoderFramesOfAnyTypeAreReadAsThemselves) {
  // Float16 and Float64 encoder output is read by value rather than assumed Float32, so 10 frames
  // still give 5 "x" tokens.
  for (auto type : {MultiArrayDataType::Float16, MultiArrayDataType::Float64}) {
    encoderType = type;
    EXPECT_EQ(manager().transcribe(std::vector<float>(10 * 960, 0.1f)), std::string(5, 'x'));
  }
}

// Each case makes one output smaller than the manager reads for 10 frames: 559 features of 560, 9
// encoder frames of 10, a width of 511 of 512, 9 weights of 10, or 4 logit rows for 5 tokens.
TEST_F(ScriptedParaformer, OutputsTooSmallToReadAreRefusedByName) {
  struct Case {
    const char* output;
    std::function<void(ScriptedParaformer&)> set;
  } cases[] = {
      {"`features`", [](ScriptedParaformer& f) { f.featureWidth = 559; }},
      {"`enc_out`", [](ScriptedParaformer& f) { f.encoderFrames = 9; }},
      {"`enc_out`", [](ScriptedParaformer& f) { f.encoderWidth = 511; }},
      {"`alphas`", [](ScriptedParaformer& f) { f.alphaCount = 9; }},
      {"`logits`", [](ScriptedParaformer& f) { f.logitRows = 4; }},
  };
  for (const auto& c : cases) {
    // Resetting every size first keeps one case's change from leaking into the next.
    featureWidth = 560, encoderFrames = -1, encoderWidth = 512, alphaCount = -1, logitRows = 128;
    c.set(*this);
    try {
      manager().transcribe(std::vector<float>(10 * 960, 0.1f));
      ADD_FAILURE() << c.output << ": no error";
    } catch (const ASRError& e) {
      EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed);
      // The error detail must name the short output, in backticks.
      EXPECT_NE(e.detail().find(c.output), std::string::npos) << c.output << ": " << e.detail();
    }
  }
}

}  // namespace
}  // namespace sonalith
