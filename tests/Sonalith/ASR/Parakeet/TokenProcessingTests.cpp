/*
 * Checks token-to-text joining, the confidence formula, token timing construction, and duplicate
 * removal across the seam of two token sequences. Timing construction includes the emission delay
 * read from the environment. Each timing test installs a scoped environment override so the delay
 * variable comes only from the test.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Sonalith/ASR/Parakeet/TokenProcessing.hpp"
#include "Base/Environment.hpp"

namespace sonalith {
namespace {

const AppLogger kLogger("ASR");

TEST(TokenTextTest, JoinsPiecesAndSkipsUnknown) {
  // The word marker becomes a space and the leading one is trimmed; an unknown id such as 99 and
  // the empty piece 4 add nothing.
  Vocabulary vocab = {{1, "\u2581Hello"}, {2, ","}, {3, "\u2581world"}, {4, ""}};
  EXPECT_EQ(convertTokensToText({}, vocab), "");
  EXPECT_EQ(convertTokensToText({1, 2, 3}, vocab), "Hello, world");
  EXPECT_EQ(convertTokensToText({1, 99, 4, 2, 3}, vocab), "Hello, world");
}

TEST(ConfidenceTest, Table) {
  struct Case {
    int64_t count;
    bool empty;
    std::vector<float> confidences;
    float expected;
  };
  // From the cases: an empty result gives 0.1, and a count that differs from the number of
  // confidences, or no confidences, gives 0.5. Otherwise the mean is used, floored at 0.1 and
  // capped at 1; 3.0 gives 1, and so does NaN.
  const std::vector<Case> cases = {
      {2, true, {0.9f, 0.9f}, 0.1f},  {3, false, {0.9f, 0.9f}, 0.5f},  {2, false, {}, 0.5f},
      {2, false, {0.05f, 0.05f}, 0.1f}, {2, false, {1.0f, 1.0f}, 1.0f}, {2, false, {0.5f, 1.0f}, 0.75f},
      {1, false, {NAN}, 1.0f},        {1, false, {3.0f}, 1.0f},
  };
  for (const auto& c : cases) {
    EXPECT_FLOAT_EQ(calculateConfidence(c.count, c.empty, c.confidences, kLogger), c.expected) << c.count;
  }
}

TEST(TokenTimingsTest, TimesFromFramesAndDurations) {
  Environment::ScopedOverride env({});
  Vocabulary vocab = {{5, "\u2581a"}, {6, "b"}};
  // With the default delay of one frame and 0.08 s per frame, frame 10 starts at (10 - 1) * 0.08 =
  // 0.72. It ends where the next token starts, at (12 - 1) * 0.08 = 0.88, and the last token ends
  // 0.08 after its start.
  auto timings = createTokenTimings({5, 6}, {10, 12}, {0.9f, 0.8f}, {}, vocab);
  ASSERT_EQ(timings.size(), 2u);
  EXPECT_NEAR(timings[0].startTime, 0.72, 1e-9);
  EXPECT_NEAR(timings[0].endTime, 0.88, 1e-9);
  EXPECT_NEAR(timings[1].startTime, 0.88, 1e-9);
  EXPECT_NEAR(timings[1].endTime, 0.96, 1e-9);
  EXPECT_EQ(timings[0].token, " a");
  EXPECT_FLOAT_EQ(timings[1].confidence, 0.8f);

  auto withDurations = createTokenTimings({5, 6}, {10, 12}, {0.9f, 0.8f}, {2, 0}, vocab);
  EXPECT_NEAR(withDurations[0].endTime, 0.88, 1e-9);
  EXPECT_NEAR(withDurations[1].endTime, 0.96, 1e-9);

  // Frame 0 would start at -0.08 and is held at 0; an id missing from the vocabulary is named
  // token_ plus its id.
  auto zero = createTokenTimings({99}, {0}, {1}, {}, vocab);
  EXPECT_DOUBLE_EQ(zero[0].startTime, 0.0);
  EXPECT_EQ(zero[0].token, "token_99");

  // Frame and token lists of different lengths give no timings at all.
  EXPECT_TRUE(createTokenTimings({5, 6}, {10}, {1, 1}, {}, vocab).empty());
  EXPECT_TRUE(createTokenTimings({}, {}, {}, {}, vocab).empty());
  // A short duration list shortens the result.
  EXPECT_EQ(createTokenTimings({5, 6}, {10, 12}, {1, 1}, {3}, vocab).size(), 1u);
}

TEST(TokenTimingsTest, EqualTimestampsKeepDecodeOrderAndSortByFrame) {
  Environment::ScopedOverride env({});
  Vocabulary vocab = {{1, "x"}, {2, "y"}, {3, "z"}};
  // Tokens are ordered by frame, with ties kept in decode order. Token 1 shares its frame with
  // token 2, so its end is its start plus 0.08, while token 2 ends at token 3's start, (20 - 1) *
  // 0.08 = 1.52.
  auto timings = createTokenTimings({3, 1, 2}, {20, 10, 10}, {1, 1, 1}, {}, vocab);
  ASSERT_EQ(timings.size(), 3u);
  EXPECT_EQ(timings[0].tokenId, 1);
  EXPECT_EQ(timings[1].tokenId, 2);
  EXPECT_EQ(timings[2].tokenId, 3);
  EXPECT_NEAR(timings[0].endTime, timings[0].startTime + 0.08, 1e-9);
  EXPECT_NEAR(timings[1].endTime, 1.52, 1e-9);
}

TEST(TokenTimingsTest, EmissionDelayFromEnvironment) {
  struct Case {
    std::optional<std::string> value;
    double start;
  };
  // The value is a signed count of frames subtracted from the frame: 0 gives 10 * 0.08, -2 gives
  // 12 * 0.08 and +2 gives 8 * 0.08. Empty or malformed text keeps the default start of 0.72.
  const std::vector<Case> cases = {{std::nullopt, 0.72}, {"0", 0.80}, {"", 0.72}, {"abc", 0.72},
                                   {"-2", 0.96},         {"+2", 0.64}, {"2x", 0.72}, {"+-2", 0.72}};
  for (const auto& c : cases) {
    std::map<std::string, std::string, std::less<>> values;
    if (c.value) values["TDT_EMISSION_DELAY_FRAMES"] = *c.value;
    Environment::ScopedOverride env(values);
    auto timings = createTokenTimings({1}, {10}, {1}, {}, {{1, "a"}});
    EXPECT_NEAR(timings[0].startTime, c.start, 1e-9) << c.value.value_or("<unset>");
  }
}

TEST(DuplicateRemovalTest, Table) {
  using Ids = std::vector<int>;
  struct Case {
    const char* name;
    Ids previous, current;
    int64_t maxOverlap;
    std::optional<Ids> previousTimes, currentTimes;
    int64_t tolerance;
    Ids deduped;
    int64_t removed;
  };
  // Id 7883 is in the default punctuation set: one leading the current sequence is dropped before
  // matching. With timestamps, matched tokens must lie within the tolerance, so 101 against 104
  // differs by 3 and keeps everything, while 101 against 102 differs by 1 and removes two.
  const std::vector<Case> cases = {
      {"exact overlap", {5, 6, 7}, {6, 7, 8}, 4, std::nullopt, std::nullopt, 0, {8}, 2},
      {"punctuation seam", {1, 7883}, {7883, 9, 10}, 4, std::nullopt, std::nullopt, 0, {9, 10}, 1},
      {"punctuation then bounded match", {4, 5, 7883}, {7883, 4, 5, 6}, 4, std::nullopt, std::nullopt, 0, {6}, 3},
      {"timestamps beyond tolerance", {5, 6}, {5, 6, 9}, 4, Ids{100, 101}, Ids{100, 104, 105}, 2, {5, 6, 9}, 0},
      {"timestamps within tolerance", {5, 6}, {5, 6, 9}, 4, Ids{100, 101}, Ids{100, 102, 105}, 2, {9}, 2},
      {"bounded match", {1, 2, 3, 4}, {9, 3, 4, 5}, 4, std::nullopt, std::nullopt, 0, {5}, 3},
      {"too short", {1}, {1, 2}, 4, std::nullopt, std::nullopt, 0, {1, 2}, 0},
      {"nothing in common", {1, 2}, {3, 4}, 4, std::nullopt, std::nullopt, 0, {3, 4}, 0},
  };
  for (const auto& c : cases) {
    auto r = removeDuplicateTokenSequence(c.previous, c.current, c.maxOverlap, c.previousTimes, c.currentTimes,
                                          c.tolerance, std::nullopt, 20, kLogger);
    EXPECT_EQ(r.deduped, c.deduped) << c.name;
    EXPECT_EQ(r.removedCount, c.removed) << c.name;
  }
  // A custom punctuation set replaces the default one.
  auto r = removeDuplicateTokenSequence({1, 7883}, {7883, 2}, 4, std::nullopt, std::nullopt, 0,
                                        std::unordered_set<int>{42}, 20, kLogger);
  EXPECT_EQ(r.removedCount, 0);
}

}  // namespace
}  // namespace sonalith
