/*
 * Tests the streaming state updater: how each chunk's embeddings and predictions pass through the
 * FIFO into the speaker cache, when the cache is compressed back to its limit, how too-short
 * inputs are refused without changing the state, the silence average, top-k selection, and
 * compression checked against reference slots. The helpers give each frame an embedding whose
 * first value is its number counted from 1. A test can therefore read which source frame ended up
 * in a FIFO or cache slot.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <vector>

#include "Sonalith/Diarizer/Sortformer/SortformerStateUpdater.hpp"
#include "tests/Sonalith/Diarizer/Sortformer/SortformerFixtures.hpp"

namespace {

using sonalith::SortformerConfig;
using sonalith::SortformerError;
using sonalith::SortformerStateUpdater;
using sonalith::SortformerStreamingState;

// The row widths of the prediction and embedding arrays: 4 values per frame for predictions, 512
// for embeddings.
constexpr int S = 4;
constexpr int D = 512;

// Frames whose embedding starts with its number (from 1) and that speaker `f % 4` holds at 0.9.
std::vector<float> embeddings(int64_t first, int64_t count) {
  std::vector<float> out(static_cast<size_t>(count * D), 0.0f);
  // Frame f of the batch gets first + f + 1, so embeddings(4, 2) starts its frames with 5 and 6.
  for (int64_t f = 0; f < count; ++f) out[static_cast<size_t>(f * D)] = static_cast<float>(first + f + 1);
  return out;
}
std::vector<float> predictions(int64_t count) {
  std::vector<float> out(static_cast<size_t>(count * S), 0.05f);
  for (int64_t f = 0; f < count; ++f) out[static_cast<size_t>(f * S + f % S)] = 0.9f;
  return out;
}

TEST(SortformerStateUpdater, TheDefaultFifoPopsAWholeUpdatePeriodAndTheCacheCompressesOnTheSeventhPop) {
  const auto config = SortformerConfig::defaults();
  const SortformerStateUpdater updater(config);
  SortformerStreamingState state(config);
  std::vector<int64_t> cacheLengths;
  int64_t frame = 0;
  // Stops after the seventh change to the cache length, with 60 chunks as an upper bound.
  for (int chunk = 0; chunk < 60 && cacheLengths.size() < 7; ++chunk) {
    // The predictions cover every cache and FIFO frame plus the 6 new ones.
    const auto preds = predictions(state.spkcacheLength + state.fifoLength + 6);
    const auto before = state.spkcacheLength;
    // With no left or right context, all 6 frames of each chunk are confirmed.
    const auto result = updater.streamingUpdate(state, embeddings(frame, 6), preds, 0, 0);
    frame += 6;
    EXPECT_EQ(result.confirmedFrameCount(), 6);
    if (chunk == 0) EXPECT_EQ(*state.fifoPreds, result.confirmed);
    // The first six chunks fill the FIFO to 36 frames, within its 40, so the cache stays empty.
    if (chunk < 6) EXPECT_EQ(state.spkcacheLength, 0);
    // The seventh chunk brings the FIFO to 42, over 40. One period of 31 frames is popped into the
    // cache, which leaves 11.
    if (chunk == 6) EXPECT_EQ(state.fifoLength, 11);
    if (state.spkcacheLength != before) cacheLengths.push_back(state.spkcacheLength);
    EXPECT_LE(state.fifoLength, config.fifoLen);
    EXPECT_EQ(state.fifo.size(), static_cast<size_t>(state.fifoLength * D));
    EXPECT_EQ(state.spkcache.size(), static_cast<size_t>(state.spkcacheLength * D));
  }
  // Each pop adds 31 frames. The seventh pop would reach 186 + 31 = 217, past the 188 limit, so
  // the cache is compressed to 188.
  EXPECT_EQ(cacheLengths, (std::vector<int64_t>{31, 62, 93, 124, 155, 186, 188}));
  ASSERT_TRUE(state.spkcachePreds);
  EXPECT_EQ(state.spkcachePreds->size(), 188u * S);
}

TEST(SortformerStateUpdater, ShortArraysFailWithTheirCountsAndChangeNothing) {
  const auto config = SortformerConfig::defaults();
  const SortformerStateUpdater updater(config);
  struct Row {
    int64_t fifoFrames, chunkFrames, leftContext, rightContext, predValues;
    SortformerError::Code code;
    std::string message;
  };
  // Each row holds just enough values to pass the earlier checks and fail the named one. The
  // message gives the needed and given counts, for example 160 = 40 FIFO frames times 4. The last
  // row's 5 frames cannot hold 1 + 7 context frames.
  for (const auto& r : std::vector<Row>{
           {40, 14, 1, 7, 100, SortformerError::Code::insufficientPredsLength,
            "Insufficient preds length: Not enough predictions for FIFO in streaming update: 160 > 100"},
           {0, 14, 1, 7, 20, SortformerError::Code::insufficientPredsLength,
            "Insufficient preds length: Not enough predictions for chunk in streaming update: 28 > 20"},
           {0, 14, 1, 7, 40, SortformerError::Code::insufficientPredsLength,
            "Insufficient preds length: Not enough predictions for tentative predictions in streaming update: 56 > 40"},
           {0, 5, 1, 7, 400, SortformerError::Code::insufficientChunkLength, ""}}) {
    SortformerStreamingState state(config);
    state.fifo = embeddings(0, r.fifoFrames);
    state.fifoLength = r.fifoFrames;
    // A copy taken before the call, used to prove that a failed update leaves the state untouched.
    const auto before = state;
    try {
      updater.streamingUpdate(state, embeddings(0, r.chunkFrames), std::vector<float>(r.predValues, 0.1f), r.leftContext,
                              r.rightContext);
      ADD_FAILURE() << r.message;
    } catch (const SortformerError& e) {
      EXPECT_EQ(e.code(), r.code);
      if (!r.message.empty()) EXPECT_EQ(e.what(), r.message);
    }
    EXPECT_EQ(state.fifo, before.fifo);
    EXPECT_EQ(state.spkcache, before.spkcache);
  }
  // A state that has been cleaned up is refused as invalid, whatever the sizes of its inputs.
  SortformerStreamingState cleaned(config);
  cleaned.cleanup();
  try {
    updater.streamingUpdate(cleaned, embeddings(0, 6), predictions(6), 0, 0);
    ADD_FAILURE();
  } catch (const SortformerError& e) {
    EXPECT_EQ(e.code(), SortformerError::Code::invalidState);
  }
}

TEST(SortformerStateUpdater, AChunkOfContextOnlyConfirmsNothing) {
  const auto config = SortformerConfig::defaults();
  const SortformerStateUpdater updater(config);
  SortformerStreamingState state(config);
  // Eight frames with 1 left and 7 right context frames leave no core frames. Nothing is
  // confirmed, the 7 right frames stay tentative, and the FIFO remains empty.
  const auto result = updater.streamingUpdate(state, embeddings(0, 8), predictions(8), 1, 7);
  EXPECT_TRUE(result.confirmed.empty());
  EXPECT_EQ(result.tentativeFrameCount(), 7);
  EXPECT_EQ(state.fifoLength, 0);
}

TEST(SortformerStateUpdater, TheSilenceMeanTakesFramesStrictlyBelowTheThreshold) {
  const auto config = SortformerConfig::defaults();
  const SortformerStateUpdater updater(config);
  SortformerStreamingState state(config);
  const auto embs = embeddings(4, 2);  // first values 5 and 6
  // The first frame's largest prediction is 0.2 and the second's is 0.1. Only the second counts as
  // silence, so the mean becomes its first value, 6.
  updater.updateSilenceProfile(state, embs, std::vector<float>{0.2f, 0, 0, 0, 0.1f, 0, 0, 0}, 2);
  EXPECT_EQ(state.silenceFrameCount, 1);
  EXPECT_FLOAT_EQ(state.meanSilenceEmbedding[0], 6.0f);
  // Zero frames leave the silence count unchanged.
  updater.updateSilenceProfile(state, embs, {}, 0);
  EXPECT_EQ(state.silenceFrameCount, 1);
}

TEST(SortformerStateUpdater, TopKWithoutRoomOrWithTooMuchRoom) {
  const SortformerStateUpdater updater(SortformerConfig::defaults());
  // Asking for zero indices gives an empty list.
  EXPECT_TRUE(updater.getTopKIndices(std::vector<float>(8, 1.0f), 2, 0).first.empty());
  // Two frames (the second a padding frame of the 3 reserved? no: N = 5, the last 3 are padding).
  std::vector<float> scores(5 * S, -std::numeric_limits<float>::infinity());
  scores[0] = 1.0f;  // frame 0, speaker 0
  // Asks for 30 indices from 20 scores, only one of them finite. The list is filled to 30, the
  // finite score comes first, and every other entry is marked disabled.
  const auto [indices, disabled] = updater.getTopKIndices(scores, 5, 30);
  ASSERT_EQ(indices.size(), 30u);
  EXPECT_EQ(std::count(disabled.begin(), disabled.end(), false), 1);
  EXPECT_EQ(indices[0], 0);
  EXPECT_FALSE(disabled[0]);
}

// The generator's float64 reference of the compression over random caches: the same slots.
TEST(SortformerStateUpdater, CompressionChoosesTheSlotsOfTheReference) {
  std::ifstream file(parlune::testing::sortformerRoot() / "compression.json");
  const auto document = nlohmann::json::parse(file);
  const auto config = SortformerConfig::defaults();
  const SortformerStateUpdater updater(config);
  int cases = 0;
  // Each case supplies a cache length, its predictions, the reference's chosen source frame for
  // each of the 188 slots, and a silence mask.
  for (const auto& c : document.at("cases")) {
    const int64_t n = c.at("frames").get<int64_t>();
    SortformerStreamingState state(config);
    state.spkcache = embeddings(0, n);
    state.spkcacheLength = n;
    state.spkcachePreds = c.at("preds").get<std::vector<float>>();
    const auto expectedPreds = *state.spkcachePreds;
    updater.compressSpkcache(state);
    ASSERT_EQ(state.spkcacheLength, 188);
    const auto selected = c.at("selected").get<std::vector<int64_t>>();
    const auto silence = c.at("silence").get<std::vector<bool>>();
    int silent = 0;
    for (size_t j = 0; j < 188; ++j) {
      const float id = state.spkcache[j * D];
      // Slots the reference marks as silence must hold 0 as the first value, not a frame number.
      if (silence[j]) {
        ++silent;
        EXPECT_EQ(id, 0.0f) << "slot " << j;
        continue;
      }
      // The helper numbers frames from 1, so source frame i appears as i + 1. That slot's
      // predictions must come from the same source frame.
      EXPECT_EQ(id, static_cast<float>(selected[j] + 1)) << "case " << cases << " slot " << j;
      EXPECT_EQ((*state.spkcachePreds)[j * S], expectedPreds[static_cast<size_t>(selected[j]) * S]);
    }
    // Every case keeps at least 12 silence slots.
    EXPECT_GE(silent, 12);
    ++cases;
  }
  EXPECT_EQ(cases, 4);
}

}  // namespace
