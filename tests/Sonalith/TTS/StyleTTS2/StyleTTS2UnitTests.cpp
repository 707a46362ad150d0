// StyleTTS2's constants and errors, the seeded noise and schedule, the glue between its models and
// the reference mel, each on its own.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numeric>

#include "Platform/NeuralRuntime/MultiArray.hpp"
#include "Sonalith/TTS/StyleTTS2/Pipeline/Preprocess/StyleTTS2MelExtractor.hpp"
#include "Sonalith/TTS/StyleTTS2/Pipeline/Sampler/StyleTTS2DiffusionSchedule.hpp"
#include "Sonalith/TTS/StyleTTS2/Pipeline/Sampler/StyleTTS2NoiseSource.hpp"
#include "Sonalith/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2GlueOps.hpp"
#include "Sonalith/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2MultiArray.hpp"
#include "Sonalith/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "Sonalith/TTS/StyleTTS2/StyleTTS2Error.hpp"

namespace {

using namespace sonalith;
namespace Glue = StyleTTS2GlueOps;
namespace C = StyleTTS2Constants;
using platform::MultiArray;
using platform::MultiArrayDataType;

// Builds the extractor from the engine's own constants, so these tests check the settings the
// engine runs with.
StyleTTS2MelExtractor engineExtractor() {
  return {C::melNFFT,    C::melWinLength, C::melHopLength, C::melNMels, C::melFilterSampleRate,
          C::melLogMean, C::melLogStd,    C::melLogEpsilon};
}

// ---- constants and errors ----

TEST(StyleTTS2Constants, ChunkLimitFitsTheLargestBucketWithItsPad) { EXPECT_EQ(C::maxPhonemeChunkChars, 255); }

TEST(StyleTTS2Error, MessagesAreTheFixedTexts) {
  // Each factory's what() must match the fixed text exactly, including the numbers it is given.
  const std::pair<StyleTTS2Error, const char*> cases[] = {
      {StyleTTS2Error::modelFileNotFound("bert_fp16.mlmodelc"), "StyleTTS2 model file not found: bert_fp16.mlmodelc"},
      {StyleTTS2Error::corruptedModel("a.mlmodelc", "bad"), "StyleTTS2 model appears corrupted: a.mlmodelc (bad)"},
      {StyleTTS2Error::downloadFailed("x"), "StyleTTS2 download failed: x"},
      {StyleTTS2Error::unsupportedReferenceAudio("y"), "StyleTTS2 reference audio could not be loaded: y"},
      {StyleTTS2Error::textTooLong(300, 256), "Text produced 300 tokens; StyleTTS2 max bucket holds 256."},
      {StyleTTS2Error::noBucketAvailable(300), "No StyleTTS2 token-axis bucket fits 300 tokens (max bucket = 256)."},
      {StyleTTS2Error::phonemizationFailed("z"), "StyleTTS2 phonemization failed: z"},
      {StyleTTS2Error::inferenceFailed("bert", "boom"), "StyleTTS2 bert inference failed: boom"},
      {StyleTTS2Error::invalidTensorShape("bert.d_en", "[1, C, 57]", "[1, 512, 64]"),
       "StyleTTS2 bert.d_en tensor shape mismatch: expected [1, C, 57], got [1, 512, 64]"},
      {StyleTTS2Error::notInitialized(), "StyleTTS2 manager has not been initialized. Call initialize() first."},
  };
  for (const auto& [error, message] : cases) EXPECT_STREQ(error.what(), message);
  // noBucketAvailable keeps its count, so callers can read it without parsing the message.
  EXPECT_EQ(StyleTTS2Error::noBucketAvailable(300).tokenCount(), 300);
}

// ---- noise and schedule ----

TEST(StyleTTS2NoiseSource, SeedsGiveTheirKnownValues) {
  // The first three Gaussians for each seed must match these values within 5e-7.
  const std::pair<uint64_t, std::array<float, 3>> cases[] = {
      {42, {0.414720f, -0.891886f, 1.729593f}},
      {1, {-0.028250f, -0.227920f, 0.103091f}},
  };
  for (const auto& [seed, expected] : cases) {
    StyleTTS2NoiseSource source(seed);
    for (const float e : expected) EXPECT_NEAR(source.nextGaussian(), e, 5e-7) << "seed " << seed;
  }
  // Every Gaussian costs two SplitMix64 outputs.
  StyleTTS2NoiseSource one(42);
  one.nextGaussian();
  // Each SplitMix64 output adds the increment 0x9E3779B97F4A7C15 to the state (with unsigned
  // wraparound). Two outputs per Gaussian leave the state at seed plus twice that.
  EXPECT_EQ(one.state, 42 + 2 * 0x9E3779B97F4A7C15ULL);
}

TEST(StyleTTS2NoiseSource, SeedZeroAndArraysFollowTheSingleDraws) {
  // Seed 0 is replaced by a fixed nonzero state, so its stream equals seeding with that constant
  // directly.
  EXPECT_EQ(StyleTTS2NoiseSource(0).state, 0xDEADBEEFCAFEBABEULL);
  StyleTTS2NoiseSource zero(0), replacement(0xDEADBEEFCAFEBABEULL);
  EXPECT_EQ(zero.nextGaussianArray(8), replacement.nextGaussianArray(8));

  StyleTTS2NoiseSource a(7), b(7);
  // nextGaussianArray(n) is n single draws in order and leaves the same state as making them one
  // by one; n = 0 gives an empty vector.
  const auto array = a.nextGaussianArray(3);
  ASSERT_EQ(array.size(), 3u);
  for (const float v : array) EXPECT_EQ(v, b.nextGaussian());
  EXPECT_EQ(a.state, b.state);
  EXPECT_TRUE(a.nextGaussianArray(0).empty());
}

TEST(StyleTTS2DiffusionSchedule, KarrasLevelsOfTheEngine) {
  // With the engine constants there are six levels: from sigmaMax 3.0 down to sigmaMin 0.0001,
  // then a final 0.
  const auto sigmas = StyleTTS2DiffusionSchedule::karrasSigmas(static_cast<int>(C::diffusionSteps), C::sigmaMin,
                                                               C::sigmaMax, C::rhoSchedule);
  const double expected[] = {3.0, 0.557915, 0.0703622, 0.00475782, 0.0001, 0.0};
  ASSERT_EQ(sigmas.size(), 6u);
  // The tolerance is relative 1e-5 plus 1e-12, so the trailing zero is still compared with a
  // nonzero bound.
  for (size_t i = 0; i < 6; ++i) EXPECT_NEAR(sigmas[i], expected[i], expected[i] * 1e-5 + 1e-12) << i;
  // With two steps, only the two endpoints appear, then the appended zero.
  const auto two = StyleTTS2DiffusionSchedule::karrasSigmas(2, 0.5, 2.0, 7.0);
  ASSERT_EQ(two.size(), 3u);
  EXPECT_NEAR(two[0], 2.0, 1e-12);
  EXPECT_NEAR(two[1], 0.5, 1e-12);
  EXPECT_EQ(two[2], 0.0);
}

// ---- glue ----

MultiArray logitsFor(const std::vector<float>& sums) {
  // Logit x with K entries whose logistic values add up to `sum`: K·σ(x) = sum.
  constexpr int k = 4;
  // The shape is [1, N, 4]. Each sum needs 0 < sum < 4 for the logit to be finite; for example 1.5
  // gives p = 0.375.
  MultiArray array({1, static_cast<int64_t>(sums.size()), k}, MultiArrayDataType::Float32);
  for (size_t i = 0; i < sums.size(); ++i) {
    const double p = sums[i] / k;
    for (int j = 0; j < k; ++j) array.setValue(static_cast<int64_t>(i) * k + j, std::log(p / (1 - p)));
  }
  return array;
}

TEST(StyleTTS2GlueOps, DurationsRoundHalvesUpAndLastAFrame) {
  // Sums 0.2, 1.5 and 2.49 round to 0, 2 and 2. The 0.2 token is raised to one frame, and 1.5
  // rounds half up.
  EXPECT_EQ(Glue::roundDurations(logitsFor({0.2f, 1.5f, 2.49f})), (std::vector<int64_t>{1, 2, 2}));

  // Read through the strides: a [1, 2, 2] view on every other element of a padded buffer.
  MultiArray padded({1, 2, 4}, MultiArrayDataType::Float32);
  // Even positions get 100 (sigmoid about 1) and odd ones -100 (about 0).
  for (int64_t i = 0; i < 8; ++i) padded.setValue(i, i % 2 ? -100.0 : 100.0);
  // Strides {8, 4, 2} pick elements 0, 2 and 4, 6, all 100, so each token sums to 2. A dense read
  // would mix in the -100s and give 1.
  EXPECT_EQ(Glue::roundDurations(padded.view(0, {1, 2, 2}, {8, 4, 2})), (std::vector<int64_t>{2, 2}));

  // Zero tokens give no durations and no error.
  EXPECT_TRUE(Glue::roundDurations(MultiArray({1, 0, 50}, MultiArrayDataType::Float32)).empty());
  try {
    // A rank-2 tensor is rejected with invalidTensorShape naming duration_logits.
    Glue::roundDurations(MultiArray({1, 57}, MultiArrayDataType::Float32));
    FAIL();
  } catch (const StyleTTS2Error& e) {
    EXPECT_STREQ(e.what(), "StyleTTS2 duration_logits tensor shape mismatch: expected [1, T, C], got [1, 57]");
  }
}

TEST(StyleTTS2GlueOps, AlignmentProductsTransposeAndShift) {
  const int64_t durations[] = {2, 1, 3};
  const auto a = Glue::buildAlignmentMatrix(durations);
  EXPECT_EQ(a.totalFrames, 6);
  // The matrix is 3 tokens by 6 frames, row-major: token 0 covers frames 0–1, token 1 frame 2,
  // token 2 frames 3–5. totalFrames is the sum of the durations.
  EXPECT_EQ(a.matrix, (std::vector<float>{1, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 1, 1}));
  const auto empty = Glue::buildAlignmentMatrix({});
  EXPECT_EQ(empty.totalFrames, 0);
  EXPECT_TRUE(empty.matrix.empty());

  // Two channels over three tokens: each token's column fills its frames.
  const std::vector<float> features{1, 2, 3, 10, 20, 30};
  // A 2×3 feature matrix times the 3×6 alignment repeats each token's value over its frames.
  EXPECT_EQ(Glue::matmulAligned(features, 2, 3, a.matrix, 6),
            (std::vector<float>{1, 1, 2, 3, 3, 3, 10, 10, 20, 30, 30, 30}));
  EXPECT_EQ(Glue::transposeLast2D(features, 2, 3), (std::vector<float>{1, 10, 2, 20, 3, 30}));
  // Each row of 4 shifts right by one and repeats its first value: 1 2 3 4 becomes 1 1 2 3.
  EXPECT_EQ(Glue::hifiganShift(std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}, 2, 4),
            (std::vector<float>{1, 1, 2, 3, 5, 5, 6, 7}));
}

TEST(StyleTTS2GlueOps, BlendWeighsEachHalf) {
  // predicted holds 1..256 and reference holds -300..-45, so every index has a distinct, checkable
  // value.
  std::vector<float> predicted(256), reference(256);
  std::iota(predicted.begin(), predicted.end(), 1.0f);
  std::iota(reference.begin(), reference.end(), -300.0f);
  const auto half = [](const std::vector<float>& v, size_t from) {
    return std::vector<float>(v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(from + 128));
  };
  // The two weights swap between halves. ref128 is w1·predicted plus w2·reference over the first
  // 128 values; s128 is w2·predicted plus w1·reference over the second.
  const auto mixed = Glue::blendStyle(predicted, reference, 1.0f, 0.0f);
  EXPECT_EQ(mixed.ref128, half(predicted, 0));
  EXPECT_EQ(mixed.s128, half(reference, 128));
  const auto other = Glue::blendStyle(predicted, reference, 0.0f, 1.0f);
  EXPECT_EQ(other.ref128, half(reference, 0));
  EXPECT_EQ(other.s128, half(predicted, 128));
  const auto blended = Glue::blendStyle(predicted, reference, 0.3f, 0.7f);
  // Index 5 holds predicted 6 and reference -295; index 133 holds predicted 134 and reference
  // -167.
  EXPECT_FLOAT_EQ(blended.ref128[5], 0.3f * 6.0f + 0.7f * -295.0f);
  EXPECT_FLOAT_EQ(blended.s128[5], 0.7f * 134.0f + 0.3f * -167.0f);
}

TEST(StyleTTS2MultiArray, ArraysInAndOut) {
  MultiArray half({3}, MultiArrayDataType::Float16);
  const uint16_t bits[] = {platform::floatToHalf(0.5f), platform::floatToHalf(-2.0f), platform::floatToHalf(65504.0f)};
  // Raw half-precision bits are copied in. 65504, the largest finite half, must come back exact.
  std::memcpy(half.dataPointer(), bits, sizeof bits);
  EXPECT_EQ(StyleTTS2MultiArray::extractFloats(half), (std::vector<float>{0.5f, -2.0f, 65504.0f}));

  // A strided array reads in logical order (the columns of a transposed view).
  const float values[] = {1, 2, 3, 4, 5, 6};
  const auto dense = StyleTTS2MultiArray::makeFloat32(values, {2, 3});
  EXPECT_EQ(StyleTTS2MultiArray::extractFloats(dense), (std::vector<float>(values, values + 6)));
  // Shape {3, 2} with strides {1, 3} is the transpose of the 2×3 array, read in logical order as 1
  // 4 2 5 3 6.
  EXPECT_EQ(StyleTTS2MultiArray::extractFloats(dense.view(0, {3, 2}, {1, 3})), (std::vector<float>{1, 4, 2, 5, 3, 6}));

  const int32_t ints[] = {7, -1};
  const auto i32 = StyleTTS2MultiArray::makeInt32(ints, {1, 2});
  EXPECT_EQ(i32.dataType(), MultiArrayDataType::Int32);
  EXPECT_EQ(StyleTTS2MultiArray::shape(i32), (std::vector<int64_t>{1, 2}));
  // Int32 values come back converted to float.
  EXPECT_EQ(StyleTTS2MultiArray::extractFloats(i32), (std::vector<float>{7, -1}));
}

// ---- reference mel ----

TEST(StyleTTS2MelExtractor, FrameCountsAndSilence) {
  const auto extractor = engineExtractor();
  // The counts match one frame per 300 samples plus one: 24000 gives 81, 299 gives 1, 300 gives 2,
  // and empty audio still gives 1.
  const std::pair<size_t, int64_t> cases[] = {{24000, 81}, {299, 1}, {300, 2}, {0, 1}};
  for (const auto& [samples, frames] : cases) {
    std::vector<float> audio(samples);
    for (size_t i = 0; i < samples; ++i) audio[i] = 0.1f * std::sin(0.05f * static_cast<float>(i));
    const auto result = extractor.compute(audio);
    EXPECT_EQ(result.frames, frames) << samples;
    EXPECT_EQ(result.mel.size(), static_cast<size_t>(80 * frames)) << samples;
  }
  const auto silence = extractor.compute({});
  // Empty audio yields 80 values that all equal the same constant.
  for (const float v : silence.mel) EXPECT_NEAR(v, -1.878231f, 1e-6f);
}

TEST(StyleTTS2MelExtractor, ReflectPadding) {
  using E = StyleTTS2MelExtractor;
  // Reflection does not repeat the edge sample: padding 2 around 1..5 prepends 3 2 and appends 4
  // 3.
  EXPECT_EQ(E::reflectPad(std::vector<float>{1, 2, 3, 4, 5}, 2), (std::vector<float>{3, 2, 1, 2, 3, 4, 5, 4, 3}));
  // A pad longer than the input still adds 2·pad samples, and padding empty input gives zeros.
  EXPECT_EQ(E::reflectPad(std::vector<float>{1, 2}, 3), (std::vector<float>{2, 2, 2, 1, 2, 1, 1, 1}));
  EXPECT_EQ(E::reflectPad(std::vector<float>{1, 2}, 0), (std::vector<float>{1, 2}));
  EXPECT_EQ(E::reflectPad({}, 2), (std::vector<float>(4, 0.0f)));
}

TEST(StyleTTS2MelExtractor, WindowAndBankEdges) {
  const auto extractor = engineExtractor();
  const auto& w = extractor.window();
  ASSERT_EQ(w.size(), 2048u);
  // The nonzero window is 1200 samples centred in the 2048-point frame: 424 zeros each side, a
  // value of 0 at 424 and exactly 1 at 1024.
  for (int i = 0; i < 424; ++i) {
    ASSERT_EQ(w[static_cast<size_t>(i)], 0.0f) << i;
    ASSERT_EQ(w[static_cast<size_t>(2047 - i)], 0.0f) << i;
  }
  EXPECT_EQ(w[424], 0.0f);
  EXPECT_EQ(w[424 + 600], 1.0f);
  EXPECT_GT(w[425], 0.0f);

  // 1025 bins 7.8125 Hz apart on the 16 kHz scale: the first band rises from bin 0, the last falls
  // to 8000 Hz at bin 1024, and no area normalisation scales the peaks.
  const auto& bank = extractor.melFilterbankFlat();
  // 2048 / 2 + 1 = 1025 frequency bins, one filter row of 1025 per mel band.
  ASSERT_EQ(extractor.nFreqBins(), 1025);
  ASSERT_EQ(bank.size(), 80u * 1025u);
  EXPECT_EQ(bank[0], 0.0f);
  EXPECT_GT(bank[1], 0.0f);
  // Row 79 is the last of the 80 mel bands.
  const float* last = bank.data() + 79 * 1025;
  EXPECT_GT(last[1023], 0.0f);
  EXPECT_NEAR(last[1024], 0.0f, 1e-3f);
  float peak = 0.0f;
  // Band 40's peak is above 0.5 but at most 1, which rules out area normalisation shrinking the
  // filters.
  for (int k = 0; k < 1025; ++k) peak = std::max(peak, bank[static_cast<size_t>(40 * 1025 + k)]);
  EXPECT_GT(peak, 0.5f);
  EXPECT_LE(peak, 1.0f);
}

}  // namespace
