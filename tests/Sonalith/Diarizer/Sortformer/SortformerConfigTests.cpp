/*
 * Checks SortformerConfig's clamping, presets, derived frame counts and compatibility rule. It
 * also checks SortformerError messages, StreamingUpdateResult frame counts, how
 * SortformerFeatureLoader cuts mel frames into chunks with their left and right context, and the
 * start and cleanup of SortformerStreamingState. The feature-loader test traces exact mel-frame
 * offsets for a 2 s tone and a 0.75 s tone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "Sonalith/Diarizer/Sortformer/SortformerTypes.hpp"

namespace {

using sonalith::SortformerConfig;
using sonalith::SortformerError;
using sonalith::SortformerFeatureLoader;
using sonalith::ModelNames::Sortformer::ModelPrecision;
using sonalith::ModelNames::Sortformer::Variant;

// Every other argument to make is fixed, so each row varies only chunk, FIFO and cache lengths and
// the update period.
SortformerConfig made(int chunkLen, int fifoLen, int spkcacheLen, int period, int silFrames = 3) {
  return SortformerConfig::make(std::nullopt, ModelPrecision::fp16, chunkLen, 1, 7, fifoLen, spkcacheLen, period, 0.2f,
                                silFrames, 0.25f, 0.05f, 0.75f, 1.5f, 0.5f, false);
}

TEST(SortformerConfig, TheInitializerRaisesChunkCacheAndPeriodToTheirFloors) {
  struct Row {
    int chunkLen, fifoLen, spkcacheLen, period;
    int wantChunk, wantCache, wantPeriod;
  };
  // chunkLen is raised to at least 1, and a cache of 10 is raised to 16. The period is held within
  // [chunkLen, chunkLen + fifoLen], so 100 becomes 46, 2 becomes 6, and 0 with an empty FIFO
  // becomes 1.
  for (const auto& r : std::vector<Row>{{0, 40, 188, 31, 1, 188, 31},
                                        {6, 40, 10, 31, 6, 16, 31},
                                        {6, 40, 188, 100, 6, 188, 46},
                                        {6, 40, 188, 2, 6, 188, 6},
                                        {0, 0, 188, 0, 1, 188, 1}}) {
    const auto c = made(r.chunkLen, r.fifoLen, r.spkcacheLen, r.period);
    EXPECT_EQ(c.chunkLen, r.wantChunk);
    EXPECT_EQ(c.spkcacheLen, r.wantCache);
    EXPECT_EQ(c.spkcacheUpdatePeriod, r.wantPeriod);
    // These values stay the same whatever the inputs.
    EXPECT_EQ(c.numSpeakers, 4);
    EXPECT_EQ(c.preEncoderDims, 512);
    EXPECT_EQ(c.maxIndex, 99999);
  }
}

TEST(SortformerConfig, PresetsAndTheirDerivedValues) {
  struct Row {
    Variant variant;
    int64_t chunkMel, core;
    int fifoLen, period;
  };
  // The core is chunkLen·8 mel frames, and a chunk is (left + chunkLen + right)·8. The default 6,
  // 1 and 7 give 48 and 112, and the efficient preset gives 200 and 264.
  for (const auto& r : std::vector<Row>{{Variant::fastV2, 112, 48, 40, 31},
                                        {Variant::fastV2_1, 112, 48, 40, 31},
                                        {Variant::balancedV2, 112, 48, 188, 144},
                                        {Variant::balancedV2_1, 112, 48, 188, 144},
                                        {Variant::highContextV2, 3048, 2720, 40, 340},
                                        {Variant::highContextV2_1, 3048, 2720, 40, 340},
                                        {Variant::efficientV2_1, 264, 200, 40, 31}}) {
    const auto c = SortformerConfig::preset(r.variant);
    EXPECT_EQ(c.modelVariant, r.variant);
    EXPECT_EQ(c.precision, ModelPrecision::fp16);
    EXPECT_EQ(c.chunkMelFrames(), r.chunkMel);
    EXPECT_EQ(c.coreFrames(), r.core);
    EXPECT_EQ(c.fifoLen, r.fifoLen);
    EXPECT_EQ(c.spkcacheUpdatePeriod, r.period);
    EXPECT_EQ(c.chunkLeftContext, 1);
    EXPECT_EQ(c.spkcacheSilFramesPerSpk, 3);
    // 0.08 s means 8 mel frames of 10 ms each per model frame.
    EXPECT_FLOAT_EQ(c.frameDurationSeconds(), 0.08f);
  }
  // The two high-context presets differ only in modelVariant.
  EXPECT_EQ(SortformerConfig::defaults(), SortformerConfig::preset(Variant::fastV2_1));
  auto high = SortformerConfig::preset(Variant::highContextV2);
  high.modelVariant = Variant::highContextV2_1;
  EXPECT_EQ(high, SortformerConfig::preset(Variant::highContextV2_1));
}

TEST(SortformerConfig, CompatibilityComparesChunkFramesFifoAndCacheOnly) {
  EXPECT_TRUE(SortformerConfig::preset(Variant::fastV2).isCompatible(SortformerConfig::preset(Variant::fastV2_1)));
  // The balanced preset's FIFO of 188 makes it incompatible.
  EXPECT_FALSE(SortformerConfig::preset(Variant::fastV2).isCompatible(SortformerConfig::preset(Variant::balancedV2)));
  auto split = SortformerConfig::defaults();
  split.chunkLen = 8;
  split.chunkRightContext = 5;  // the same 14 encoder frames a chunk
  EXPECT_TRUE(split.isCompatible(SortformerConfig::defaults()));
}

TEST(SortformerTypes, ErrorDescriptionsAndResultCounts) {
  EXPECT_STREQ(SortformerError::insufficientPredsLength("x").what(), "Insufficient preds length: x");
  EXPECT_STREQ(SortformerError::notInitialized().what(), "Sortformer diarizer not initialized. Call initialize() first.");
  EXPECT_STREQ(SortformerError::configurationError("y").what(), "Configuration error: y");
  EXPECT_STREQ(SortformerError::invalidAudioData().what(), "Invalid audio data provided.");
  const sonalith::StreamingUpdateResult result{std::vector<float>(24), std::vector<float>(8), 4};
  // Counts divide the vector sizes by the 4 speakers: 24/4 = 6 confirmed and 8/4 = 2 tentative.
  EXPECT_EQ(result.confirmedFrameCount(), 6);
  EXPECT_EQ(result.tentativeFrameCount(), 2);
}

std::vector<float> tone(size_t samples) {
  std::vector<float> out(samples);
  // A 500 Hz sine of amplitude 0.25 at 16 kHz.
  for (size_t i = 0; i < samples; ++i) out[i] = 0.25f * std::sin(2 * std::numbers::pi_v<float> * 500 * i / 16000.0f);
  return out;
}

TEST(SortformerFeatureLoader, ChunksCarryTheirContextsAndTheTailKeepsWhatIsLeft) {
  const auto config = SortformerConfig::defaults();
  // 2 s: 201 mel frames, three chunks of 48 core frames with a full right context of 56.
  SortformerFeatureLoader loader(config, tone(32000));
  // 32000/160 + 1 = 201.
  EXPECT_EQ(loader.featLength(), 201);
  EXPECT_EQ(loader.numChunks(), 3);
  struct Row {
    int64_t leftOffset, chunkLength, startFeat;
  };
  // The first chunk has no left context: 48 core + 56 right = 104. Later chunks add an 8-frame
  // left context to make 112. startFeat moves 48 per chunk.
  for (const auto& r : std::vector<Row>{{0, 104, 48}, {8, 112, 96}, {8, 112, 144}}) {
    const auto chunk = loader.next();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->leftOffset, r.leftOffset);
    EXPECT_EQ(chunk->chunkLength, r.chunkLength);
    EXPECT_EQ(chunk->rightOffset, 56);
    EXPECT_EQ(static_cast<int64_t>(chunk->chunkFeatures.size()), r.chunkLength * 128);
    EXPECT_EQ(loader.startFeat(), r.startFeat);
  }
  // The 57 frames after 144 lack a full right context: next() gives nothing and does not move.
  EXPECT_FALSE(loader.next());
  EXPECT_EQ(loader.startFeat(), 144);
  EXPECT_EQ(loader.endFeat(), 192);
  // The tail runs from 144 to the end, 57 frames, after an 8-frame left context. Its rightOffset
  // is what lies past the core end of 192. A second call gives nothing.
  const auto tail = loader.tail();
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->leftOffset, 8);
  EXPECT_EQ(tail->chunkLength, 8 + 57);
  EXPECT_EQ(tail->rightOffset, 201 - 192);
  EXPECT_FALSE(loader.tail());
  EXPECT_FALSE(loader.next());

  // 12000/160 + 1 = 76 frames, under the 104 needed for a first chunk, so the tail holds all of
  // them with no left context.
  SortformerFeatureLoader shorter(config, tone(12000));  // 76 frames, below one chunk and its context
  EXPECT_EQ(shorter.numChunks(), 0);
  EXPECT_FALSE(shorter.next());
  const auto only = shorter.tail();
  ASSERT_TRUE(only);
  EXPECT_EQ(only->leftOffset, 0);
  EXPECT_EQ(only->chunkLength, 76);
}

TEST(SortformerStreamingState, StartsEmptyAndCleanupEmptiesTheSilenceMean) {
  sonalith::SortformerStreamingState state(SortformerConfig::defaults());
  EXPECT_EQ(state.meanSilenceEmbedding.size(), 512u);
  // Capacities are reserved up front, cache + period rows and FIFO + chunk rows of 512 values
  // each, so appending up to those sizes should not reallocate.
  EXPECT_GE(state.spkcache.capacity(), (188u + 31u) * 512u);
  EXPECT_GE(state.fifo.capacity(), (40u + 6u) * 512u);
  EXPECT_FALSE(state.spkcachePreds);
  EXPECT_FALSE(state.fifoPreds);
  state.cleanup();
  EXPECT_TRUE(state.meanSilenceEmbedding.empty());
}

}  // namespace
