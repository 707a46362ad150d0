// The chunk road's helpers as tables: gate tunables, mel-cache positions, step slices, piece
// forms and vocabulary candidates.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "Sonalith/ASR/Parakeet/Streaming/Multilingual/NemotronMultilingualLookAhead.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Multilingual/StreamingNemotronMultilingualAsrManager.hpp"
#include "Base/Environment.hpp"

namespace sonalith {
namespace {

using M = StreamingNemotronMultilingualAsrManager;
using platform::MultiArray;
using platform::MultiArrayDataType;

// A rejected threshold reads as 0 and a rejected hangover as 2. The threshold accepts "0.01" and
// hex "0x1p-4" (0.0625) but rejects "1", "0", negatives, a leading space, trailing junk, words and
// "nan". The hangover accepts "3", "+3" and "1" but rejects 0, negatives, empty text, decimals,
// words and a number too long for 64 bits.
TEST(MultilingualGate, TunablesTakeOnlyWholeNumbersInRange) {
  struct Case {
    const char* threshold;
    float expected;
    const char* hangover;
    int64_t expectedHangover;
  };
  const Case cases[] = {
      {"0.01", 0.01f, "3", 3},  {"1", 0, "+3", 3},   {"0", 0, "0", 2},       {"-0.5", 0, "-1", 2},
      {" 0.01", 0, "", 2},      {"0.01x", 0, "3.0", 2}, {"word", 0, "x", 2}, {"nan", 0, "99999999999999999999", 2},
      {"0x1p-4", 0.0625f, "1", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.threshold) + " / " + c.hangover);
    Environment::ScopedOverride env({{"SONALITH_VAD_RMS_THRESHOLD", c.threshold},
                                     {"SONALITH_VAD_HANGOVER_CHUNKS", c.hangover}});
    // The tunables are dropped before each read so the getters see this case's environment and not
    // values read earlier.
    M::resetTunablesForTesting();
    EXPECT_FLOAT_EQ(M::vadRmsThreshold(), c.expected);
    EXPECT_EQ(M::vadHangoverChunks(), c.expectedHangover);
  }
  // Dropped again so later tests read the real environment.
  M::resetTunablesForTesting();
}

// A [1, rows, frames] mel whose element (r, t) is 1000 r + t + 1.
MultiArray melOf(int64_t rows, int64_t frames) {
  MultiArray a({1, rows, frames}, MultiArrayDataType::Float32);
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t t = 0; t < frames; ++t) a.data<float>()[r * frames + t] = static_cast<float>(1000 * r + t + 1);
  return a;
}

// prependMelCache builds 121 frames per row. Positions 0–8 hold the cache (its last frames, up to
// nine, or zeros when absent), and positions from 9 hold the chunk's first frames, up to 112, with
// zeros after. For example, a chunk of 3 with a cache of 2 makes row 0 read 1 2, seven zeros, 1 2
// 3, then zeros.
TEST(MultilingualMelCache, PositionsOfCacheAndChunk) {
  struct Case {
    int64_t chunkFrames;
    std::optional<int64_t> cacheFrames;
  };
  for (const Case c : {Case{113, std::nullopt}, Case{112, 9}, Case{5, 5}, Case{3, 2}}) {
    SCOPED_TRACE(c.chunkFrames);
    const MultiArray chunk = melOf(2, c.chunkFrames);
    std::optional<MultiArray> cache;
    if (c.cacheFrames) cache = M::extractMelCache(melOf(2, *c.cacheFrames), 2, 9);
    const MultiArray in = M::prependMelCache(cache, chunk, 121, 2, 9);
    ASSERT_EQ(in.shape(), (std::vector<int64_t>{1, 2, 121}));
    for (int64_t r = 0; r < 2; ++r) {
      for (int64_t p = 0; p < 121; ++p) {
        float expected = 0;
        const int64_t cached = c.cacheFrames.value_or(0);
        // Cache positions: the cache's last min(cached, 9) frames, starting at position 0.
        if (p < std::min<int64_t>(cached, 9)) expected = static_cast<float>(1000 * r + (cached - std::min<int64_t>(cached, 9)) + p + 1);
        // Chunk positions: frame p − 9 of the chunk, with frames past 112 dropped.
        if (p >= 9 && p - 9 < std::min<int64_t>(c.chunkFrames, 112)) expected = static_cast<float>(1000 * r + (p - 9) + 1);
        ASSERT_EQ(in.data<float>()[r * 121 + p], expected) << "row " << r << " position " << p;
      }
    }
    // The next cache: the chunk's last min(T, 9) frames, trailing frames past 112 included.
    const MultiArray next = M::extractMelCache(chunk, 2, 9);
    const int64_t n = std::min<int64_t>(c.chunkFrames, 9);
    ASSERT_EQ(next.shape()[2], n);
    // Row 0's first cached value is chunk frame T − n, whose value is T − n + 1: for T = 113 that
    // is frame 104 with value 105.
    EXPECT_EQ(next.data<float>()[0], static_cast<float>(c.chunkFrames - n + 1));
  }
}

// Rows are padded to 704 elements, so step 3 must be read through the strides; element 5 carries
// the 0.5 mark, so the column order is checked too.
TEST(MultilingualSlices, StepsThroughStrides) {
  // [1, 8, 640] projection, stored with padded rows: row 3 is the fourth.
  MultiArray proj({1, 8, 640}, MultiArrayDataType::Float16, {8 * 704, 704, 1});
  for (int64_t t = 0; t < 8; ++t)
    for (int64_t i = 0; i < 640; ++i) {
      const int64_t index[3] = {0, t, i};
      proj.setValueAt(index, static_cast<double>(t) + (i == 5 ? 0.5 : 0));
    }
  const MultiArray step = M::extractEncoderProjStep(proj, 3);
  EXPECT_EQ(step.shape(), (std::vector<int64_t>{1, 1, 640}));
  EXPECT_EQ(step.data<float>()[0], 3.0f);
  EXPECT_EQ(step.data<float>()[5], 3.5f);
  const MultiArray encoded = melOf(4, 3);
  // Frame 2 of a [1, 4, 3] array: element 3 is row 3, with value 1000·3 + 2 + 1.
  const MultiArray frame = M::extractEncoderStep(encoded, 2);
  EXPECT_EQ(frame.shape(), (std::vector<int64_t>{1, 4, 1}));
  EXPECT_EQ(frame.data<float>()[3], 3003.0f);
  // Element 2 reads 2001, which is row 2 at frame 0.
  EXPECT_EQ(M::sliceDecoderOutput(encoded).data<float>()[2], 2001.0f);
  // A rank-2 array has no frame axis and is refused.
  EXPECT_THROW(M::extractEncoderStep(MultiArray({1, 4}, MultiArrayDataType::Float32), 0), ASRError);
}

// Piece forms are lower-cased, mark each Latin word start with ▁, compose e plus a combining
// diaeresis into ë, and drop the space in the Han text without adding ▁. usableSurfaces keeps "a b
// c" and "東京" but drops the one-character "東", and a term of negative weight gives no surfaces.
TEST(MultilingualVocabularyBias, PieceFormsAndSurfaces) {
  const std::pair<const char*, std::u32string> forms[] = {
      {"New  York", U"\u2581new\u2581york"},
      {"  Zoë", U"\u2581zo\u00eb"},
      {"Zoe\u0308", U"\u2581zo\u00eb"},
      {"\u6771\u4eac \u90fd", U"\u6771\u4eac\u90fd"},
  };
  for (const auto& [text, form] : forms) EXPECT_EQ(NemotronVocabularyBias::pieceForm(text), form) << text;
  const CustomVocabularyTerm term("ab", std::nullopt, std::vector<std::string>{"a b c", "\u6771\u4eac", "\u6771"});
  EXPECT_EQ(NemotronVocabularyBias::usableSurfaces(term, 4.5f), (std::vector<std::string>{"a b c", "\u6771\u4eac"}));
  EXPECT_TRUE(NemotronVocabularyBias::usableSurfaces(CustomVocabularyTerm("kelvra", -1.0f), 4.5f).empty());
}

TEST(MultilingualVocabularyBias, CandidatesFollowTheOutput) {
  const std::map<int64_t, std::string> pieces = {{0, "<en>"}, {1, "\u2581ke"},  {2, "\u2581kel"}, {3, "vra"},
                                                 {4, "\u2581k"}, {5, "\u2581the"}, {6, "v"},       {7, "ra"}};
  // No term maps onto these pieces, so make gives nothing.
  EXPECT_FALSE(NemotronVocabularyBias::make({CustomVocabularyTerm("ab")}, pieces));
  auto bias = *NemotronVocabularyBias::make(
      {CustomVocabularyTerm("Kelvra"), CustomVocabularyTerm("kelvra", 9.0f), CustomVocabularyTerm("kev", 5.0f)},
      pieces);
  using C = NemotronVocabularyBias::Candidate;
  // Fresh: pieces that start a term with two letters at least; a weight over 6 gets 4.5.
  EXPECT_EQ(bias.candidates(), (std::vector<C>{{1, 5.0f}, {2, 4.5f}}));
  bias.observe(2);  // "▁kel"
  // After "▁kel", the continuations "vra" (3) and "v" (6) join at the capped 4.5.
  EXPECT_EQ(bias.candidates(), (std::vector<C>{{1, 5.0f}, {2, 4.5f}, {3, 4.5f}, {6, 4.5f}}));
  bias.observe(0);  // a tag changes nothing
  EXPECT_EQ(bias.candidates().size(), 4u);
  bias.observe(5);  // "▁the" leaves the term
  EXPECT_EQ(bias.candidates(), (std::vector<C>{{1, 5.0f}, {2, 4.5f}}));
  bias.observe(2);
  // resetMatchState drops the partial match of "▁kel", leaving only the fresh candidates.
  bias.resetMatchState();
  EXPECT_EQ(bias.candidates(), (std::vector<C>{{1, 5.0f}, {2, 4.5f}}));
}

// finish() returns once the job has run, once, on whichever thread took it; cancel() leaves no
// job running or to come; a job the worker is in is waited for.
TEST(MultilingualLookAhead, EveryJobRunsOnceOrNotAtAll) {
  // Atomic because jobs run on the worker's thread while this thread reads.
  std::atomic<int> runs = 0;
  {
    NemotronLookAheadWorker worker;
    // Each job has run exactly once when finish returns, so runs equals i.
    for (int i = 1; i <= 200; ++i) {
      worker.post([&] { runs += 1; });
      worker.finish();
      ASSERT_EQ(runs, i);
    }
    // cancel may race with the worker taking the job, so each pair adds zero or one run.
    for (int i = 0; i < 200; ++i) {
      const int before = runs;
      worker.post([&] { runs += 1; });
      worker.cancel();
      const int after = runs;
      EXPECT_LE(after - before, 1);
    }
    // The job signals that it started and then blocks until another thread releases it; finish
    // must wait for the job, so done is true afterwards.
    std::promise<void> started, release;
    auto released = release.get_future();
    bool done = false;
    worker.post([&] {
      started.set_value();
      released.wait();
      done = true;
    });
    started.get_future().wait();
    std::jthread releaser([&] { release.set_value(); });
    worker.finish();
    EXPECT_TRUE(done);
    worker.post([&] { runs += 1; });  // destroyed with a job posted: dropped or waited for
  }
  // 200 runs from the first loop, up to 200 from the second, and 0 or 1 from the last post: 200 to
  // 401 in all.
  EXPECT_GE(runs.load(), 200);
  EXPECT_LE(runs.load(), 401);
}

}  // namespace
}  // namespace sonalith
