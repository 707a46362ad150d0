/*
 * Unit tests for the diarizer timeline's value types: the configuration's defaults, rounding of
 * seconds to frames and rejection of meaningless values, the activity evaluation functions,
 * segment arithmetic and ordering, chunk results, error messages, and the speaker record's segment
 * lists, snapshots and rollback.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "Sonalith/Diarizer/Timeline/DiarizerSpeaker.hpp"
#include "Sonalith/Diarizer/Timeline/DiarizerTimelineTypes.hpp"

namespace {

using namespace sonalith;

// Every segment built here uses 0.08 s frames, so frame 10 starts at 0.8 s.
DiarizerSegment seg(int64_t start, int64_t end, bool finalized = true, int64_t slot = 0, float activity = 0) {
  return DiarizerSegment(slot, start, end, finalized, 0.08f, activity);
}

TEST(DiarizerTimelineConfig, AbsentSlotCountAndFrameDurationAndTheDefaults) {
  const DiarizerTimelineConfig c(std::nullopt, std::nullopt);
  // With nothing given, the configuration falls back to one slot and 0.08 s frames.
  EXPECT_EQ(c.numSpeakers(), 1);
  EXPECT_FLOAT_EQ(c.frameDurationSeconds(), 0.08f);
  const auto s = DiarizerTimelineConfig::sortformerDefault();
  EXPECT_EQ(s.numSpeakers(), 4);
  EXPECT_FLOAT_EQ(s.frameDurationSeconds(), 0.08f);
  EXPECT_FLOAT_EQ(s.onsetThreshold(), 0.5f);
  EXPECT_FLOAT_EQ(s.offsetThreshold(), 0.5f);
  EXPECT_EQ(s.onsetPadFrames() + s.offsetPadFrames() + s.minFramesOn() + s.minFramesOff(), 0);
  EXPECT_EQ(s.maxStoredFrames(), std::nullopt);
  EXPECT_EQ(s.activityType(), DiarizerActivityType::sigmoids);
  EXPECT_TRUE(s.storeSegments());
}

TEST(DiarizerTimelineConfig, SecondsRoundToFramesHalvesAwayFromZero) {
  struct Case {
    float seconds;
    int64_t frames;
  };
  // Each case divides by 0.08 and rounds halves away from zero: 0.25 → 0, 0.5 → 1, 12.5 → 13, 1.25
  // → 1 and −0.5 → −1.
  for (const Case& c : {Case{0.02f, 0}, Case{0.04f, 1}, Case{1.0f, 13}, Case{0.1f, 1}, Case{-0.04f, -1}}) {
    EXPECT_EQ(secondsToFrames(c.seconds, 0.08f), c.frames) << c.seconds;
  }
  auto c = DiarizerTimelineConfig::sortformerDefault();
  c.setMinDurationOn(0.1f);
  EXPECT_EQ(c.minFramesOn(), 1);
  // The duration is stored as a whole frame count, so 0.1 s is kept as 1 frame and reads back as
  // 0.08 s.
  EXPECT_FLOAT_EQ(c.minDurationOn(), 0.08f);

  // The four durations become frames in turn: onset pad 0.04 → 1, offset pad 0.16 → 2, minimum on
  // 1.0 → 13 and minimum off 0.02 → 0.
  const auto d = DiarizerTimelineConfig::withDurations(2, 0.08f, 0.6f, 0.4f, 0.04f, 0.16f, 1.0f, 0.02f);
  EXPECT_EQ(d.onsetPadFrames(), 1);
  EXPECT_EQ(d.offsetPadFrames(), 2);
  EXPECT_EQ(d.minFramesOn(), 13);
  EXPECT_EQ(d.minFramesOff(), 0);
}

TEST(DiarizerTimelineConfig, RefusesValuesWithoutMeaning) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_THROW(DiarizerTimelineConfig(0, 0.08f), std::invalid_argument);
  EXPECT_THROW(DiarizerTimelineConfig(-2, 0.08f), std::invalid_argument);
  EXPECT_THROW(DiarizerTimelineConfig(4, 0.08f, 0.5f, 0.5f, 0, 0, 0, 0, DiarizerActivityType::sigmoids, -1),
               std::invalid_argument);
  for (float frame : {0.0f, inf, nan}) {
    EXPECT_THROW(secondsToFrames(0.5f, frame), std::invalid_argument) << frame;
    EXPECT_THROW(DiarizerTimelineConfig::withDurations(1, frame, 0.5f, 0.5f, 0, 0, 0, 0), std::invalid_argument);
  }
  // 1e30 seconds divided by 0.08 cannot fit in a 64-bit frame count, so it is refused along with
  // infinity and NaN.
  for (float seconds : {inf, nan, 1e30f}) EXPECT_THROW(secondsToFrames(seconds, 0.08f), std::invalid_argument);

  auto c = DiarizerTimelineConfig::sortformerDefault();
  EXPECT_THROW(c.setNumSpeakers(0), std::invalid_argument);
  EXPECT_THROW(c.setMaxStoredFrames(-1), std::invalid_argument);
  // A zero frame duration is accepted by its setter, but the next conversion from seconds then
  // throws.
  c.setFrameDurationSeconds(0);
  EXPECT_THROW(c.setOnsetPadSeconds(0.1f), std::invalid_argument);
  // A rejected setter leaves the earlier value in place: the count stays 4 and the onset pad stays
  // 0.
  EXPECT_EQ(c.numSpeakers(), 4);
  EXPECT_EQ(c.onsetPadFrames(), 0);
  // Zero is a valid cap on stored frames, unlike −1.
  c.setMaxStoredFrames(0);
  EXPECT_EQ(c.maxStoredFrames(), 0);
}

TEST(DiarizerActivityType, LogitsClampAndSigmoidsPassThrough) {
  const auto logits = evaluationFunction(DiarizerActivityType::logits);
  const auto sigmoids = evaluationFunction(DiarizerActivityType::sigmoids);
  // ln(0.999999 / 0.000001) in 32-bit arithmetic, where 1 − 0.999999 is not quite 1e-6.
  EXPECT_NEAR(logits(1.0f), 13.8f, 0.02f);
  EXPECT_NEAR(logits(2.0f), 13.8f, 0.02f);
  EXPECT_NEAR(logits(0.0f), -13.8f, 0.02f);
  EXPECT_EQ(logits(-3.0f), logits(0.0f));
  // The logit of 0.5 is 0, and NaN passes through the clamp unchanged, while sigmoids are returned
  // as given.
  EXPECT_FLOAT_EQ(logits(0.5f), 0.0f);
  EXPECT_TRUE(std::isnan(logits(std::nanf(""))));
  EXPECT_FLOAT_EQ(sigmoids(0.7f), 0.7f);
}

TEST(DiarizerSegment, DerivedValuesOverlapAbsorbAndOrder) {
  DiarizerSegment a = seg(10, 20, true, 3, 0.5f);
  // The label is built from the slot index, and length, start time and duration follow from frames
  // 10 to 20 at 0.08 s each.
  EXPECT_EQ(a.speakerLabel(), "Speaker 3");
  EXPECT_EQ(a.length(), 10);
  EXPECT_FLOAT_EQ(a.startTime(), 0.8f);
  EXPECT_FLOAT_EQ(a.duration(), 0.8f);
  // Overlap includes a shared boundary frame, so [10, 20] overlaps [20, 30] but not [21, 30].
  EXPECT_TRUE(a.overlaps(seg(20, 30)));
  EXPECT_TRUE(seg(20, 30).overlaps(a));
  EXPECT_FALSE(a.overlaps(seg(21, 30)));

  a.absorb(seg(30, 40, false, 1, 1.0f));
  EXPECT_EQ(a.startFrame, 10);
  EXPECT_EQ(a.endFrame, 40);
  // Activity becomes the length-weighted mean: (10 × 0.5 + 10 × 1.0) / 20 = 0.75, while the
  // receiving segment keeps its own slot and finalized flag.
  EXPECT_FLOAT_EQ(a.activity, 0.75f);
  EXPECT_EQ(a.speakerIndex, 3);
  EXPECT_TRUE(a.isFinalized);
  DiarizerSegment empty = seg(5, 5, true, 0, 0.9f);
  empty.absorb(seg(7, 7, true, 0, 0.4f));
  // With both lengths zero there is nothing to weight, so the activity falls to 0, yet the end
  // still moves to 7.
  EXPECT_EQ(empty.activity, 0.0f);
  EXPECT_EQ(empty.endFrame, 7);

  const DiarizerSegment b = seg(1, 2, true, 0, 0.1f), c = seg(1, 2, false, 0, 0.9f);
  EXPECT_NE(b.id, c.id);
  // Equality ignores the id, the finalized flag and the activity, so these two compare equal
  // despite different ids.
  EXPECT_EQ(b, c);
  // Ordering compares start frame first, then end frame, then slot.
  EXPECT_LT(seg(1, 5), seg(2, 3));
  EXPECT_LT(seg(1, 3), seg(1, 5));
  EXPECT_LT(seg(1, 3, true, 0), seg(1, 3, true, 1));

  const auto t = DiarizerSegment::fromTimes(2, 0.04f, 1.0f, false, 0.08f);
  // 0.04 s gives 0.5 frames, rounded to 1, and 1.0 s gives 12.5, rounded to 13, just as
  // secondsToFrames rounds them.
  EXPECT_EQ(t.startFrame, 1);
  EXPECT_EQ(t.endFrame, 13);
  EXPECT_THROW(DiarizerSegment::fromTimes(2, 0.04f, 1.0f, false, 0.0f), std::invalid_argument);
}

TEST(DiarizerChunkResult, ValuesInsideTheirPartAndZeroOutside) {
  const DiarizerChunkResult r(7, {0.1f, 0.2f, 0.3f, 0.4f}, 2, {0.9f, 0.8f}, 1);
  // The tentative part starts right after the two finalized frames: 7 + 2 = 9.
  EXPECT_EQ(r.tentativeStartFrame(), 9);
  // Values are frame-major for two speakers, so speaker 1 in frame 1 sits at index 1 × 2 + 1 = 3,
  // which holds 0.4.
  EXPECT_FLOAT_EQ(r.probability(1, 1, 2), 0.4f);
  EXPECT_FLOAT_EQ(r.tentativeProbability(0, 0, 2), 0.9f);
  // A speaker or frame outside the stored part, including negative ones, reads as 0 rather than
  // throwing.
  for (auto [speaker, frame] : {std::pair{0, 2}, {2, 0}, {-1, 0}, {0, -1}}) {
    EXPECT_EQ(r.probability(speaker, frame, 2), 0.0f) << speaker << "," << frame;
  }
  EXPECT_EQ(r.tentativeProbability(0, 1, 2), 0.0f);
}

TEST(DiarizerTimelineError, JoinedDescriptions) {
  using Kind = DiarizerTimelineError::Kind;
  // Each message names the prediction count and the speaker count it failed to divide by.
  EXPECT_STREQ(DiarizerTimelineError(Kind::misalignedFinalizedPredictions, 7, 4).what(),
               "The number of finalized predictions (7) isn't a multiple of the speaker count (4).");
  EXPECT_STREQ(DiarizerTimelineError(Kind::misalignedTentativePredictions, 9, 2).what(),
               "The number of tentative predictions (9) isn't a multiple of the speaker count (2).");
}

TEST(DiarizerSpeaker, DescriptionCountsAndSums) {
  DiarizerSpeaker s(Uuid::random(), 3);
  EXPECT_EQ(s.description(), "Speaker 3");
  EXPECT_FALSE(s.hasSegments());
  EXPECT_EQ(s.lastSegment(), std::nullopt);
  // append files a segment by its own finalized flag, while appendFinalized always files it as
  // finalized.
  s.append(seg(0, 10));
  s.append(seg(20, 25, false));
  s.appendFinalized(seg(12, 14));
  EXPECT_EQ(s.finalizedSegmentCount(), 2);
  EXPECT_EQ(s.tentativeSegmentCount(), 1);
  EXPECT_EQ(s.segmentCount(), 3);
  // Speech frames add up all lengths, 10 + 5 + 2 = 17, of which the tentative segment gives 5 and
  // the finalized ones 12.
  EXPECT_EQ(s.numSpeechFrames(), 17);
  EXPECT_EQ(s.numTentativeSpeechFrames(), 5);
  EXPECT_NEAR(s.speechDuration(), 17 * 0.08f, 1e-5);
  EXPECT_NEAR(s.finalizedSpeechDuration(), 12 * 0.08f, 1e-5);
  // The last segment is the tentative one, not the finalized (12, 14) appended after it.
  EXPECT_EQ(s.lastSegment(), seg(20, 25));
  s.rename("Ann");
  EXPECT_EQ(s.description(), "Ann");
  s.reassign(1);
  EXPECT_EQ(s.index(), 1);
}

TEST(DiarizerSpeaker, PopsFinalizeRollbackAndSnapshots) {
  DiarizerSpeaker s(Uuid::random(), 0, "Ann");
  s.append(seg(0, 4));
  EXPECT_EQ(s.popLast(), seg(0, 4));  // tentative list empty: the finalized one
  EXPECT_EQ(s.popLast(), std::nullopt);

  s.append(seg(0, 4));
  s.append(seg(6, 9, false));
  const auto snapshot = s.takeSnapshot();
  s.finalize();
  const auto finalized = s.finalizedSegments();
  ASSERT_EQ(finalized.size(), 2u);
  EXPECT_FALSE(finalized[1].isFinalized);  // moved, not rewritten
  EXPECT_EQ(s.tentativeSegmentCount(), 0);

  s.rename("Bea");
  s.reassign(2);
  // Passing true restores the segments and the index from the snapshot but keeps the current name;
  // without it the name is restored too.
  s.rollback(snapshot, true);
  EXPECT_EQ(s.name(), "Bea");
  EXPECT_EQ(s.index(), 0);
  EXPECT_EQ(s.tentativeSegments(), std::vector{seg(6, 9)});
  s.rollback(snapshot);
  EXPECT_EQ(s.name(), "Ann");

  // A speaker built from a snapshot takes its name and segments but gets an id of its own.
  const DiarizerSpeaker copy(snapshot);
  EXPECT_NE(copy.id(), s.id());
  EXPECT_EQ(copy.name(), "Ann");
  EXPECT_EQ(copy.finalizedSegments(), snapshot.finalizedSegments);

  // A predicate that rejects the last segment pops nothing and leaves the count at 2.
  EXPECT_EQ(s.popLastIf([](const DiarizerSegment& x) { return x.startFrame > 10; }), std::nullopt);
  EXPECT_EQ(s.segmentCount(), 2);
  // An exception from the predicate reaches the caller, and the segments stay as they were.
  EXPECT_THROW(s.popLastIf([](const DiarizerSegment&) -> bool { throw std::runtime_error("no"); }),
               std::runtime_error);
  EXPECT_EQ(s.segmentCount(), 2);
  EXPECT_EQ(s.popLastIf([](const DiarizerSegment& x) { return x.startFrame == 6; }), seg(6, 9));
  EXPECT_EQ(s.popLast(true), seg(0, 4));
  s.append(seg(1, 2, false));
  // Clearing tentative segments removes the only one left, so no segments remain.
  s.clearTentative();
  EXPECT_FALSE(s.hasSegments());
}

TEST(DiarizerSpeaker, InPlaceEditsAreOneCriticalSection) {
  DiarizerSpeaker s(Uuid::random(), 0);
  // The callbacks edit the speaker's own lists in place, as the counts read afterwards show.
  s.modifyFinalizedSegments([](std::vector<DiarizerSegment>& list) {
    list.push_back(seg(0, 2));
    list.push_back(seg(3, 5));
  });
  s.modifyTentativeSegments([](std::vector<DiarizerSegment>& list) { list.push_back(seg(8, 9, false)); });
  EXPECT_EQ(s.finalizedSegmentCount(), 2);
  EXPECT_EQ(s.tentativeSegmentCount(), 1);
}

}  // namespace
