/*
 * Tests how ChunkProcessor joins the token lists of two overlapping chunks and tidies the result.
 * Helpers turn (id, frame) pairs into tokens and back, so cases compare only ids and frames. The
 * cases cover the matching rules of mergeChunks and the optional splice-safe and case-variant sets
 * built from a vocabulary. They also cover timestamp clamping and the removal of case-variant
 * duplicate words at seams.
 */
#include <gtest/gtest.h>

#include "Sonalith/ASR/Parakeet/ChunkProcessor.hpp"

namespace {

using namespace sonalith;

ChunkProcessor processor() { return ChunkProcessor(std::make_shared<ArrayAudioSampleSource>()); }

// Every token gets confidence 0.9 and duration 1, so only id and frame vary between cases.
ChunkTokens tokens(std::initializer_list<std::pair<int, int64_t>> list) {
  ChunkTokens out;
  for (auto [id, frame] : list) out.push_back({id, frame, 0.9f, 1});
  return out;
}

std::vector<std::pair<int, int64_t>> pairs(const ChunkTokens& list) {
  std::vector<std::pair<int, int64_t>> out;
  for (const auto& t : list) out.push_back({t.token, t.timestamp});
  return out;
}

using P = std::vector<std::pair<int, int64_t>>;

TEST(ChunkMerging, WorkedExamples) {
  const ChunkProcessor p = processor();
  struct Case {
    const char* name;
    ChunkTokens left, right;
    SpliceSafeIds safe;
    CaseVariantIds variants;
    P expected;
  };
  const std::unordered_set<int> safe = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 20, 21};  // 30+ continue words
  // Among the cases, 105 and 120 are 15 frames, or 1.2 s, apart, which is too far for a match. Ids
  // 100 and 7 share canonical id 7, so they count as equal and the left token is kept. Between
  // matching anchors 1 and 2, the side with more tokens wins, and a tie keeps the left.
  const std::vector<Case> cases = {
      {"no overlap: concatenation", tokens({{1, 90}, {2, 99}}), tokens({{3, 100}, {4, 105}}), {}, {},
       P{{1, 90}, {2, 99}, {3, 100}, {4, 105}}},
      {"single left overlap token: midpoint cut", tokens({{1, 10}, {2, 99}}), tokens({{2, 99}, {4, 150}}), {}, {},
       P{{1, 10}, {2, 99}, {4, 150}}},
      {"run of one suffices for a left overlap of three", tokens({{1, 90}, {2, 95}, {3, 100}}),
       tokens({{7, 90}, {2, 95}, {8, 101}}), {}, {}, P{{1, 90}, {2, 95}, {8, 101}}},
      {"case variant matches; the left token is kept", tokens({{1, 370}, {100, 376}, {2, 380}}),
       tokens({{7, 375}, {2, 380}, {3, 390}}), {}, std::unordered_map<int, int>{{100, 7}, {7, 7}},
       P{{1, 370}, {100, 376}, {2, 380}, {3, 390}}},
      {"same token 1.2 s apart does not match", tokens({{1, 100}, {2, 105}}), tokens({{2, 120}, {3, 125}}), {}, {},
       P{{1, 100}, {2, 105}, {2, 120}, {3, 125}}},
      {"gap of 1 left vs 2 right: right tokens", tokens({{1, 100}, {5, 102}, {2, 104}}),
       tokens({{1, 100}, {6, 101}, {7, 103}, {2, 104}}), {}, {}, P{{1, 100}, {6, 101}, {7, 103}, {2, 104}}},
      {"gap of 2 vs 2: left tokens", tokens({{1, 100}, {5, 101}, {8, 102}, {2, 104}}),
       tokens({{1, 100}, {6, 101}, {7, 103}, {2, 104}}), {}, {}, P{{1, 100}, {5, 101}, {8, 102}, {2, 104}}},
      {"seam word taken whole from the right", tokens({{1, 100}, {2, 103}}), tokens({{1, 100}, {2, 103}, {30, 105}}),
       safe, {}, P{{1, 100}, {2, 103}, {30, 105}}},
      {"midpoint without splice-safe after the cut keeps all left", tokens({{1, 100}, {30, 104}, {31, 106}}),
       tokens({{32, 103}, {33, 105}, {3, 107}}), safe, {}, P{{1, 100}, {30, 104}, {31, 106}, {3, 107}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pairs(p.mergeChunks(c.left, c.right, c.safe, c.variants)), c.expected) << c.name;
  }
}

TEST(ChunkMerging, LongOverlapNeedsHalfTheLeftTokensElseSubsequenceElseMidpoint) {
  const ChunkProcessor p = processor();
  ChunkTokens left, right;
  // The left chunk holds ids 10 to 19 at frames 100 to 118, two frames apart.
  for (int i = 0; i < 10; ++i) left.push_back({10 + i, 100 + 2 * i, 0.9f, 1});
  // Right agrees on tokens 0, 2, 4, 6 only (no run of 5): the subsequence splices.
  for (int i = 0; i < 10; ++i) right.push_back({i % 2 == 0 ? 10 + i : 50 + i, 100 + 2 * i, 0.9f, 1});
  // One extra right token at frame 130, past the end of the left chunk, must end the merged list.
  right.push_back({99, 130, 0.9f, 1});
  const ChunkTokens merged = p.mergeChunks(left, right, std::nullopt, std::nullopt);
  EXPECT_EQ(merged.back().token, 99);
  EXPECT_EQ(merged.front().token, 10);
  // Nothing in common: cut at the middle of the overlap.
  ChunkTokens other;
  // This chunk spans frames 104 to 122, overlapping the left one at 104 to 118 with no id in
  // common. The cut keeps the left chunk's start and the right chunk's end.
  for (int i = 0; i < 10; ++i) other.push_back({70 + i, 104 + 2 * i, 0.9f, 1});
  const ChunkTokens cut = p.mergeChunks(left, other, std::nullopt, std::nullopt);
  for (size_t i = 1; i < cut.size(); ++i) EXPECT_LE(cut[i - 1].timestamp, cut[i].timestamp);
  EXPECT_EQ(cut.front().token, 10);
  EXPECT_EQ(cut.back().token, 79);
}

TEST(ChunkMerging, MonotonicTimestamps) {
  // Each timestamp is raised to the running maximum: 3 and 4 become 5, and the later 9 is
  // untouched.
  auto out = ChunkProcessor::enforceMonotonicTimestamps(tokens({{1, 5}, {2, 3}, {3, 4}, {4, 9}}));
  EXPECT_EQ(pairs(out), (P{{1, 5}, {2, 5}, {3, 5}, {4, 9}}));
}

TEST(ChunkMerging, VocabularySets) {
  const Vocabulary v = {{1, "\xE2\x96\x81word"}, {2, ","}, {3, "\xE2\x96\x81"}, {4, "?!"}, {5, "ing"}, {6, ""},
                        {100, "\xE2\x96\x81The"}, {7, "\xE2\x96\x81the"}, {30, "\xE2\x96\x81USA"},
                        {12, "\xE2\x96\x81Usa"}};
  const auto safe = ChunkProcessor::spliceSafeTokenIds(v);
  ASSERT_TRUE(safe);
  // Word-start tokens, the bare prefix and punctuation-only tokens count as splice-safe; the
  // suffix "ing" and the empty token do not.
  for (int id : {1, 2, 3, 4}) EXPECT_TRUE(safe->count(id)) << id;
  for (int id : {5, 6}) EXPECT_FALSE(safe->count(id)) << id;
  const auto variants = ChunkProcessor::caseVariantCanonicalIds(v);
  ASSERT_TRUE(variants);
  // In both pairs the canonical id is the smaller of the two, and id 1, which has no variant, gets
  // no entry.
  EXPECT_EQ(variants->at(100), 7);
  EXPECT_EQ(variants->at(7), 7);
  EXPECT_EQ(variants->at(30), 12);
  EXPECT_EQ(variants->at(12), 12);
  EXPECT_FALSE(variants->count(1));
  // An empty vocabulary, or one with no case variants, gives an empty optional rather than an
  // empty set or map.
  EXPECT_FALSE(ChunkProcessor::spliceSafeTokenIds({}));
  EXPECT_FALSE(ChunkProcessor::caseVariantCanonicalIds({{1, "a"}}));
}

TEST(ChunkMerging, CaseVariantWordsAtSeams) {
  const ChunkProcessor p = processor();
  const Vocabulary v = {{1, "\xE2\x96\x81The"}, {2, "\xE2\x96\x81the"}, {3, "\xE2\x96\x81end."}, {4, "\xE2\x96\x81The"}};
  struct Case {
    const char* name;
    ChunkTokens in;
    P expected;
  };
  // Ids 1 and 4 have the same capitalised text. Only a capital-then-lowercase pair 4 frames apart
  // with no sentence end between them collapses, and the lowercase form is kept.
  const std::vector<Case> cases = {
      {"capital first: lowercase stays", tokens({{1, 100}, {2, 104}}), P{{2, 104}}},
      {"lowercase first: it stays", tokens({{2, 100}, {1, 104}}), P{{2, 100}}},
      {"a sentence ends between them", tokens({{3, 96}, {2, 100}, {3, 102}, {1, 104}}),
       P{{3, 96}, {2, 100}, {3, 102}, {1, 104}}},
      {"too far apart", tokens({{2, 100}, {1, 130}}), P{{2, 100}, {1, 130}}},
      {"identical lowercase words stay", tokens({{2, 100}, {2, 104}}), P{{2, 100}, {2, 104}}},
  };
  for (const auto& c : cases) EXPECT_EQ(pairs(p.collapseSeamWordDuplicates(c.in, v)), c.expected) << c.name;
}

}  // namespace
