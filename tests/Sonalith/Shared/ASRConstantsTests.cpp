#include <gtest/gtest.h>

#include "Sonalith/Shared/ASRConstants.hpp"

namespace C = sonalith::ASRConstants;

TEST(ASRConstants, EncoderFramesRoundUp) {
  const std::pair<int64_t, int> cases[] = {{0, 0}, {1, 1}, {1280, 1}, {1281, 2}, {240000, 188}};
  for (auto [samples, frames] : cases) EXPECT_EQ(C::calculateEncoderFrames(samples), frames) << samples;
}

TEST(ASRConstants, MinimumSamplesTruncate) {
  EXPECT_EQ(C::minimumRequiredSamples(16000), 4800);
  EXPECT_EQ(C::minimumRequiredSamples(44100), 13230);
  EXPECT_EQ(C::minimumRequiredSamples(22050), 6615);
}

TEST(ASRConstants, PunctuationTokenIds) {
  const std::map<int, std::string> vocab = {
      {1, "\u2581."},         // marker + full stop
      {2, " ."},              // space + full stop
      {3, "."},               // bare
      {4, "\u2581\u2581."},   // two markers: only one is dropped
      {5, ".."},              // two full stops
      {6, "\u2581,"},         // comma does not end a sentence
      {7, "\u3002"},          // ideographic full stop
      {8, "\u2581\uFF1F"},    // marker + full-width question mark
      {9, "\u2581hello"},
  };
  EXPECT_EQ(C::punctuationTokenIds(vocab), (std::unordered_set<int>{1, 2, 3, 7, 8}));
  EXPECT_TRUE(C::punctuationTokenIds({}).empty());
}

TEST(ASRConstants, WordBoundaryIsTheBlockCharacter) {
  EXPECT_EQ(C::sentencePieceWordBoundary, "\xE2\x96\x81");
  EXPECT_EQ(C::samplesPerEncoderFrame, C::melHopSize * C::encoderSubsampling);
}
