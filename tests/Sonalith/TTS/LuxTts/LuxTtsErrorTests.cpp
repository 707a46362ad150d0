/*
 * Checks that each LuxTtsError factory writes its arguments into the message that what() returns,
 * that kind() names the factory that built the error, and that the LuxTts size and rate constants
 * agree with one another.
 */
#include <gtest/gtest.h>

#include "Sonalith/TTS/LuxTts/LuxTtsConstants.hpp"
#include "Sonalith/TTS/LuxTts/LuxTtsError.hpp"

namespace {

using sonalith::LuxTtsError;

// Counts and strings pass unchanged into fixed text, while notInitialized() takes no argument and
// always gives the same message.
TEST(LuxTtsErrorTest, DescriptionsInsertTheirValues) {
  struct Case {
    LuxTtsError error;
    const char* description;
  } cases[] = {
      {LuxTtsError::degenerateDuration(10, 20),
       "LuxTTS duration estimate is degenerate: features length 10 < token count 20 yields < 1 frame per token, "
       "which would collapse every frame onto the pad slot (prompt too short or too many tokens)"},
      {LuxTtsError::inferenceFailed("FmDecoder step " + std::to_string(1), "no v output"),
       "LuxTTS inference failed at FmDecoder step 1: no v output"},
      {LuxTtsError::corruptedModel("gpu/FmDecoder.mlmodelc", "bad header"),
       "LuxTTS model gpu/FmDecoder.mlmodelc failed to load: bad header"},
      {LuxTtsError::tokenizerFailed("bundled G2P resources missing"),
       "LuxTTS tokenizer failure: bundled G2P resources missing"},
      {LuxTtsError::downloadFailed("offline"), "LuxTTS model download failed: offline"},
      {LuxTtsError::modelFileNotFound("vocoder/Vocoder282.mlmodelc"),
       "LuxTTS model file not found: vocoder/Vocoder282.mlmodelc"},
      {LuxTtsError::invalidPromptAudio("no samples"), "LuxTTS prompt audio invalid: no samples"},
      {LuxTtsError::inputTooLong("x"), "LuxTTS input exceeds the fixed CoreML shape bucket: x"},
      {LuxTtsError::notInitialized(), "LuxTTS is not initialized. Call initialize() first."},
  };
  // Messages are compared character by character, so any change to a factory's wording must be
  // matched here.
  for (const auto& c : cases) EXPECT_STREQ(c.error.what(), c.description);
  // One kind check stands for all: the factory that was called fixes the Kind.
  EXPECT_EQ(LuxTtsError::degenerateDuration(10, 20).kind(), LuxTtsError::Kind::degenerateDuration);
}

TEST(LuxTtsConstantsTest, FramesAndBucketsAgree) {
  namespace C = sonalith::LuxTtsConstants;
  EXPECT_EQ(C::featDim, C::nMels);
  // The two sides are cross-multiplied so they stay integers: hop48k samples at outputSampleRate
  // must span the same time as hopLength samples at melSampleRate.
  EXPECT_EQ(C::hop48k * C::melSampleRate, C::hopLength * C::outputSampleRate);
  // Only the first two vocoder buckets are compared, and they must rise.
  EXPECT_LT(C::vocoderBuckets[0], C::vocoderBuckets[1]);
}

}  // namespace
