/*
 * Drives Nemotron3StateUpdater through synthetic model steps and checks how each update moves
 * chunk frames into the FIFO, pops the FIFO into the speaker cache once it overflows, compresses
 * the cache when it fills, and refuses short inputs. The step helper builds prediction and
 * embedding arrays whose values encode their row or frame index, so a test can read back exactly
 * which frames landed where. The update helper feeds those arrays with no left context and the
 * configured right context. Every test threads one Nemotron3StreamingState through successive
 * update calls, so the order of calls sets the state each assertion sees.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <string>
#include <vector>

#include "Sonalith/Diarizer/Nemotron3/Nemotron3StateUpdater.hpp"
#include "tests/Sonalith/Diarizer/Nemotron3/Nemotron3Fixtures.hpp"
#include "tests/support/Files.hpp"

namespace {

using sonalith::Nemotron3Config;
using sonalith::Nemotron3Error;
using sonalith::Nemotron3StateUpdater;
using sonalith::Nemotron3StreamingState;

// Slots per prediction row: every predictions, highRes and spkcachePreds index below is a row
// times S plus a slot.
constexpr int64_t S = 8;
// Values per embedding row, the stride of the fifo, spkcache and chunk embedding arrays alike.
constexpr int64_t D = 512;
// 10 ms rows per packed row in highRes; a chunk of 9 core frames yields 9 × U = 72 result rows.
constexpr int64_t U = 8;
// Fill value of the silence embedding; since step leaves every embedding value after the first at
// zero, only silence slots hold this value in column 1.
constexpr float silenceValue = -20.0f;

const std::vector<float> silence(D, silenceValue);

// One model step over cache, FIFO and a full chunk: every row's probability 1 in the slot
// `speakerOf(row)` gives; chunk embeddings carry `firstId + frame` in their first value.
struct Step {
  std::vector<float> embeddings, predictions, highRes;
};

Step step(const Nemotron3Config& config, const Nemotron3StreamingState& state, float firstId,
          int (*speakerOf)(int64_t row) = [](int64_t) { return 0; }) {
  // Rows of the packed sequence the model scored, cache rows first, then FIFO, then chunk, so a
  // row index tells where a frame sits in that order.
  const int64_t rows = config.packedFrames();
  Step s;
  s.predictions.assign(static_cast<size_t>(rows * S), 0.0f);
  s.highRes.assign(static_cast<size_t>(U * rows * S), 0.0f);
  for (int64_t r = 0; r < rows; ++r) {
    s.predictions[r * S + speakerOf(r)] = 1.0f;
    // 0.5 plus row / 1e4 tags each 10 ms probability with its packed row, e.g. row 36 gives
    // 0.5036, so a result row can be traced back to its source.
    for (int64_t u = 0; u < U; ++u) s.highRes[(r * U + u) * S + speakerOf(r)] = 0.5f + static_cast<float>(r) / 1e4f;
  }
  s.embeddings.assign(static_cast<size_t>(config.chunkEncFrames() * D), 0.0f);
  // Only the first value of each chunk frame is set, to firstId + frame, so 504 found in the FIFO
  // means frame 4 of the chunk streamed with firstId 500.
  for (int64_t f = 0; f < config.chunkEncFrames(); ++f) s.embeddings[f * D] = firstId + static_cast<float>(f);
  (void)state;
  return s;
}

sonalith::Nemotron3ChunkResult update(const Nemotron3StateUpdater& u, Nemotron3StreamingState& state, const Step& s,
                                      int64_t encLength) {
  // Left context 0 and the config's right context, so the whole core of each chunk counts as
  // valid.
  return u.update(state, s.embeddings, encLength, s.predictions, s.highRes, 0, u.config().chunkRightContext);
}

TEST(Nemotron3StateUpdater, FastPopsItsUpdatePeriodOnceTheFifoOverflows) {
  const auto config = Nemotron3Config::fast;
  const Nemotron3StateUpdater u(config, silence);
  Nemotron3StreamingState state(config);
  // Four chunks of 9 core frames: 36 FIFO frames, nothing in the cache.
  for (int i = 0; i < 4; ++i) {
    const auto r = update(u, state, step(config, state, 100.0f * (i + 1)), 13);
    EXPECT_EQ(r.frameCount, 72);
    EXPECT_EQ(r.numSpeakers, 8);
  }
  EXPECT_EQ(state.fifoLength, 36);
  EXPECT_EQ(state.spkcacheLength, 0);
  // 36 + 9 = 45 frames: 40 pop, 5 stay (the fifth chunk's frames 4 to 8).
  const auto s = step(config, state, 500.0f);
  const auto r = update(u, state, s, 13);
  EXPECT_EQ(state.fifoLength, 5);
  EXPECT_EQ(state.spkcacheLength, 40);
  // Frames 0 to 3 of the fifth chunk followed the first four chunks into the cache, so the FIFO
  // now starts at frame 4 (504) and its slots past length 5 are zero.
  EXPECT_EQ(state.fifo[0], 504.0f);
  EXPECT_EQ(state.fifo[4 * D], 508.0f);
  EXPECT_EQ(state.fifo[5 * D], 0.0f);
  // Cache row 0 is the first chunk's frame 0 (100); row 39 follows 36 earlier frames and is frame
  // 3 of the fifth chunk (503).
  EXPECT_EQ(state.spkcache[0], 100.0f);
  EXPECT_EQ(state.spkcache[39 * D], 503.0f);
  // Popped frames carry their model probabilities along, and step puts 1.0 in slot 0 for every
  // row.
  EXPECT_EQ(state.spkcachePreds[39 * S], 1.0f);
  // The result is the chunk core's 10 ms rows, after the 36 FIFO rows of the sequence.
  ASSERT_EQ(r.probabilities.size(), 72u * S);
  EXPECT_FLOAT_EQ(r.probabilities[0], 0.5f + 36 / 1e4f);
  // Result row 71 lies in packed row 71 / 8 = 8 of the chunk, which is row 36 + 8 = 44 of the
  // sequence.
  EXPECT_FLOAT_EQ(r.probabilities[71 * S], 0.5f + 44 / 1e4f);
}

TEST(Nemotron3StateUpdater, LowFillsItsFifoBeforeTheCacheAndFirstPops222) {
  const auto config = Nemotron3Config::low;
  const Nemotron3StateUpdater u(config, silence);
  Nemotron3StreamingState state(config);
  // Nine frames per chunk: 29 chunks leave 261 frames in the FIFO with nothing popped yet.
  for (int i = 0; i < 29; ++i) update(u, state, step(config, state, 0.0f), 13);
  EXPECT_EQ(state.fifoLength, 261);
  EXPECT_EQ(state.spkcacheLength, 0);
  update(u, state, step(config, state, 0.0f), 13);  // 270 frames
  EXPECT_EQ(state.spkcacheLength, 222);
  EXPECT_EQ(state.fifoLength, 48);
}

TEST(Nemotron3StateUpdater, AChunkWithoutValidFramesFlushesTheFifo) {
  const auto config = Nemotron3Config::fast;
  const Nemotron3StateUpdater u(config, silence);
  Nemotron3StreamingState state(config);
  update(u, state, step(config, state, 1.0f), 13);
  update(u, state, step(config, state, 1.0f), 13);
  ASSERT_EQ(state.fifoLength, 18);
  const auto s = step(config, state, 1.0f);
  // Encoded length 2 with left context 2 and right context 4 leaves no core frame in this chunk.
  const auto r = u.update(state, s.embeddings, 2, s.predictions, s.highRes, 2, 4);  // length does not pass lc
  EXPECT_EQ(r.frameCount, 0);
  EXPECT_TRUE(r.probabilities.empty());
  // All 18 FIFO frames move to the cache, and the FIFO buffer is zeroed as well as its length
  // reset.
  EXPECT_EQ(state.fifoLength, 0);
  EXPECT_EQ(state.spkcacheLength, 18);
  EXPECT_EQ(state.fifo, std::vector<float>(state.fifo.size(), 0.0f));
}

// Streams chunks of speaker 0 until the cache holds 240 frames: the next pop overfills it.
Nemotron3StreamingState fullCache(const Nemotron3Config& config, const Nemotron3StateUpdater& u) {
  // The cache grows in pops of 40, so the first loop stops at exactly 240; the second then fills
  // the FIFO until one more 9-frame chunk would pass 40.
  Nemotron3StreamingState state(config);
  while (state.spkcacheLength < 240) update(u, state, step(config, state, 1.0f), 13);
  while (state.fifoLength + 9 <= 40) update(u, state, step(config, state, 1.0f), 13);
  return state;
}

TEST(Nemotron3StateUpdater, TheFirstCompressionScoresTheModelsCacheRowsAndLaterOnesTheStoredRows) {
  const auto config = Nemotron3Config::fast;
  const Nemotron3StateUpdater u(config, silence);
  auto state = fullCache(config, u);
  ASSERT_EQ(state.spkcacheLength, 240);
  ASSERT_FALSE(state.spkcacheCompressed);
  // The stored rows say speaker 0; this step's model says speaker 3 for the old cache rows.
  const auto s = step(config, state, 1.0f, [](int64_t row) { return row < 240 ? 3 : 0; });
  update(u, state, s, 13);
  ASSERT_TRUE(state.spkcacheCompressed);
  // 240 cached plus 40 popped frames overflow the cache, and compression leaves 264 rows.
  EXPECT_EQ(state.spkcacheLength, 264);
  // Speaker 0's block (the popped frames) first, then speaker 3's: slot order, silence after each.
  int64_t speaker3 = 0, silent = 0;
  for (int64_t j = 0; j < 264; ++j) {
    if (state.spkcachePreds[j * S + 3] == 1.0f) ++speaker3;
    // Chunk embeddings are zero past their first value, so column 1 equals silenceValue only in
    // silence slots.
    if (state.spkcache[j * D + 1] == silenceValue) ++silent;
  }
  EXPECT_GT(speaker3, 0);
  EXPECT_EQ(silent, 8);  // one learned silence slot per speaker
  // The next compression reads the stored rows: the model's cache rows no longer matter.
  auto again = state;
  // One copy's model claims speaker 6 for every cache row, the other speaker 5; equal results show
  // the stored predictions, not the model's, decided.
  for (int i = 0; i < 5; ++i) update(u, state, step(config, state, 2.0f, [](int64_t row) { return row < 264 ? 6 : 5; }), 13);
  for (int i = 0; i < 5; ++i) update(u, again, step(config, again, 2.0f, [](int64_t) { return 5; }), 13);
  EXPECT_EQ(state.spkcache, again.spkcache);
  EXPECT_EQ(state.spkcachePreds, again.spkcachePreds);
  int64_t stillSpeaker3 = 0;
  for (int64_t j = 0; j < 264; ++j) stillSpeaker3 += state.spkcachePreds[j * S + 3] == 1.0f;
  EXPECT_GT(stillSpeaker3, 0);
}

TEST(Nemotron3StateUpdater, CompressionMatchesTheFloat64Reference) {
  // Each case lists its frame count, predictions, the frame each cache slot selects and which
  // slots hold silence.
  const auto document = nlohmann::json::parse(parlune::testing::readFile(parlune::testing::nemotron3Root() / "compression.json"));
  const Nemotron3StateUpdater u(Nemotron3Config::fast, silence);
  for (const auto& c : document["cases"]) {
    const int64_t n = c["frames"];
    SCOPED_TRACE(n);
    const auto preds = c["preds"].get<std::vector<float>>();
    std::vector<float> embs(static_cast<size_t>(n * D), 0.0f);
    // Each embedding's first value is its frame index, so out.cache[j * D] names the frame slot j
    // took.
    for (int64_t f = 0; f < n; ++f) embs[f * D] = static_cast<float>(f);
    const auto out = u.compressSpkcache(embs, preds, n);
    // Every case yields a full 264-row cache, whatever its input frame count.
    ASSERT_EQ(out.cache.size(), 264u * D);
    const auto selected = c["selected"].get<std::vector<int64_t>>();
    const auto silent = c["silence"].get<std::vector<bool>>();
    int64_t silenceSlots = 0;
    for (size_t j = 0; j < selected.size(); ++j) {
      if (silent[j]) {
        ++silenceSlots;
        EXPECT_EQ(out.cache[j * D], silenceValue) << j;
        // Silence slots carry zero predictions as well as the silence embedding.
        EXPECT_EQ(out.cachePreds[j * S], 0.0f) << j;
      } else {
        EXPECT_EQ(out.cache[j * D], static_cast<float>(selected[j])) << j;
        EXPECT_EQ(out.cachePreds[j * S + 1], preds[selected[j] * S + 1]) << j;
      }
    }
    // At least one silence slot per speaker slot in every case.
    EXPECT_GE(silenceSlots, 8);
  }
}

TEST(Nemotron3StateUpdater, ARecencyBoostOfZeroOrBelowChangesNoScore) {
  const auto document = nlohmann::json::parse(parlune::testing::readFile(parlune::testing::nemotron3Root() / "compression.json"));
  const auto& c = document["cases"][1];  // more usable frames than the cache holds
  const int64_t n = c["frames"];
  const auto preds = c["preds"].get<std::vector<float>>();
  std::vector<float> embs(static_cast<size_t>(n * D));
  // Integer division by D gives every value of frame f the value f, so a changed selection shows
  // in any column.
  for (size_t i = 0; i < embs.size(); ++i) embs[i] = static_cast<float>(i / D);
  std::vector<std::vector<float>> caches;
  // Zero and negative boosts must all produce the same cache.
  for (float boost : {0.0f, -0.5f, -100.0f}) {
    auto config = Nemotron3Config::fast;
    config.scoresBoostLatest = boost;
    caches.push_back(Nemotron3StateUpdater(config, silence).compressSpkcache(embs, preds, n).cache);
  }
  EXPECT_EQ(caches[0], caches[1]);
  EXPECT_EQ(caches[0], caches[2]);
  auto boosted = Nemotron3Config::fast;
  boosted.scoresBoostLatest = 100.0f;  // every recent frame first
  // A large boost does change which frames are kept.
  EXPECT_NE(Nemotron3StateUpdater(boosted, silence).compressSpkcache(embs, preds, n).cache, caches[0]);
}

TEST(Nemotron3StateUpdater, ShortArraysAreRefusedByNameAndChangeNothing) {
  const auto config = Nemotron3Config::fast;
  const Nemotron3StateUpdater u(config, silence);
  Nemotron3StreamingState state(config);
  update(u, state, step(config, state, 1.0f), 13);
  const auto before = state;
  const auto s = step(config, state, 1.0f);
  struct Case {
    const char* name;
    size_t predictions, highRes, embeddings;
  };
  // Each case cuts one array to a single value below what the update reads: predictions one short
  // of 18 rows, highRes one short of 18 × U rows, embeddings one short of 9 frames.
  for (const auto& c : {Case{"predictions", 9 * S + 9 * S - 1, s.highRes.size(), s.embeddings.size()},
                        Case{"highResPredictions", s.predictions.size(), U * S * 18 - 1, s.embeddings.size()},
                        Case{"chunkEmbeddings", s.predictions.size(), s.highRes.size(), 9 * D - 1}}) {
    SCOPED_TRACE(c.name);
    try {
      u.update(state, std::span(s.embeddings).first(c.embeddings), 13, std::span(s.predictions).first(c.predictions),
               std::span(s.highRes).first(c.highRes), 0, 4);
      ADD_FAILURE();
    } catch (const Nemotron3Error& e) {
      EXPECT_EQ(e.code(), Nemotron3Error::Code::invalidState);
      // The error message must start with the name of the short array.
      EXPECT_EQ(e.message().rfind(c.name, 0), 0u) << e.what();
    }
    // A refused update leaves the FIFO contents and length untouched.
    EXPECT_EQ(state.fifo, before.fifo);
    EXPECT_EQ(state.fifoLength, before.fifoLength);
  }
}

}  // namespace
