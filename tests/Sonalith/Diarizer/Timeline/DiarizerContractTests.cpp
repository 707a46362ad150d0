/*
 * Runs the shared DiarizerContract typed suite against ScriptedDiarizer, through a factory that
 * makes the diarizer and supplies the audio each contract case needs. One direct test checks how
 * the scripted diarizer splits frames between tentative and finalized, and that finalizeSession
 * commits the rest.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tests/Sonalith/Diarizer/Timeline/ScriptedDiarizer.hpp"
#include "tests/support/DiarizerContract.hpp"

namespace {

using parlune::testing::ScriptedDiarizer;

// Every member is static, as the typed suite calls it through the type alone; the conversation is
// voice 0 followed by voice 1, and the silence is 16000 zero samples.
struct ScriptedDiarizerFactory {
  static std::unique_ptr<sonalith::Diarizer> make() { return std::make_unique<ScriptedDiarizer>(); }
  static std::vector<float> speech() { return ScriptedDiarizer::voice(1, 1.5); }
  static std::vector<float> conversation() {
    auto audio = ScriptedDiarizer::voice(0, 1.0);
    const auto second = ScriptedDiarizer::voice(1, 0.73, 0.05);
    audio.insert(audio.end(), second.begin(), second.end());
    return audio;
  }
  static std::vector<float> silence() { return std::vector<float>(16000); }
};

}  // namespace

namespace parlune::testing {
INSTANTIATE_TYPED_TEST_SUITE_P(Scripted, DiarizerContract, ::testing::Types<ScriptedDiarizerFactory>);
}  // namespace parlune::testing

namespace {

// The scripted diarizer is checked too: its sessions must show what the suite is about.
TEST(ScriptedDiarizer, KeepsTheLastFramesTentativeUntilTheSessionEnds) {
  ScriptedDiarizer d;
  const auto update = d.process(ScriptedDiarizer::voice(0, 0.5, 0));
  ASSERT_TRUE(update);
  // The 50 frames of the half-second clip split into 48 finalized and 2 tentative, and voice 0's
  // tentative segment reaches frame 50.
  EXPECT_EQ(update->chunkResult.finalizedFrameCount, 48);
  EXPECT_EQ(update->chunkResult.tentativeFrameCount, 2);
  ASSERT_EQ(update->tentativeSegments.size(), 1u);
  EXPECT_EQ(update->tentativeSegments[0].speakerIndex, 0);
  EXPECT_EQ(update->tentativeSegments[0].endFrame, 50);
  const auto last = d.finalizeSession();
  ASSERT_TRUE(last);
  // After the session ends, no frame is tentative and voice 0's one segment is finalized.
  EXPECT_EQ(d.timeline()->numTentativeFrames(), 0);
  EXPECT_EQ(d.timeline()->speakers().at(0)->finalizedSegmentCount(), 1);
}

}  // namespace
