/*
 * Checks Nemotron3Config and Nemotron3StreamingState. It covers preset lookup by name, the values
 * derived from each preset, and how state is sized. It also checks how a configuration whose
 * buffer sizes overflow or go negative is refused, both by sizeProblem and by the state
 * constructor.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "Sonalith/Diarizer/Nemotron3/Nemotron3Types.hpp"

namespace {

using sonalith::Nemotron3Config;
using sonalith::Nemotron3Error;
using sonalith::Nemotron3StreamingState;

// Lookup is exact and case-sensitive, so "veryLow", "Fast" and "ultraLow" miss. An int8 suffix on
// its own, or on a base that is not a preset, finds nothing.
TEST(Nemotron3Config, PresetsByNameWithTheirInt8Bundles) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    bool split = false;
  };
  for (const auto& c : {
           Case{"verylow", "Nemotron3Diarizer_verylow.mlmodelc"},
           Case{"ultra", "Nemotron3Diarizer_ultra.mlmodelc"},
           Case{"fast-int8", "Nemotron3Diarizer_fast_int8.mlmodelc"},
           Case{"c128-split-w8a8-int8", "Nemotron3Diarizer_c128_split_w8a8_int8.mlmodelc", true},
           Case{"fast32-split", "Nemotron3Diarizer_s32_split.mlmodelc", true},
           Case{"veryLow", std::nullopt},
           Case{"Fast", std::nullopt},
           Case{"ultraLow", std::nullopt},
           Case{"-int8", std::nullopt},
           Case{"medium-int8", std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    const auto p = Nemotron3Config::preset(c.name);
    // ASSERT ends the test on a mismatch, so *c.file below is only read when a file was expected.
    ASSERT_EQ(p.has_value(), c.file.has_value());
    if (!p) continue;
    EXPECT_EQ(p->modelFileName, *c.file);
    EXPECT_EQ(p->splitGraph, c.split);
  }
  EXPECT_EQ(*Nemotron3Config::preset("verylow"), Nemotron3Config::veryLow);
  auto int8 = *Nemotron3Config::preset("fast-int8");
  // The int8 preset equals fast in every field except its bundle file name.
  int8.modelFileName = Nemotron3Config::fast.modelFileName;
  EXPECT_EQ(int8, Nemotron3Config::fast);
}

TEST(Nemotron3Config, DerivedValues) {
  for (const auto* p : {&Nemotron3Config::offline, &Nemotron3Config::low, &Nemotron3Config::veryLow,
                        &Nemotron3Config::ultraLow, &Nemotron3Config::fast, &Nemotron3Config::efficient,
                        &Nemotron3Config::fast24, &Nemotron3Config::fast32, &Nemotron3Config::fast128}) {
    // Every listed preset uses the monolithic hub folder and no left chunk context.
    EXPECT_EQ(p->hubSubdirectory(), "monolithic") << p->modelFileName;
    EXPECT_EQ(p->chunkLeftContext, 0);
  }
  for (const char* name : {"fast32-split", "fast32-split-w8a8", "c128-split", "c128-split-w8a8", "c192-split",
                           "c256-split"}) {
    EXPECT_EQ(Nemotron3Config::preset(name)->hubSubdirectory(), "split") << name;
  }
  // 340 encoder frames × 8 mel frames × 0.01 s = 27.2 s. The exact comparison pins the order of
  // the multiplication, and the next line allows rounding.
  EXPECT_EQ(Nemotron3Config::offline.chunkSeconds(), 340 * 8 * 0.01);
  EXPECT_DOUBLE_EQ(Nemotron3Config::offline.chunkSeconds(), 27.2);
  // This value is compared bit for bit, so any reordering of the floating-point arithmetic in
  // latencySeconds fails here.
  EXPECT_EQ(Nemotron3Config::offline.latencySeconds(), 30.400000000000002);
  EXPECT_DOUBLE_EQ(Nemotron3Config::ultraLow.chunkSeconds(), 0.24);
  EXPECT_DOUBLE_EQ(Nemotron3Config::ultraLow.latencySeconds(), 0.32);
  EXPECT_EQ(Nemotron3Config::fast.packedFrames(), 317);
  EXPECT_EQ(Nemotron3Config::low.packedFrames(), 541);
  // 104 mel frames is 13 encoder frames of 8 mel frames each.
  EXPECT_EQ(Nemotron3Config::fast.chunkMelFrames(), 104);
  EXPECT_EQ(Nemotron3Config::offline.outputFrameSeconds(), 0.01f);
}

TEST(Nemotron3StreamingState, FullSizeZeroedArraysAndOverflowRefused) {
  const Nemotron3StreamingState low(Nemotron3Config::low);
  // 135168 = 264 × 512 values and 2112 = 264 × 8 predictions, all zero at construction.
  EXPECT_EQ(low.spkcache, std::vector<float>(135168, 0.0f));
  EXPECT_EQ(low.fifo, std::vector<float>(135168, 0.0f));
  EXPECT_EQ(low.spkcachePreds, std::vector<float>(2112, 0.0f));
  EXPECT_EQ(low.fifoPreds, std::vector<float>(2112, 0.0f));
  EXPECT_EQ(low.spkcacheLength + low.fifoLength, 0);
  EXPECT_FALSE(low.spkcacheCompressed);
  const Nemotron3StreamingState fast(Nemotron3Config::fast);
  // 20480 = 40 × 512 and 320 = 40 × 8.
  EXPECT_EQ(fast.fifo.size(), 20480u);
  EXPECT_EQ(fast.fifoPreds.size(), 320u);

  auto huge = Nemotron3Config::fast;
  // Half of the int64 maximum overflows once it is multiplied into a buffer size. A negative FIFO
  // length is the other refused input.
  huge.spkcacheLen = std::numeric_limits<int64_t>::max() / 2;
  auto negative = Nemotron3Config::fast;
  negative.fifoLen = -1;
  for (const auto& bad : {huge, negative}) {
    EXPECT_TRUE(bad.sizeProblem().has_value());
    try {
      Nemotron3StreamingState state(bad);
      ADD_FAILURE();
    } catch (const Nemotron3Error& e) {
      EXPECT_EQ(e.code(), Nemotron3Error::Code::invalidState);
      // rfind with position 0 can only match at the start, so this checks the message prefix.
      EXPECT_EQ(std::string(e.what()).rfind("Invalid Nemotron 3 diarization state: ", 0), 0u);
    }
  }
  EXPECT_FALSE(Nemotron3Config::offline.sizeProblem());
}

}  // namespace
