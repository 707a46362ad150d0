/*
 * Tests ChunkProcessor's planning over in-memory sample sources. It covers chunk sizes for each
 * model setup, regular and silence-aligned chunk starts, where speech ends, the warm-up prefix
 * decision, and how read errors surface. Every expected number is a whole multiple of 1280
 * samples, the frame size these tests work in.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Sonalith/ASR/Parakeet/ChunkProcessor.hpp"

namespace {

using namespace sonalith;
using D = ChunkProcessor::ChunkStartDecision;

// 2.0 and 1280 are passed positionally ahead of the warm-up frame count, so every test sees the
// same frame size.
ChunkProcessor processorOver(std::vector<float> samples, int64_t warmupFrames = 0) {
  return ChunkProcessor(std::make_shared<ArrayAudioSampleSource>(std::move(samples)), 2.0, 1280, warmupFrames);
}

std::vector<float> tone(int64_t n, float amplitude = 0.1f) {
  std::vector<float> out(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) out[static_cast<size_t>(i)] = amplitude * std::sin(0.3f * static_cast<float>(i));
  return out;
}

TEST(ChunkLayout, StandardLayouts) {
  struct Case {
    bool mel;
    std::optional<AsrModelVersion> version;
    int64_t warmupFrames;
    ChunkProcessor::ChunkLayout expected;
  };
  // mel shortens the chunk by one frame, 239360 - 1280 = 238080, and reports 1280 in the third
  // field. Seven warm-up frames give 7 x 1280 = 8960 only for v3 without mel; v2 or mel give zero.
  const std::vector<Case> cases = {
      {true, AsrModelVersion::v3, 0, {238080, 206080, 1280, 0}},
      {false, AsrModelVersion::v3, 0, {239360, 207360, 0, 0}},
      {false, AsrModelVersion::v3, 7, {239360, 207360, 0, 8960}},
      {false, AsrModelVersion::v2, 7, {239360, 207360, 0, 0}},
      {true, std::nullopt, 7, {238080, 206080, 1280, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(processorOver({}, c.warmupFrames).chunkLayout(c.mel, c.version), c.expected)
        << c.mel << " " << c.warmupFrames;
  }
}

TEST(ChunkLayout, PlainScheduleOfJustOverOneWindow) {
  // 240001 samples exceed one stride of 206080, so a second start at that stride is needed.
  EXPECT_EQ(processorOver(std::vector<float>(240001)).regularChunkStarts(206080),
            (std::vector<D>{{0, false}, {206080, false}}));
}

TEST(ChunkLayout, SpeechEnd) {
  EXPECT_EQ(processorOver(std::vector<float>(50000)).speechEndSamples(), 50000);  // silent throughout
  EXPECT_EQ(processorOver(tone(50000)).speechEndSamples(), 50000);
  std::vector<float> speechThenSilence = tone(100000);
  speechThenSilence.resize(100000 + 48000, 0.0f);
  // The end must land within one frame of the last tone sample and lie a whole number of frames
  // back from the 148000-sample total.
  const int64_t end = processorOver(speechThenSilence).speechEndSamples();
  EXPECT_GE(end, 100000);
  EXPECT_LT(end, 100000 + 1280);
  EXPECT_EQ((148000 - end) % 1280, 0);
}

TEST(ChunkLayout, SilenceAlignedStartsFindDigitalSilenceOrFallBack) {
  const int64_t C = 239360, S = 207360;
  // Audio no longer than one stride gets a single start at 0.
  EXPECT_EQ(processorOver(tone(S)).silenceAlignedChunkStarts(C, S, false), (std::vector<D>{{0, false}}));

  // Silence of 10 frames starting at frame 170 (near the target frame 162).
  std::vector<float> audio = tone(400000);
  std::fill(audio.begin() + 170 * 1280, audio.begin() + 180 * 1280, 0.0f);
  auto starts = processorOver(audio).silenceAlignedChunkStarts(C, S, false);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0], (D{0, false}));
  EXPECT_EQ(starts[1], (D{171 * 1280, false}));  // first boundary whose 2560 samples are all zero

  // Constant loudness: neither search succeeds, the fallback is the target frame.
  std::vector<float> constant(400000, 0.1f);
  // The fallback start is the stride itself, 207360 = 162 frames.
  EXPECT_EQ(processorOver(constant).silenceAlignedChunkStarts(C, S, false)[1], (D{S, false}));
}

TEST(ChunkLayout, WarmupDecisionNeedsTwoHundredMillisecondsOfQuiet) {
  std::vector<float> audio = tone(20000);
  // Zeroing samples 10000 to 13199 gives 3200 quiet samples right after the queried position,
  // which is enough to decline the prefix.
  std::fill(audio.begin() + 10000, audio.begin() + 13200, 0.0f);
  EXPECT_FALSE(processorOver(audio).shouldUseWarmupPrefix(10000));
  std::vector<float> shortQuiet = tone(10000);
  // One sample short of that quiet, at the end of the audio, keeps the prefix.
  shortQuiet.resize(13199, 0.0f);
  EXPECT_TRUE(processorOver(shortQuiet).shouldUseWarmupPrefix(10000));
  EXPECT_TRUE(processorOver(tone(20000)).shouldUseWarmupPrefix(0));
}

TEST(ChunkLayout, SourceErrorsPassThrough) {
  // The source reports half a million samples but throws on every copy, so any read reaches the
  // error.
  struct Failing : AudioSampleSource {
    int64_t sampleCount() const override { return 500000; }
    void copySamples(float*, int64_t, int64_t) const override { throw std::runtime_error("disk gone"); }
  };
  ChunkProcessor p(std::make_shared<Failing>());
  // Both planners let the source's own exception type through unchanged.
  EXPECT_THROW(p.speechEndSamples(), std::runtime_error);
  EXPECT_THROW(p.silenceAlignedChunkStarts(239360, 207360, false), std::runtime_error);
}

}  // namespace
