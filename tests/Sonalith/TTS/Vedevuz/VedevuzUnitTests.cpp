// Vedevuz pieces that need no model: symbols, noise, fades, buckets, pauses, variants and errors.
#include <gtest/gtest.h>

#include <vector>

#include "Sonalith/TTS/Vedevuz/Assets/VedevuzModelStore.hpp"
#include "Sonalith/TTS/Vedevuz/Pipeline/VedevuzSymbols.hpp"
#include "Sonalith/TTS/Vedevuz/Pipeline/VedevuzSynthesizer.hpp"
#include "Sonalith/TTS/Vedevuz/VedevuzError.hpp"
#include "Sonalith/TTS/Vedevuz/VedevuzManager.hpp"

namespace {

using namespace sonalith;
using Ids = std::vector<int32_t>;

TEST(VedevuzSymbolsTest, MapsExactCodePoints) {
  // The table holds 178 symbols, and sequence maps text code point by code point. A c followed by
  // a combining cedilla gives the single id 45, not the 78 of a precomposed ç. Characters outside
  // the table, as in "9(", are dropped, which leaves an empty result.
  EXPECT_EQ(VedevuzSymbols::symbols().size(), 178u);
  struct Case {
    std::string text;
    Ids ids;
  };
  const std::vector<Case> cases = {
      {"'", {176}}, {"\u1D7B", {177}}, {"\u0329", {175}}, {"\u00E7", {78}}, {"c\u0327", {45}},
      {"_ ", {0, 16}}, {"h\u0259", {50, 83}}, {"9(", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(VedevuzSymbols::sequence(c.text), c.ids) << c.text;
  // intersperse puts a 0 before, between and after the ids, so n ids give 2n + 1 entries, and an
  // empty input still gives the single {0}.
  EXPECT_EQ(VedevuzSymbols::intersperse({45, 83}), (Ids{0, 45, 0, 83, 0}));
  EXPECT_EQ(VedevuzSymbols::intersperse({}), (Ids{0}));
}

// Collects the first count values that a generator seeded with seed produces, so two seeds can be
// compared as whole sequences.
std::vector<float> draws(uint64_t seed, int count) {
  VedevuzNoise noise(seed);
  std::vector<float> out;
  for (int i = 0; i < count; ++i) out.push_back(noise.next());
  return out;
}

TEST(VedevuzNoiseTest, SeedsAndPairs) {
  // Seed 0 gives exactly the sequence of seed 0x9E3779B97F4A7C15, while two other seeds give
  // different sequences.
  EXPECT_EQ(draws(0, 6), draws(0x9E3779B97F4A7C15ULL, 6));
  EXPECT_NE(draws(1, 6), draws(2, 6));
  // Seed 1 by hand: the cosine of the pair first, then its stored sine.
  const auto one = draws(1, 2);
  EXPECT_NEAR(one[0], -0.0282498f, 1e-5f);
  EXPECT_NEAR(one[1], -1.0656177f, 1e-5f);
}

// A three-sample buffer loses both ends and keeps its middle, and a single sample is left as it
// is. In 1000 samples the gain reaches 0.5 at index 60 and 1 at index 120, matching a 120-sample
// ramp that is mirrored at the end.
TEST(VedevuzSynthesizerTest, EdgeFade) {
  std::vector<float> three = {1, 1, 1};
  VedevuzSynthesizer::edgeFade(three);
  EXPECT_EQ(three, (std::vector<float>{0, 1, 0}));
  std::vector<float> one = {0.5f};
  VedevuzSynthesizer::edgeFade(one);
  EXPECT_EQ(one, std::vector<float>{0.5f});
  std::vector<float> long_(1000, 1.0f);
  VedevuzSynthesizer::edgeFade(long_);
  EXPECT_EQ(long_[0], 0.0f);
  EXPECT_FLOAT_EQ(long_[60], 0.5f);
  EXPECT_EQ(long_[120], 1.0f);
  EXPECT_FLOAT_EQ(long_[999 - 60], 0.5f);
}

TEST(VedevuzModelStoreTest, BucketsAndPauses) {
  const std::vector<std::pair<int64_t, std::optional<int64_t>>> buckets = {
      {1, 256}, {256, 256}, {257, 384}, {1025, 2048}, {2048, 2048}, {2049, std::nullopt}};
  // bucketFor rounds a frame count up to the next bucket, so 257 gives 384 and 1025 gives 2048,
  // and a count above 2048 has no bucket.
  for (const auto& [frames, bucket] : buckets) EXPECT_EQ(VedevuzModelStore::bucketFor(frames), bucket) << frames;
  const std::vector<std::pair<std::string, int64_t>> pauses = {
      {"a?", 6720}, {"a!", 5760}, {"a. \t", 5280}, {"a;", 3840}, {"a:", 3120}, {"a,", 2160}, {"ab", 1920},
      {"", 1920},   {"a.\n", 1920}};
  // The pause is taken from the chunk's last mark after trailing spaces and tabs, so "a. \t" gets
  // the period's 5280. A trailing newline, an empty chunk and a chunk with no mark all get the
  // 1920 default.
  for (const auto& [chunk, samples] : pauses) EXPECT_EQ(VedevuzManager::pauseSamples(chunk), samples) << chunk;
}

TEST(VedevuzErrorTest, VariantsAndMessages) {
  EXPECT_EQ(vedevuzVariantFromRawValue("micro"), VedevuzVariant::micro);
  EXPECT_EQ(vedevuzVariantFromRawValue("nano"), VedevuzVariant::nano);
  // Raw values match case-sensitively, so "Micro" gives no variant.
  EXPECT_EQ(vedevuzVariantFromRawValue("Micro"), std::nullopt);
  EXPECT_EQ(vedevuzVariantFromRawValue("pico"), std::nullopt);
  EXPECT_EQ(VedevuzConstants::interChannels(VedevuzVariant::micro), 192);
  EXPECT_EQ(VedevuzConstants::interChannels(VedevuzVariant::nano), 128);
  const std::vector<std::pair<VedevuzError, std::string>> cases = {
      {VedevuzError::downloadFailed("x"), "Vedevuz model download failed: x"},
      {VedevuzError::modelFileNotFound("encoder.mlmodelc"), "Vedevuz model file not found: encoder.mlmodelc"},
      {VedevuzError::corruptedModel("encoder.mlmodelc", "bad"), "Vedevuz model encoder.mlmodelc failed to load: bad"},
      {VedevuzError::phonemizationFailed("p"), "Vedevuz phonemization failed: p"},
      {VedevuzError::inputProcessingFailed("i"), "Vedevuz input processing failed: i"},
      {VedevuzError::durationOverflow(2100, 2048),
       "Predicted duration 2100 frames exceeds the largest bucket (2048); shorten the input chunk."},
      {VedevuzError::predictionFailed("q"), "Vedevuz CoreML prediction failed: q"},
      {VedevuzError::notInitialized(), "Vedevuz backend is not initialized; call initialize() first."},
  };
  for (const auto& [error, message] : cases) EXPECT_EQ(error.what(), message);
}

}  // namespace
