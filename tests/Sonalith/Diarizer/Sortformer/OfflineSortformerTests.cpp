/*
 * Tests the offline Sortformer diarizer. It covers how the stitcher aligns a window's speaker
 * slots to the global ones, how many windows processComplete uses and whether they cover every
 * frame, DER on random timelines at two sample rates, and refusal without models or with models
 * built for another window.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Sonalith/Diarizer/Scoring/DiarizationDER.hpp"
#include "Sonalith/Diarizer/Sortformer/Offline/SortformerSpeakerStitcher.hpp"
#include "tests/Sonalith/Diarizer/LSEEND/LSEENDFixtures.hpp"
#include "tests/Sonalith/Diarizer/Sortformer/SortformerFixtures.hpp"

namespace {

using namespace parlune::testing;
using sonalith::OfflineSortformerConfig;
using sonalith::SortformerError;
namespace Stitcher = sonalith::SortformerSpeakerStitcher;

// Data is frame-major, frames × speakers. The expected entry for each window speaker is the global
// slot whose activity it matches. In "three of four moved", window speaker 0 sounds in frame 0 as
// global 2 does, so the result starts with 2. Degenerate input, a tie, silence or NaN gives the
// identity.
TEST(SortformerSpeakerStitcher, FindsTheBestOrderAndFallsBackToTheIdentity) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Row {
    const char* what;
    std::vector<float> global, window;
    int64_t frames, speakers;
    std::vector<int64_t> expected;
  };
  for (const auto& r : std::vector<Row>{
           {"exchanged", {0.9f, 0.1f}, {0.2f, 0.8f}, 1, 2, {1, 0}},
           {"no frames", {0.9f, 0.1f}, {0.2f, 0.8f}, 0, 2, {0, 1}},
           {"no speakers", {}, {}, 1, 0, {}},
           {"too short", {0.9f, 0.1f}, {0.2f}, 1, 2, {0, 1}},
           {"silent global", {0, 0, 0, 0}, {0.2f, 0.8f, 0.9f, 0.1f}, 2, 2, {0, 1}},
           {"a tie", {1, 1}, {1, 1}, 1, 2, {0, 1}},
           {"one speaker", {0.5f}, {0.7f}, 1, 1, {0}},
           {"NaN where global is silent", {0.9f, 0}, {0.1f, nan}, 1, 2, {0, 1}},
           {"three of four moved", {0, 0, 0.9f, 0, 0.9f, 0, 0, 0, 0, 0, 0, 0.8f},
            {0.9f, 0, 0, 0, 0, 0.9f, 0, 0, 0, 0, 0.8f, 0}, 3, 4, {2, 0, 3, 1}}}) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(Stitcher::alignment(r.global, r.window, r.frames, r.speakers), r.expected);
  }
}

// Centre-mode frames: the 512-point frames padded by half their size at both ends, every 160 samples.
int64_t melFrames(size_t samples) { return (static_cast<int64_t>(samples) + 112) / 160 + 1; }

// 3071·160−113 samples give 3071 mel frames and fit one window, while 3071·160 samples give 3072
// mel frames and need a second window.
TEST(OfflineSortformerDiarizer, WindowsCoverEveryFrameOfTheRecording) {
  struct Row {
    const char* what;
    size_t samples;
    int64_t overlap;
    int64_t windows;
  };
  for (const auto& r : std::vector<Row>{{"one sample", 1, 100, 1},
                                        {"below one window", 3071 * 160 - 113, 100, 1},
                                        {"exactly one window of mel frames", 3071 * 160, 100, 2},
                                        {"a minute", 960000, 100, 3},
                                        {"back to back", 960000, 0, 2},
                                        {"overlap beyond the window", 560000, 384, 55}}) {
    SCOPED_TRACE(r.what);
    auto d = offlineDiarizer(OfflineSortformerConfig(sonalith::ModelNames::Sortformer::ModelPrecision::fp16, r.overlap));
    const auto audio = voiceAudio({{1, 0.5, 0.5 + r.samples / 32000.0}}, r.samples / 16000.0, 16000);
    const auto timeline = d->processComplete(audio);
    EXPECT_EQ(d->lastWindowCount(), r.windows);
    // Eight mel frames make one model frame, rounded up. For example, 960000 samples give 6001 mel
    // frames and so 751 finalized frames.
    EXPECT_EQ(timeline->numFinalizedFrames(), (melFrames(audio.size()) + 7) / 8);
    EXPECT_EQ(timeline->numTentativeFrames(), 0);
  }
  auto d = offlineDiarizer();
  // An empty recording uses no window and gives no frame.
  const auto empty = d->processComplete(std::vector<float>{});
  EXPECT_EQ(empty->numFrames(), 0);
  EXPECT_EQ(d->lastWindowCount(), 0);
}

struct TruthCase {
  uint32_t seed;
  double seconds;
  double rate;
  int speakers;
};

// Turns short enough that every voice of a stretch sounds in each window overlap (8 s): the
// stitcher sees only the overlap, so a voice silent through it could not be told apart.
SpeakerTimeline stitchableTimeline(const TruthCase& c) {
  SpeakerTimelineOptions options;
  options.speakers = c.speakers;
  options.seconds = c.seconds;
  // Short turns and pauses keep every voice audible inside each 8 s overlap.
  options.maxTurnSeconds = 3.5;
  options.maxPauseSeconds = 0.5;
  return SpeakerTimeline::random(c.seed, options);
}

class OfflineSortformerTruth : public ::testing::TestWithParam<TruthCase> {};

// The model numbers voices per window; stitched, the recording keeps one label per voice.
TEST_P(OfflineSortformerTruth, StitchedWindowsScoreBelowTwoPercentWithoutConfusion) {
  const auto& c = GetParam();
  const auto truth = stitchableTimeline(c);
  auto d = offlineDiarizer();
  // The audio is made at the case's rate, and that rate is passed along with it.
  const auto timeline = d->processComplete(voiceAudio(truth.turns(), truth.seconds(), c.rate), c.rate);
  const auto r = sonalith::DiarizationDER::compute(truth.truth(), hypothesis(*timeline), 0.01, 0.25);
  EXPECT_LT(r.der, 0.02) << "miss " << r.miss << " false alarm " << r.falseAlarm;
  // Zero confusion means stitching kept one label per voice across all windows.
  EXPECT_EQ(r.confusion, 0);
}

INSTANTIATE_TEST_SUITE_P(Recordings, OfflineSortformerTruth,
                         ::testing::Values(TruthCase{31, 30, 16000, 4}, TruthCase{32, 120, 16000, 2},
                                           TruthCase{33, 300, 16000, 2}, TruthCase{34, 90, 44100, 2}),
                         [](const auto& info) {
                           // Names the instances after length and rate, such as "30s_16000".
                           return std::to_string(static_cast<int>(info.param.seconds)) + "s_" +
                                  std::to_string(static_cast<int>(info.param.rate));
                         });

TEST(OfflineSortformerDiarizer, RefusesToRunWithoutModelsOrWithModelsOfAnotherWindow) {
  sonalith::OfflineSortformerDiarizer bare;
  EXPECT_FALSE(bare.isAvailable());
  try {
    bare.processComplete(std::vector<float>(16000));
    ADD_FAILURE();
  } catch (const SortformerError& e) {
    EXPECT_EQ(e.code(), SortformerError::Code::notInitialized);
  }
  auto d = offlineDiarizer();
  try {
    d->initialize(sortformerBundle("Sortformer_v2.1"), platform::ComputeUnits::cpuOnly);
    ADD_FAILURE();
  } catch (const SortformerError& e) {
    EXPECT_EQ(e.code(), SortformerError::Code::configurationError);
  }
  EXPECT_EQ(d->processComplete(voiceAudio({{0, 0.5, 2.0}}, 3.0, 16000))->speakers().size(), 1u);
}

}  // namespace
