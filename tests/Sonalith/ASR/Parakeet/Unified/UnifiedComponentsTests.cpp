// The unified recognizers' plain parts: geometry, window plans, normalisation, batch layout and
// timings.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "Sonalith/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Unified/UnifiedAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Unified/UnifiedConfig.hpp"
#include "Sonalith/ASR/Parakeet/Unified/UnifiedMelExtractor.hpp"
#include "Sonalith/ASR/Parakeet/Unified/UnifiedStreamingWindower.hpp"

namespace sonalith {
namespace {

using Plan = UnifiedStreamingWindower::Plan;

TEST(UnifiedConfig, DerivedGeometryOfTheConfigurationsInUse) {
  struct Case {
    int64_t left, chunk, right;
    const char* suffix;
    int64_t window, firstWindow, chunkSamples, latency;
  };
  // Each context unit here is 1280 samples. For 70_7_7 the window is (70 + 7 + 7) * 1280 = 107520,
  // the first window needs chunk plus right, (7 + 7) * 1280 = 17920, and latency is (7 + 7) * 80 =
  // 1120 ms.
  const Case cases[] = {{70, 13, 13, "70_13_13", 122880, 33280, 16640, 2080},
                        {70, 7, 7, "70_7_7", 107520, 17920, 8960, 1120},
                        {70, 2, 2, "70_2_2", 94720, 5120, 2560, 320},
                        {70, 7, 1, "70_7_1", 99840, 10240, 8960, 640}};
  for (const auto& c : cases) {
    const auto config = UnifiedConfig::standard(c.left, c.chunk, c.right);
    EXPECT_EQ(config.contextSuffix(), c.suffix);
    EXPECT_EQ(config.windowSamples(), c.window) << c.suffix;
    EXPECT_EQ(config.chunkSamples() + config.rightSamples(), c.firstWindow) << c.suffix;
    EXPECT_EQ(config.chunkSamples(), c.chunkSamples) << c.suffix;
    EXPECT_EQ(config.latencyMs(), c.latency) << c.suffix;
    UnifiedStreamingWindower w(config);
    // The first window is planned only once chunk plus right samples are available. It starts at
    // 0, has 0 in its third field, and carries the full right context.
    EXPECT_FALSE(w.nextWindow(c.firstWindow - 1, false));
    EXPECT_EQ(w.nextWindow(c.firstWindow, false), (Plan{0, c.firstWindow, 0, c.right})) << c.suffix;
  }
}

TEST(UnifiedConfig, PrecisionRawValuesAreExact) {
  // Raw values match only the exact lower-case strings; anything else, including upper case or
  // empty text, gives no precision.
  EXPECT_EQ(unifiedEncoderPrecisionFromRawValue("int8"), UnifiedEncoderPrecision::int8);
  EXPECT_EQ(unifiedEncoderPrecisionFromRawValue("fp16"), UnifiedEncoderPrecision::fp16);
  EXPECT_EQ(unifiedEncoderPrecisionFromRawValue("FP16"), std::nullopt);
  EXPECT_EQ(unifiedEncoderPrecisionFromRawValue(""), std::nullopt);
  EXPECT_EQ(rawValue(UnifiedEncoderPrecision::fp16), "fp16");
  // Every word marker becomes a space, the leading one included.
  EXPECT_EQ(unifiedTokenText("\u2581a\u2581b"), " a b");
}

// Each step: consumedSamples before, total samples, final flag, the plan expected (or none).
TEST(UnifiedStreamingWindower, PlansOfThe70_7_7Configuration) {
  struct Step {
    int64_t total;
    bool isFinal;
    std::optional<Plan> plan;
  };
  struct Case {
    const char* name;
    int64_t consumed;
    std::vector<Step> steps;
  };
  // Windows grow by one chunk, 8960 samples, from 17920 up to the full 107520, then slide: at
  // 116480 the start is 116480 - 107520 = 8960, which is 7 units, the third plan field. A final
  // call first emits any full steps still pending, then plans up to all audio with right context
  // 0, and every later call gives none. The last case rounds the start 120001 - 107520 = 12481 up
  // to 12800, 10 units.
  const Case cases[] = {
      {"first window", 0, {{17919, false, {}}, {17920, false, Plan{0, 17920, 0, 7}}, {26879, false, {}},
                           {26880, false, Plan{0, 26880, 0, 7}}}},
      {"sliding", 107520, {{116480, false, Plan{8960, 116480, 7, 7}}}},
      {"short final", 26880, {{30000, true, Plan{0, 30000, 0, 0}}, {90000, true, {}}, {90000, false, {}}}},
      {"flush without new audio", 26880, {{26880, true, Plan{0, 26880, 0, 0}}, {26880, true, {}}}},
      {"empty stream", 0, {{0, true, {}}, {17920, false, Plan{0, 17920, 0, 7}}}},
      {"final with steps pending", 17920,
       {{40000, true, Plan{0, 26880, 0, 7}}, {40000, true, Plan{0, 35840, 0, 7}}, {40000, true, Plan{0, 40000, 0, 0}},
        {40000, true, {}}}},
      {"final start rounded up to a frame", 111360, {{120001, true, Plan{12800, 120001, 10, 0}}}},
  };
  for (const auto& c : cases) {
    UnifiedStreamingWindower w(UnifiedConfig::standard(70, 7, 7));
    // consumedSamples is set directly to start each case mid-stream; nextWindow advances it as it
    // plans, which is why 26879 gives nothing after the 17920 plan.
    w.consumedSamples = c.consumed;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(w.nextWindow(c.steps[i].total, c.steps[i].isFinal), c.steps[i].plan) << c.name << " step " << i;
    }
  }
  UnifiedStreamingWindower fresh(UnifiedConfig::standard(70, 7, 7));
  // An empty final stream plans nothing and does not mark the flush as emitted, which is why the
  // empty stream case can still plan a window afterwards.
  EXPECT_FALSE(fresh.nextWindow(0, true));
  EXPECT_FALSE(fresh.finalFlushEmitted);
}

TEST(UnifiedMelExtractor, NormalisationOverTheValidFrames) {
  constexpr int64_t bands = 2;
  struct Case {
    const char* name;
    std::vector<float> frameMajor;
    int64_t valid;
    std::vector<float> expected;
  };
  // Band 0 of the last case takes frames 1 and 3: mean 2, deviations ±1, squares summing to 2
  // divided by n - 1 = 1, so the std is √2 and each value is ±1 / (√2 + 1e-5).
  const float s = 1.0f / (std::sqrt(2.0f) + 1e-5f);  // frames 1 and 3 of band 0: mean 2, std √2
  // Data is frame-major with two bands. Band 1 of the constant-band case holds 1, 3 and 8: mean 4,
  // squared deviations 9 + 1 + 16 = 26, divided by 2 gives 13, so values are (x - 4) / (√13 +
  // 1e-5). Frames past the valid count are set to 0.
  const Case cases[] = {
      {"no valid frame", {1, 2, 3, 4}, 0, {0, 0, 0, 0}},
      {"one frame: divisor 1, value 0", {5, 7, 9, 9}, 1, {0, 0, 0, 0}},
      {"constant band is exactly 0", {-16.635532f, 1, -16.635532f, 3, -16.635532f, 8}, 3,
       {0, -1.0f / (std::sqrt(13.0f) + 1e-5f) * (4.0f - 1.0f), 0, -1.0f / (std::sqrt(13.0f) + 1e-5f), 0,
        4.0f / (std::sqrt(13.0f) + 1e-5f)}},
      {"later frames zeroed", {1, 0, 3, 0, 9, 9}, 2, {-s, 0, s, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    auto x = c.frameMajor;
    UnifiedMelExtractor::normalise(x, bands, c.valid);
    ASSERT_EQ(x.size(), c.expected.size());
    for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(x[i], c.expected[i], 1e-4) << c.name << " at " << i;
  }
}

TEST(UnifiedMelExtractor, ValidFramesCountWholeHops) {
  const auto config = UnifiedConfig::standard(70, 7, 7);
  UnifiedMelExtractor extractor(config, config.windowSamples());
  // A 107520-sample window gives 107520 / 160 + 1 = 673 frames, and 17919 valid samples count only
  // the whole hops of 160 they hold, 111.
  EXPECT_EQ(extractor.totalFrames(), 673);
  std::vector<float> window(std::size_t(config.windowSamples()), 0.0f);
  for (std::size_t i = 0; i < 17919; ++i) window[i] = 0.1f * float(std::sin(0.05 * double(i)));
  const auto f = extractor.features(window, 17919);
  EXPECT_EQ(f.length.data<int32_t>()[0], 111);
  EXPECT_EQ(f.mel.shape(), (std::vector<int64_t>{1, 128, 673}));
  // No valid samples give length 0 and an all-zero mel array.
  EXPECT_EQ(extractor.features(window, 0).length.data<int32_t>()[0], 0);
  const auto none = extractor.features(window, 0);
  for (int64_t i = 0; i < none.mel.count(); ++i) ASSERT_EQ(none.mel.data<float>()[i], 0.0f);
}

// Windows over one stream as the streaming manager cuts them (growing from the start, then
// sliding, a shift off the hop, a short last one): the frames taken from the previous window give
// exactly the features computed afresh.
TEST(UnifiedMelExtractor, ReusedFramesGiveTheSameFeatures) {
  const auto config = UnifiedConfig::standard(70, 7, 7);
  UnifiedMelExtractor extractor(config, config.windowSamples());
  const int64_t size = config.windowSamples();
  std::vector<float> stream(std::size_t(3 * size));
  for (std::size_t i = 0; i < stream.size(); ++i)
    stream[i] = 0.1f * float(std::sin(0.05 * double(i)) + 0.3 * std::sin(0.0071 * double(i * i % 100003)));
  struct Window {
    int64_t start, valid;
  };
  // Starts and lengths follow the streaming cuts: growth from 0, full windows sliding by 17920, a
  // start 5 samples off the hop, slides of whole hops of 160, and short last windows.
  const Window windows[] = {{0, 17920},        {0, 35840},   {0, size},          {17920, size},
                            {35840, size},     {35845, size}, {53765, size},      {53765 + 160 * 7, size - 4000},
                            {53765 + 160 * 9, 3000}};
  UnifiedMelExtractor::Reuse reuse;
  for (const auto& w : windows) {
    std::vector<float> window(std::size_t(size), 0.0f);
    std::copy_n(stream.begin() + w.start, w.valid, window.begin());
    const auto fresh = extractor.features(window, w.valid);
    // The same Reuse object is passed for every window in stream order with its absolute start,
    // and its output must match the fresh features bit for bit.
    const auto reused = extractor.features(window, w.valid, w.start, reuse);
    ASSERT_EQ(reused.length.data<int32_t>()[0], fresh.length.data<int32_t>()[0]) << w.start << "+" << w.valid;
    ASSERT_EQ(reused.mel.count(), fresh.mel.count());
    EXPECT_EQ(std::memcmp(reused.mel.data<float>(), fresh.mel.data<float>(), sizeof(float) * std::size_t(fresh.mel.count())), 0)
        << w.start << "+" << w.valid;
  }
}

TEST(UnifiedBatchLayout, WindowStartsAndOverlap) {
  const UnifiedBatchLayout layout{UnifiedConfig::standard(70, 13, 13)};
  EXPECT_EQ(layout.windowSamples(), 239360);
  EXPECT_EQ(layout.overlapSamples(), 32000);
  // Chunks start every 239360 - 32000 = 207360 samples, and one is added only when audio runs past
  // the previous chunk's window. 446720 = 207360 + 239360 still fits two chunks, one more sample
  // needs a third, and no audio gives no chunk.
  const std::pair<int64_t, std::vector<int64_t>> cases[] = {
      {0, {}},
      {1, {0}},
      {239360, {0}},
      {239361, {0, 207360}},
      {446720, {0, 207360}},
      {446721, {0, 207360, 414720}},
      {447000, {0, 207360, 414720}}};
  for (const auto& [total, starts] : cases) EXPECT_EQ(layout.chunkStarts(total), starts) << total;
  auto slow = UnifiedConfig::standard(70, 13, 13);
  slow.sampleRate = 8000;
  // The overlap depends on the sample rate: at 8000 it is 15360 samples.
  EXPECT_EQ((UnifiedBatchLayout{slow}.overlapSamples()), 15360);
}

TEST(UnifiedOfflineTimings, TokensAtFramesCutAndClipped) {
  const std::map<int64_t, std::string> vocabulary{{1, "\u2581a"}, {2, "b"}};
  struct Case {
    const char* name;
    ChunkTokens tokens;
    std::optional<double> clip;
    std::vector<TokenTiming> expected;
  };
  // Starts are frame * 0.08 with no emission delay, and each end is the earlier of start + 0.08
  // and the next token's start, then cut to the clip but not below the start. Frame 12 starts at
  // 0.96 and ends at min(1.04, 1.0) = 1.0, or at 0.96 with a 0.9 clip.
  const Case cases[] = {
      {"apart", {{1, 10, 0.5f, 0}, {2, 12, 0.25f, 0}}, std::nullopt,
       {{" a", 1, 0.80, 0.88, 0.5f}, {"b", 2, 0.96, 1.04, 0.25f}}},
      {"same frame", {{1, 10, 1, 0}, {2, 10, 1, 0}}, std::nullopt, {{" a", 1, 0.80, 0.80, 1}, {"b", 2, 0.80, 0.88, 1}}},
      {"clipped to the clip", {{1, 12, 1, 0}}, 1.0, {{" a", 1, 0.96, 1.0, 1}}},
      {"clipped not below its start", {{1, 12, 1, 0}}, 0.9, {{" a", 1, 0.96, 0.96, 1}}},
      {"unknown id skipped", {{7, 3, 1, 0}, {2, 4, 1, 0}}, std::nullopt, {{"b", 2, 0.32, 0.40, 1}}},
  };
  for (const auto& c : cases) {
    const auto timings = UnifiedAsrManager::tokenTimings(c.tokens, 0.08, vocabulary, c.clip);
    ASSERT_EQ(timings.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < timings.size(); ++i) {
      EXPECT_EQ(timings[i].token, c.expected[i].token) << c.name;
      EXPECT_EQ(timings[i].tokenId, c.expected[i].tokenId) << c.name;
      EXPECT_NEAR(timings[i].startTime, c.expected[i].startTime, 1e-9) << c.name;
      EXPECT_NEAR(timings[i].endTime, c.expected[i].endTime, 1e-9) << c.name;
      EXPECT_EQ(timings[i].confidence, c.expected[i].confidence) << c.name;
    }
  }
}

TEST(UnifiedStreamingRescoring, SegmentCutsAndLocalTimings) {
  auto t = [](const char* token, double start) { return TokenTiming{token, 0, start, start + 0.08, 1}; };
  const std::vector<TokenTiming> words{t(" one", 0), t("s", 0.08), t(" two", 0.16), t("o", 0.24)};
  // With final true the cut falls after all tokens. Otherwise it falls before the last token that
  // starts a word with a space, since that word may still grow. There is no cut when that would
  // leave nothing or when no token starts a word.
  EXPECT_EQ(StreamingUnifiedAsrManager::vocabSegmentCut({}, true), std::nullopt);
  EXPECT_EQ(StreamingUnifiedAsrManager::vocabSegmentCut(words, true), 4u);
  EXPECT_EQ(StreamingUnifiedAsrManager::vocabSegmentCut(words, false), 2u);  // before the growing word
  EXPECT_EQ(StreamingUnifiedAsrManager::vocabSegmentCut({t(" one", 0), t("s", 0.08)}, false), std::nullopt);
  EXPECT_EQ(StreamingUnifiedAsrManager::vocabSegmentCut({t("on", 0), t("e", 0.08)}, false), std::nullopt);
  // Tokens starting before 0.1 are dropped and the rest moved back by 0.1, so " two" at 0.16
  // becomes 0.06 to 0.14.
  const auto local = StreamingUnifiedAsrManager::segmentLocalTimings(words, 0.1);
  ASSERT_EQ(local.size(), 2u);
  EXPECT_NEAR(local[0].startTime, 0.06, 1e-9);
  EXPECT_NEAR(local[0].endTime, 0.14, 1e-9);
  EXPECT_EQ(local[0].token, " two");
}

}  // namespace
}  // namespace sonalith
