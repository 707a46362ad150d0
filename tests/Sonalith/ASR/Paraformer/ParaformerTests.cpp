#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <vector>

#include "Sonalith/ASR/Paraformer/ParaformerConfig.hpp"
#include "Sonalith/ASR/Paraformer/ParaformerManager.hpp"
#include "Sonalith/ASR/Paraformer/ParaformerModels.hpp"

namespace sonalith {
namespace {

using Rows = std::vector<std::vector<float>>;

TEST(ParaformerConfig, BucketsAndPrecisions) {
  const std::pair<int64_t, int64_t> cases[] = {{-3, 128}, {0, 128},    {128, 128},   {129, 256},
                                               {512, 512}, {513, 1024}, {1800, 1800}, {5000, 1800}};
  for (auto [frames, bucket] : cases) EXPECT_EQ(ParaformerConfig::pickEncoderBucket(frames), bucket) << frames;
  EXPECT_EQ(paraformerPrecisionFromRawValue("int8"), ParaformerPrecision::int8);
  EXPECT_EQ(paraformerPrecisionFromRawValue("fp16"), ParaformerPrecision::fp16);
  EXPECT_EQ(paraformerPrecisionFromRawValue("INT8"), std::nullopt);
  EXPECT_EQ(paraformerPrecisionFromRawValue(""), std::nullopt);
  EXPECT_EQ(ParaformerModels::requiredFiles(ParaformerPrecision::int8),
            (std::set<std::string>{"ParaformerPreprocessor.mlmodelc", "ParaformerEncoder_int8.mlmodelc",
                                   "ParaformerCifAlphas.mlmodelc", "ParaformerDecoder_int8.mlmodelc", "vocab.json"}));
  EXPECT_EQ(ParaformerModels::requiredFiles(ParaformerPrecision::fp16),
            (std::set<std::string>{"ParaformerPreprocessor.mlmodelc", "ParaformerEncoder.mlmodelc",
                                   "ParaformerCifAlphas.mlmodelc", "ParaformerDecoder.mlmodelc", "vocab.json"}));
}

TEST(ParaformerCif, TheFiringTable) {
  const std::vector<float> a{1, 2}, b{10, 20};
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
      for (size_t j = 0; j < c.embeds[i].size(); ++j) EXPECT_NEAR(result.embeds[i][j], c.embeds[i][j], 1e-5) << c.name;
    }
  }
}

TEST(ParaformerCif, RefusesRowsItCannotRead) {
  const Rows uneven{{1, 2}, {3}};
  EXPECT_THROW(ParaformerCif::integrateAndFireWithFireFrames(uneven, std::vector<float>{0.5f, 0.5f}),
               std::invalid_argument);
  const Rows two{{1, 2}, {3, 4}};
  EXPECT_THROW(ParaformerCif::integrateAndFireWithFireFrames(two, std::vector<float>{0.5f}), std::invalid_argument);
}

// A plain scalar loop of the same steps, frame by frame.
CifResult referenceCif(const Rows& rows, const std::vector<float>& alphas) {
  const size_t width = rows.empty() ? 512 : rows[0].size();
  CifResult out;
  std::vector<float> s(width, 0.0f);
  float acc = 0.0f;
  for (size_t i = 0; i <= rows.size(); ++i) {
    const float w = i < rows.size() ? alphas[i] : 0.45f;
    acc += w;
    for (size_t j = 0; j < width; ++j) {
      const float r = i < rows.size() ? rows[i][j] : 0.0f;
      if (acc < 1.0f) s[j] += w * r;
      else s[j] += (w - (acc - 1.0f)) * r;
    }
    if (acc < 1.0f) continue;
    out.embeds.push_back(s);
    out.fireFrames.push_back(static_cast<int64_t>(i));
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
    const size_t frames = random() % 200, width = 1 + random() % 40;
    Rows rows(frames, std::vector<float>(width));
    std::vector<float> alphas(frames);
    for (size_t i = 0; i < frames; ++i) {
      for (auto& v : rows[i]) v = value(random);
      alphas[i] = trial % 5 == 0 && i % 7 == 0 ? 1.6f : weight(random);  // now and then above one
    }
    const auto result = ParaformerCif::integrateAndFireWithFireFrames(rows, alphas);
    const auto expected = referenceCif(rows, alphas);
    ASSERT_EQ(result.fireFrames, expected.fireFrames) << trial;
    for (size_t k = 0; k < expected.embeds.size(); ++k) {
      for (size_t j = 0; j < width; ++j) ASSERT_NEAR(result.embeds[k][j], expected.embeds[k][j], 1e-4) << trial;
    }
  }
}

TEST(ParaformerTimestamps, Helpers) {
  EXPECT_EQ(ParaformerManager::cifWoHiddenFireIndices(std::vector<float>{0.5f, 0.5f, 0.3f, 2.2f, 0.0f}, 0.9999f),
            (std::vector<int64_t>{1, 3, 4}));  // 2.5 − 1 leaves 1.5: the next value fires though it adds nothing
  EXPECT_TRUE(ParaformerManager::energyEnvelope(std::vector<float>(160, 1.0f), 16000, 0.01).empty());
  std::vector<float> audio(400, 0.5f);
  EXPECT_EQ(ParaformerManager::energyEnvelope(audio, 16000, 0.01), (std::vector<float>{0.5f, 0.5f}));  // last 80 dropped
  EXPECT_EQ(ParaformerManager::smooth(std::vector<float>{3, 0, 0, 6}, 3), (std::vector<float>{1.5f, 1, 2, 3}));
  EXPECT_EQ(ParaformerManager::smooth(std::vector<float>{3, 0}, 3), (std::vector<float>{3, 0}));
  EXPECT_EQ(ParaformerManager::percentile(std::vector<float>{}, 0.5), 0.0f);
  EXPECT_EQ(ParaformerManager::percentile(std::vector<float>{4, 1, 3, 2}, 0.5), 2.0f);  // index 1.5 → 1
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
  EXPECT_NEAR(segments[0].startTime, 0.0, 1e-9);
  EXPECT_NEAR(segments[0].endTime, 0.42, 1e-6);  // the gap to the next fire
  EXPECT_NEAR(segments[1].startTime, 0.42, 1e-6);
  EXPECT_NEAR(segments[1].endTime, 0.42 + 0.84, 1e-6);  // the last span: min(twice the gap, 2 − 0.52)

  // The same weights for one piece: three fires are not two, so they are rescaled.
  segments = ParaformerManager::timestampSegments({"\u2581x"}, alphas, quiet);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].text, "x");
}

TEST(ParaformerTimestamps, SubWordsMergeIntoOneSegment) {
  std::vector<float> alphas(30, 0.0f);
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

}  // namespace
}  // namespace sonalith
