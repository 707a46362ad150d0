/*
 * Tests DiarizerTimeline, which turns per-frame, per-slot speech values into speaker segments.
 * Values are frame-major: frame f of slot s is at f * slots + s. addPredictions commits its
 * finalized values, while its tentative values appear only in the returned update and the records'
 * tentative lists until they are replaced or finalized. The tests pin down the segment rules, the
 * bound on stored frames, all-or-nothing errors, slot handling, snapshots, rollback, resets and
 * rebuild. A random test then checks that cutting a stream into pieces gives the same finalized
 * segments as feeding it in one block.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "Sonalith/Diarizer/Timeline/DiarizerTimeline.hpp"

namespace {

using namespace sonalith;

using Values = std::vector<float>;
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Equality ignores activity, which expectActivities checks separately and with a tolerance.
struct Span {
  int64_t start;
  int64_t end;
  float activity = -1;  // below 0: not checked
  bool operator==(const Span& o) const { return start == o.start && end == o.end; }
};

std::ostream& operator<<(std::ostream& out, const Span& s) {
  return out << "[" << s.start << ", " << s.end << ")@" << s.activity;
}

// Only segments of the given slot are kept, in their original order.
std::vector<Span> spans(const std::vector<DiarizerSegment>& segments, int64_t slot = 0) {
  std::vector<Span> out;
  for (const auto& s : segments) {
    if (s.speakerIndex == slot) out.push_back({s.startFrame, s.endFrame, s.activity});
  }
  return out;
}

void expectActivities(const std::vector<Span>& actual, const std::vector<Span>& expected) {
  // ASSERT stops the test on a length mismatch before the loop indexes into actual.
  ASSERT_EQ(actual, expected);
  for (size_t i = 0; i < expected.size(); ++i) {
    if (expected[i].activity >= 0) {
      EXPECT_NEAR(actual[i].activity, expected[i].activity, 1e-6) << i;
    }
  }
}

DiarizerTimelineConfig oneSlot() { return DiarizerTimelineConfig::defaults(1, 0.08f); }

// The finalized segments of slot 0 once the whole stream is final.
std::vector<Span> finalSpans(const DiarizerTimelineConfig& config, const Values& values) {
  // Passing true finalizes the whole stream; a missing slot-0 record means no segments.
  DiarizerTimeline timeline(values, config, true);
  const auto speakers = timeline.speakers();
  if (!speakers.contains(0)) return {};
  return spans(speakers.at(0)->finalizedSegments());
}

// Both diarizer examples fed one frame per call: what each call finalizes and what is
// tentative after it.
struct Step {
  float value;
  std::vector<Span> finalized;
  std::vector<Span> tentative;
};

void runSteps(DiarizerTimeline& timeline, const std::vector<Step>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    // Each call passes one finalized frame and no tentative values.
    const auto update = timeline.addPredictions(Values{steps[i].value}, {});
    expectActivities(spans(update.finalizedSegments), steps[i].finalized);
    expectActivities(spans(update.tentativeSegments), steps[i].tentative);
  }
}

TEST(DiarizerTimeline, WorkedExampleFrameForFrame) {
  DiarizerTimeline timeline(oneSlot());
  // Here 0.7 opens a run at frame 1 and 0.8 extends it, so the activity is their mean: (0.7 + 0.8)
  // / 2 = 0.75. Then 0.3 closes [1, 3), and 0.6 opens [4, 5), which 0.1 closes. A run still open
  // after the last value shows as tentative even though its frames are final.
  runSteps(timeline, {{0.2f, {}, {}},
                      {0.7f, {}, {{1, 2, 0.7f}}},
                      {0.8f, {}, {{1, 3, 0.75f}}},
                      {0.3f, {{1, 3, 0.75f}}, {}},
                      {0.6f, {}, {{4, 5, 0.6f}}},
                      {0.1f, {{4, 5, 0.6f}}, {}}});
  // The whole block at once gives the same two segments, [1, 3) emitted when frame 4 starts a run.
  DiarizerTimeline whole(oneSlot());
  const auto update = whole.addPredictions(Values{0.2f, 0.7f, 0.8f, 0.3f, 0.6f, 0.1f}, {});
  expectActivities(spans(update.finalizedSegments), {{1, 3, 0.75f}, {4, 5, 0.6f}});
  EXPECT_TRUE(update.tentativeSegments.empty());
}

TEST(DiarizerTimeline, WorkedExampleWithABridgedGap) {
  auto config = oneSlot();
  config.setMinFramesOff(1);
  DiarizerTimeline timeline(config);
  // Here minFramesOff is 1, so the single 0.3 frame may be bridged and [1, 3) stays held. The 0.6
  // at frame 4 joins it into [1, 5) with activity (0.7 + 0.8 + 0.6) / 3 = 0.7, which leaves the
  // gap frame out of the mean.
  runSteps(timeline, {{0.2f, {}, {}},
                      {0.7f, {}, {{1, 2, 0.7f}}},
                      {0.8f, {}, {{1, 3, 0.75f}}},
                      {0.3f, {}, {{1, 3, 0.75f}}},
                      {0.6f, {}, {{1, 5, 0.7f}}},
                      {0.1f, {}, {{1, 5, 0.7f}}}});
  // Horizon 5: [1, 5) is still held; a tentative pass over no frames reports it.
  const auto update = timeline.addPredictions({}, {});
  EXPECT_TRUE(update.finalizedSegments.empty());
  expectActivities(spans(update.tentativeSegments), {{1, 5, 0.7f}});
  timeline.finalize();
  const auto record = timeline.speakers().at(0);
  // finalize turns the held segment into one finalized segment and leaves no tentative one.
  ASSERT_EQ(record->finalizedSegmentCount(), 1);
  EXPECT_FALSE(record->finalizedSegments()[0].isFinalized);
  EXPECT_EQ(record->tentativeSegmentCount(), 0);
  // The whole stream in one block ends the same way.
  expectActivities(finalSpans(config, {0.2f, 0.7f, 0.8f, 0.3f, 0.6f, 0.1f}), {{1, 5, 0.7f}});
}

TEST(DiarizerTimeline, SegmentRulesOfOneSlot) {
  struct Case {
    const char* name;
    float onset, offset;
    int64_t onsetPad, offsetPad, minOn, minOff;
    Values values;
    std::vector<Span> expected;
  };
  // The rows show that a value equal to the onset starts nothing, while a value equal to the
  // offset keeps a run. Onset padding can move a start below zero, for example [1, 2) with pad 3
  // becomes [-2, 2). A gap is bridged only when it is no longer than minFramesOff. NaN ends a run.
  // A short run that would join a held segment is dropped instead.
  const std::vector<Case> cases = {
      {"a value at the onset threshold starts nothing", 0.5f, 0.5f, 0, 0, 0, 0, {0.5f, 0.5f, 0.2f}, {}},
      {"a value at the offset threshold keeps the run", 0.5f, 0.3f, 0, 0, 0, 0, {0.6f, 0.3f, 0.3f, 0.2f}, {{0, 3}}},
      {"two frames pass minFramesOn 2", 0.5f, 0.5f, 0, 0, 2, 0, {0.2f, 0.7f, 0.7f, 0.2f}, {{1, 3}}},
      {"one frame fails minFramesOn 2", 0.5f, 0.5f, 0, 0, 2, 0, {0.2f, 0.7f, 0.2f, 0.2f}, {}},
      {"onset pad 3 starts before frame 0", 0.5f, 0.5f, 3, 0, 0, 0, {0.2f, 0.7f, 0.2f}, {{-2, 2}}},
      {"offset pad 2", 0.5f, 0.5f, 0, 2, 0, 0, {0.7f, 0.2f, 0.2f, 0.2f, 0.2f}, {{0, 3}}},
      {"a gap of minFramesOff is bridged", 0.5f, 0.5f, 0, 0, 0, 2, {0.7f, 0.2f, 0.2f, 0.7f, 0.2f}, {{0, 4}}},
      {"a longer gap is not", 0.5f, 0.5f, 0, 0, 0, 1, {0.7f, 0.2f, 0.2f, 0.7f, 0.2f}, {{0, 1}, {3, 4}}},
      {"NaN ends a run and starts none", 0.5f, 0.5f, 0, 0, 0, 0, {0.7f, kNaN, kNaN, 0.7f}, {{0, 1}, {3, 4}}},
      {"a run open at the end becomes final", 0.5f, 0.5f, 0, 1, 0, 0, {0.2f, 0.7f, 0.7f}, {{1, 4}}},
      {"a short run joining a held segment is dropped", 0.5f, 0.5f, 0, 0, 2, 5,
       {0.7f, 0.7f, 0.2f, 0.7f, 0.2f}, {{0, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The arguments after the slot count and 0.08 follow the Case fields: onset, offset, onset
    // pad, offset pad, minFramesOn, minFramesOff.
    const DiarizerTimelineConfig config(1, 0.08f, c.onset, c.offset, c.onsetPad, c.offsetPad, c.minOn, c.minOff);
    EXPECT_EQ(finalSpans(config, c.values), c.expected);
  }
}

TEST(DiarizerTimeline, TrailingSegmentOfARunThroughTheTentativeFrames) {
  struct Case {
    int64_t minOn;
    std::vector<Span> tentative;
  };
  // A run of four frames, 1 to 4 (the last fed), offset pad 1: trailing end 6.
  for (const Case& c : {Case{0, {{1, 6}}}, Case{4, {{1, 6}}}, Case{5, {}}}) {
    SCOPED_TRACE(c.minOn);
    DiarizerTimeline timeline(DiarizerTimelineConfig(1, 0.08f, 0.5f, 0.5f, 0, 1, c.minOn, 0));
    const auto update = timeline.addPredictions(Values{0.2f, 0.7f, 0.7f}, Values{0.8f, 0.9f});
    EXPECT_TRUE(update.finalizedSegments.empty());
    EXPECT_EQ(spans(update.tentativeSegments), c.tentative);
  }
}

TEST(DiarizerTimeline, OnlyTentativeValuesChangeNothingFinal) {
  // Slot 0 holds a committed segment that a later run could still join; slot 1 is mid-run.
  DiarizerTimeline timeline(DiarizerTimelineConfig(2, 0.08f, 0.5f, 0.5f, 0, 0, 0, 10));
  // With two slots, slot 0 reads 0.9, 0.9, 0.1, so [0, 2) is held by the long minFramesOff of 10;
  // slot 1 reads 0.1, 0.9, 0.9, so its run is still open after frame 2.
  timeline.addPredictions(Values{0.9f, 0.1f, 0.9f, 0.9f, 0.1f, 0.9f}, {});
  const auto before = timeline.takeSnapshot();
  const auto speakers = timeline.speakers();
  const auto finalizedBefore = speakers.at(0)->finalizedSegmentCount() + speakers.at(1)->finalizedSegmentCount();

  const auto update = timeline.addPredictions({}, Values{0.1f, 0.9f, 0.1f, 0.9f});
  const auto after = timeline.takeSnapshot();
  EXPECT_EQ(after.finalizedPredictions, before.finalizedPredictions);
  EXPECT_EQ(after.numFinalizedFrames, 3);
  EXPECT_EQ(after.scratches, before.scratches);
  EXPECT_EQ(speakers.at(0)->finalizedSegmentCount() + speakers.at(1)->finalizedSegmentCount(), finalizedBefore);
  EXPECT_TRUE(update.finalizedSegments.empty());
  // The held segment of slot 0 is reported as tentative, and slot 1's run reaches through
  // tentative frames 3 and 4.
  EXPECT_EQ(spans(update.tentativeSegments, 0), (std::vector<Span>{{0, 2}}));
  EXPECT_EQ(spans(update.tentativeSegments, 1), (std::vector<Span>{{1, 5}}));
  EXPECT_EQ(spans(speakers.at(1)->tentativeSegments(), 1), (std::vector<Span>{{1, 5}}));
  EXPECT_EQ(timeline.numTentativeFrames(), 2);
  // tentativeProbability takes slot then frame; frame 5 lies past the tentative frames and slot 2
  // does not exist, and both give NaN.
  EXPECT_FLOAT_EQ(timeline.tentativeProbability(1, 4), 0.9f);
  EXPECT_TRUE(std::isnan(timeline.tentativeProbability(1, 5)));
  EXPECT_TRUE(std::isnan(timeline.tentativeProbability(2, 3)));

  // Finalizing moves the tentative frames and segments over.
  timeline.finalize();
  EXPECT_EQ(timeline.numTentativeFrames(), 0);
  // finalize adds the 2 tentative frames to the 3 finalized ones.
  EXPECT_EQ(timeline.numFinalizedFrames(), 5);
  EXPECT_EQ(speakers.at(1)->tentativeSegmentCount(), 0);
  EXPECT_EQ(spans(speakers.at(1)->finalizedSegments(), 1), (std::vector<Span>{{1, 5}}));
  EXPECT_FLOAT_EQ(timeline.probability(1, 4), 0.9f);
}

TEST(DiarizerTimeline, StoredFramesBound) {
  auto config = DiarizerTimelineConfig::sortformerDefault();
  config.setMaxStoredFrames(10);
  DiarizerTimeline timeline(config);
  Values values(100);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) / 100;
  // 25 frames in pieces of 7, 11 and 7.
  timeline.addPredictions(std::span(values).subspan(0, 28), {});
  timeline.addPredictions(std::span(values).subspan(28, 44), {});
  timeline.addPredictions(std::span(values).subspan(72, 28), Values{1, 1, 1, 1});
  // Only the newest 10 frames are stored, 10 × 4 = 40 values, so frames 15 to 24 can be read;
  // numFrames also counts the one tentative frame.
  EXPECT_EQ(timeline.finalizedPredictions().size(), 40u);
  EXPECT_EQ(timeline.numFinalizedFrames(), 25);
  EXPECT_EQ(timeline.numFrames(), 26);
  EXPECT_TRUE(std::isnan(timeline.probability(2, 14)));
  // Frame 15 of slot 2 is values[15 * 4 + 2] = values[62].
  EXPECT_FLOAT_EQ(timeline.probability(2, 15), values[62]);
  EXPECT_FLOAT_EQ(timeline.probability(3, 24), values[99]);
  // Frame 25 is only tentative, which probability does not read; slots 4 and -1 are out of range.
  EXPECT_TRUE(std::isnan(timeline.probability(3, 25)));
  EXPECT_TRUE(std::isnan(timeline.probability(4, 20)));
  EXPECT_TRUE(std::isnan(timeline.probability(-1, 20)));

  config.setMaxStoredFrames(0);
  DiarizerTimeline none(config);
  // With a cap of 0, the 8 values make 2 frames and none are stored; tentative values are still
  // kept, and after finalize the count is 3 frames.
  none.addPredictions(std::span(values).subspan(0, 8), Values{1, 1, 1, 1});
  EXPECT_TRUE(none.finalizedPredictions().empty());
  EXPECT_EQ(none.tentativePredictions().size(), 4u);
  none.finalize();
  EXPECT_TRUE(none.finalizedPredictions().empty());
  EXPECT_EQ(none.numFinalizedFrames(), 3);
}

TEST(DiarizerTimeline, MisalignedListsChangeNothingAndTheFinalizedErrorWins) {
  using Kind = DiarizerTimelineError::Kind;
  struct Case {
    size_t finalized, tentative;
    Kind kind;
    int64_t count;
  };
  const auto config = DiarizerTimelineConfig::sortformerDefault();
  const std::vector<std::pair<const char*, std::function<void(DiarizerTimeline&, const Values&, const Values&)>>>
      entries = {
          {"addPredictions", [](DiarizerTimeline& t, const Values& f, const Values& v) { t.addPredictions(f, v); }},
          {"addChunk",
           [](DiarizerTimeline& t, const Values& f, const Values& v) {
             t.addChunk(DiarizerChunkResult(0, f, 1, v, 1));
           }},
          {"rebuild", [](DiarizerTimeline& t, const Values& f, const Values& v) { t.rebuild(f, v, false, true); }},
          {"initializer", [&](DiarizerTimeline&, const Values& f, const Values& v) { DiarizerTimeline(f, v, config); }},
      };
  // Seven tentative values are not whole frames of four. When both lists are misaligned, the
  // finalized list is the one reported, with its count of 5.
  for (const Case& c : {Case{8, 7, Kind::misalignedTentativePredictions, 7},
                        Case{5, 7, Kind::misalignedFinalizedPredictions, 5}}) {
    for (const auto& [name, feed] : entries) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(c.finalized) + "/" + std::to_string(c.tentative));
      DiarizerTimeline timeline(config);
      // The setup gives 2 finalized frames and one tentative frame, which every failed call must
      // leave exactly as they were.
      timeline.addPredictions(Values(8, 0.9f), Values(4, 0.9f));
      const auto before = timeline.takeSnapshot();
      const auto segments = timeline.speakers().at(0)->segmentCount();
      try {
        feed(timeline, Values(c.finalized, 0.1f), Values(c.tentative, 0.1f));
        ADD_FAILURE() << "no error";
      } catch (const DiarizerTimelineError& e) {
        EXPECT_EQ(e.kind(), c.kind);
        EXPECT_EQ(e.count(), c.count);
        EXPECT_EQ(e.speakerCount(), 4);
      }
      const auto after = timeline.takeSnapshot();
      EXPECT_EQ(after.finalizedPredictions, before.finalizedPredictions);
      EXPECT_EQ(after.tentativePredictions, before.tentativePredictions);
      EXPECT_EQ(after.numFinalizedFrames, 2);
      EXPECT_EQ(after.scratches, before.scratches);
      EXPECT_EQ(timeline.speakers().at(0)->segmentCount(), segments);
    }
  }
}

TEST(DiarizerTimeline, SlotChoiceOfTheNamingUpsert) {
  DiarizerTimeline timeline(DiarizerTimelineConfig::sortformerDefault());
  // A name with no slot takes the lowest free slot: 0, then 1, then 2.
  const auto a = timeline.upsertSpeaker("Ann", std::nullopt);
  const auto b = timeline.upsertSpeaker("Bea", std::nullopt);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->index(), 0);
  EXPECT_EQ(b->index(), 1);
  const auto c = timeline.upsertSpeaker("Cid", std::nullopt);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->index(), 2);
  EXPECT_EQ(timeline.speakers().at(2), c);

  EXPECT_EQ(timeline.upsertSpeaker(std::nullopt, 1), b);  // an absent name clears it
  EXPECT_EQ(b->name(), std::nullopt);
  EXPECT_EQ(timeline.upsertSpeaker("Ann 2", 0), a);
  EXPECT_EQ(a->name(), "Ann 2");

  // Dan fills slot 3, the last of four, so a further naming upsert finds no slot and returns null.
  ASSERT_TRUE(timeline.upsertSpeaker("Dan", std::nullopt));
  EXPECT_EQ(timeline.upsertSpeaker("Eve", std::nullopt), nullptr);
  // Slots -1 and 4 are out of range for both upserts and for removal.
  for (int64_t slot : {-1, 4}) {
    EXPECT_EQ(timeline.upsertSpeaker("Eve", slot), nullptr);
    EXPECT_EQ(timeline.upsertSpeaker(std::make_shared<DiarizerSpeaker>(Uuid::random(), 0), slot, true), nullptr);
    EXPECT_EQ(timeline.removeSpeaker(slot, true), nullptr);
  }
  EXPECT_EQ(timeline.speakers().size(), 4u);
  // Removal returns the removed record, and a second removal of the same slot returns null.
  EXPECT_EQ(timeline.removeSpeaker(3, false)->name(), "Dan");
  EXPECT_EQ(timeline.removeSpeaker(3, false), nullptr);
}

TEST(DiarizerTimeline, InstallingARecordWithAndWithoutTheRunInProgress) {
  struct Case {
    bool transfer;
    std::vector<Span> newTentative;
    std::vector<Span> afterMore;  // tentative segments of slot 0 after two more speech frames
  };
  for (const Case& c : {Case{true, {{1, 3}}, {{1, 5}}}, Case{false, {}, {{3, 5}}}}) {
    SCOPED_TRACE(c.transfer);
    DiarizerTimeline timeline(DiarizerTimelineConfig::defaults(2, 0.08f));
    // Slot 0 reads 0.1, 0.9, 0.9, so its run from frame 1 is open and shows as tentative [1, 3).
    timeline.addPredictions(Values{0.1f, 0.1f, 0.9f, 0.1f, 0.9f, 0.1f}, {});
    const auto old = timeline.speakers().at(0);
    ASSERT_EQ(old->tentativeSegmentCount(), 1);
    // The index 7 given here is replaced by the slot the record is installed in.
    const auto fresh = std::make_shared<DiarizerSpeaker>(Uuid::random(), 7, "Ann");
    EXPECT_EQ(timeline.upsertSpeaker(fresh, 0, c.transfer), fresh);
    EXPECT_EQ(fresh->index(), 0);
    EXPECT_EQ(timeline.speakers().at(0), fresh);
    EXPECT_EQ(spans(fresh->tentativeSegments()), c.newTentative);
    EXPECT_EQ(old->tentativeSegmentCount(), c.transfer ? 0 : 1);
    const auto update = timeline.addPredictions(Values{0.9f, 0.1f, 0.9f, 0.1f}, {});
    // With transfer the new record keeps the run and grows it to [1, 5). Without transfer the run
    // starts again at frame 3, and the old record keeps its stale tentative list.
    EXPECT_EQ(spans(update.tentativeSegments), c.afterMore);
    EXPECT_EQ(spans(fresh->tentativeSegments()), c.afterMore);
  }
  // Removing with clearing forgets the run as well.
  DiarizerTimeline timeline(oneSlot());
  timeline.addPredictions(Values{0.9f, 0.9f}, {});
  EXPECT_TRUE(timeline.removeSpeaker(0, true));
  // After removal with clearing, the closing frame finalizes nothing and creates no record.
  const auto update = timeline.addPredictions(Values{0.1f}, {});
  EXPECT_TRUE(update.finalizedSegments.empty());
  EXPECT_TRUE(timeline.speakers().empty());
}

TEST(DiarizerTimeline, WithoutStoredSegmentsUpdatesStillCarryThem) {
  auto config = DiarizerTimelineConfig::defaults(2, 0.08f);
  config.setStoreSegments(false);
  DiarizerTimeline timeline(config);
  // Slot 0's [0, 1) comes from finalized frames and slot 1's [2, 3) from the tentative frame, yet
  // no record is kept for either.
  const auto update = timeline.addPredictions(Values{0.9f, 0.1f, 0.1f, 0.1f}, Values{0.1f, 0.9f});
  EXPECT_EQ(spans(update.finalizedSegments, 0), (std::vector<Span>{{0, 1}}));
  EXPECT_EQ(spans(update.tentativeSegments, 1), (std::vector<Span>{{2, 3}}));
  EXPECT_TRUE(timeline.speakers().empty());
  EXPECT_FALSE(timeline.hasSegments());

  DiarizerTimeline stored(DiarizerTimelineConfig::defaults(2, 0.08f));
  stored.addPredictions(Values{0.9f, 0.9f, 0.1f, 0.1f}, {});
  const auto snapshot = stored.takeSnapshot();
  ASSERT_EQ(snapshot.speakers.size(), 2u);
  // Restoring under a config that stores no segments gives no records; with the original config,
  // the records come back with new ids, the same segments and both frames.
  EXPECT_TRUE(DiarizerTimeline(snapshot, config).speakers().empty());
  const DiarizerTimeline restored(DiarizerTimeline::ConfiguredSnapshot{stored.config(), snapshot});
  EXPECT_EQ(restored.speakers().size(), 2u);
  EXPECT_NE(restored.speakers().at(0)->id(), stored.speakers().at(0)->id());
  EXPECT_EQ(restored.speakers().at(1)->finalizedSegments(), stored.speakers().at(1)->finalizedSegments());
  EXPECT_EQ(restored.numFinalizedFrames(), 2);
}

TEST(DiarizerTimeline, RollbackRemovesOrKeepsLaterRecords) {
  for (bool keeping : {false, true}) {
    SCOPED_TRACE(keeping);
    DiarizerTimeline timeline(DiarizerTimelineConfig::sortformerDefault());
    const auto ann = timeline.upsertSpeaker("Ann", 0);
    // Only slot 0 speaks, for one frame of the two, which gives Ann one finalized segment before
    // the snapshot.
    timeline.addPredictions(Values{0.9f, 0, 0, 0, 0.1f, 0, 0, 0}, {});
    const auto snapshot = timeline.takeSnapshot();

    ann->rename("Ann B");
    const auto later = timeline.upsertSpeaker("Cid", 2);
    timeline.addPredictions(Values{0.9f, 0, 0.9f, 0, 0.1f, 0, 0.1f, 0}, {});
    ASSERT_EQ(ann->finalizedSegmentCount(), 2);

    // Either way, the frames, the scratches and Ann's segments go back to the snapshot. With
    // keeping, the current names and the later Cid record, with its segment, stay.
    timeline.rollback(snapshot, keeping);
    EXPECT_EQ(timeline.numFinalizedFrames(), 2);
    EXPECT_EQ(timeline.takeSnapshot().scratches, snapshot.scratches);
    EXPECT_EQ(timeline.speakers().at(0), ann);
    EXPECT_EQ(ann->finalizedSegmentCount(), 1);
    EXPECT_EQ(ann->name(), keeping ? "Ann B" : "Ann");
    EXPECT_EQ(timeline.speakers().contains(2), keeping);
    if (keeping) {
      EXPECT_EQ(later->finalizedSegmentCount(), 1);
    }
  }
}

TEST(DiarizerTimeline, SnapshotsOfAnotherSlotCountAreRefused) {
  DiarizerTimeline two(DiarizerTimelineConfig::defaults(2, 0.08f));
  two.addPredictions(Values{0.9f, 0.9f}, {});
  const auto snapshot = two.takeSnapshot();
  // A two-slot snapshot is refused both by the four-slot constructor and by rollback, and the
  // failed rollback changes nothing.
  EXPECT_THROW(DiarizerTimeline(snapshot, DiarizerTimelineConfig::sortformerDefault()), std::invalid_argument);

  DiarizerTimeline four(DiarizerTimelineConfig::sortformerDefault());
  four.addPredictions(Values{0.9f, 0.9f, 0.9f, 0.9f}, {});
  const auto before = four.takeSnapshot();
  EXPECT_THROW(four.rollback(snapshot, false), std::invalid_argument);
  EXPECT_EQ(four.takeSnapshot().scratches, before.scratches);
  EXPECT_EQ(four.finalizedPredictions(), before.finalizedPredictions);
  EXPECT_EQ(four.speakers().size(), 4u);
}

TEST(DiarizerTimeline, ResetsKeepChosenRecords) {
  DiarizerTimeline timeline(DiarizerTimelineConfig::sortformerDefault());
  timeline.upsertSpeaker("Ann", 3);
  timeline.addPredictions(Values{0.9f, 0.1f, 0.1f, 0.1f}, Values{0.1f, 0.9f, 0.1f, 0.1f});
  // The predicate sees the records as they were: slot 0 and 1 have segments, slot 3 a name.
  timeline.resetKeepingSpeakersWhere([](const DiarizerSpeaker& s) { return s.hasSegments() && s.index() == 1; });
  EXPECT_EQ(timeline.numFrames(), 0);
  ASSERT_EQ(timeline.speakers().size(), 1u);
  EXPECT_FALSE(timeline.speakers().at(1)->hasSegments());

  timeline.upsertSpeaker("Ann", 3);
  timeline.addPredictions(Values{0.9f, 0.1f, 0.1f, 0.1f}, {});
  // reset(true) keeps the records of slots 0, 1 and 3 and clears their segments and every scratch;
  // reset() with no argument drops all records.
  timeline.reset(true);
  EXPECT_EQ(timeline.speakers().size(), 3u);
  EXPECT_FALSE(timeline.hasSegments());
  EXPECT_EQ(timeline.speakers().at(3)->name(), "Ann");
  EXPECT_EQ(timeline.takeSnapshot().scratches, std::vector<DiarizerTimeline::SegmentScratch>(4));
  timeline.reset();
  EXPECT_TRUE(timeline.speakers().empty());
}

TEST(DiarizerTimeline, RebuildReplacesEverything) {
  DiarizerTimeline timeline(oneSlot());
  const auto ann = timeline.upsertSpeaker("Ann", 0);
  timeline.addPredictions(Values{0.9f, 0.9f, 0.1f}, {});
  // With true, false the record and its name survive and the 2 tentative frames stay tentative;
  // the finalized frames give [1, 2) and the tentative ones [3, 5).
  const auto update = timeline.rebuild(Values{0.1f, 0.9f, 0.1f}, Values{0.9f, 0.9f}, true, false);
  EXPECT_EQ(spans(update.finalizedSegments), (std::vector<Span>{{1, 2}}));
  EXPECT_EQ(spans(update.tentativeSegments), (std::vector<Span>{{3, 5}}));
  EXPECT_EQ(update.chunkResult.startFrame, 0);
  EXPECT_EQ(update.chunkResult.finalizedFrameCount, 3);
  EXPECT_EQ(update.chunkResult.tentativeFrameCount, 2);
  EXPECT_EQ(timeline.speakers().at(0), ann);
  EXPECT_EQ(ann->name(), "Ann");
  EXPECT_EQ(spans(ann->finalizedSegments()), (std::vector<Span>{{1, 2}}));
  EXPECT_EQ(timeline.numTentativeFrames(), 2);

  // With false, true a new record replaces Ann's and the frames are finalized, so none remain
  // tentative.
  const auto complete = timeline.rebuild(Values{0.9f}, Values{0.9f}, false, true);
  EXPECT_EQ(spans(complete.tentativeSegments), (std::vector<Span>{{0, 2}}));
  EXPECT_NE(timeline.speakers().at(0), ann);
  EXPECT_EQ(timeline.numFrames(), 2);
  EXPECT_EQ(timeline.numTentativeFrames(), 0);
}

// Random streams of speech runs, exact threshold values and the odd NaN.
Values randomStream(std::mt19937& rng, int64_t slots, int64_t frames, float onset, float offset) {
  std::uniform_real_distribution<float> unit(0, 1);
  Values values(static_cast<size_t>(slots * frames));
  std::vector<bool> on(static_cast<size_t>(slots));
  for (int64_t f = 0; f < frames; ++f) {
    for (int64_t s = 0; s < slots; ++s) {
      // Each slot has a hidden on/off state that flips with chance 0.15 per frame. Values are in
      // [0.4, 1) when on and [0, 0.6) when off, so the two ranges overlap. About 3% of values are
      // exactly the onset, 3% exactly the offset and 1% NaN.
      if (unit(rng) < 0.15f) on[s] = !on[s];
      const float r = unit(rng);
      float p = on[s] ? 0.4f + 0.6f * unit(rng) : 0.6f * unit(rng);
      if (r < 0.03f) p = onset;
      else if (r < 0.06f) p = offset;
      else if (r < 0.07f) p = kNaN;
      values[static_cast<size_t>(f * slots + s)] = p;
    }
  }
  return values;
}

TEST(DiarizerTimeline, CutPointsNeverChangeASegment) {
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const int64_t n = pick(1, 4);
    const float onset = 0.3f + 0.1f * static_cast<float>(pick(0, 4));
    const float offset = onset - 0.1f * static_cast<float>(pick(0, 2));
    // Each seed draws 1 to 4 slots, an onset of 0.3 to 0.7, an offset up to 0.2 lower, pads of 0
    // to 3, minimum on and off lengths of 0 to 4, an activity type and sometimes a cap of 0 to 20
    // stored frames.
    const DiarizerTimelineConfig config(n, 0.08f, onset, offset, pick(0, 3), pick(0, 3), pick(0, 4), pick(0, 4),
                                        pick(0, 1) ? DiarizerActivityType::logits : DiarizerActivityType::sigmoids,
                                        pick(0, 1) ? std::optional<int64_t>(pick(0, 20)) : std::nullopt);
    const int64_t frames = pick(0, 160);
    const Values stream = randomStream(rng, n, frames, onset, offset);
    const Values tail = randomStream(rng, n, pick(0, 8), onset, offset);

    DiarizerTimeline pieces(config);
    // The at == 0 test makes even a zero-frame stream get one call, which carries the tail.
    for (int64_t at = 0; at < frames || at == 0;) {
      // Pieces may hold zero frames, and each non-last piece brings its own random tentative
      // values, which the next call replaces.
      const int64_t count = std::min<int64_t>(pick(0, 12), frames - at);
      const bool last = at + count >= frames;
      // Only the last piece carries the shared tail, so both timelines end with the same tentative
      // frames before finalizing.
      const Values tentative = last ? tail : randomStream(rng, n, pick(0, 8), onset, offset);
      const auto update = pieces.addPredictions(std::span(stream).subspan(static_cast<size_t>(at * n),
                                                                           static_cast<size_t>(count * n)),
                                                tentative);
      // Each record's tentative list is its slot's part of the update.
      for (const auto& [slot, record] : pieces.speakers()) {
        EXPECT_EQ(spans(record->tentativeSegments(), slot), spans(update.tentativeSegments, slot));
      }
      at += count;
      if (last) break;
    }
    pieces.finalize();

    const DiarizerTimeline whole(stream, tail, config, true);
    // An intermediate tentative tail may have made a record that ends up empty.
    const auto a = pieces.speakers(), b = whole.speakers();
    // A slot without a record counts as having no segments.
    auto finalOf = [](const DiarizerTimeline::Speakers& records, int64_t slot) {
      const auto found = records.find(slot);
      return found == records.end() ? std::vector<DiarizerSegment>{} : found->second->finalizedSegments();
    };
    for (int64_t slot = 0; slot < n; ++slot) {
      const auto expected = finalOf(b, slot), actual = finalOf(a, slot);
      ASSERT_EQ(actual, expected) << "slot " << slot;
      for (size_t i = 0; i < expected.size(); ++i) {
        // Activities must match exactly, not within a tolerance.
        EXPECT_EQ(actual[i].activity, expected[i].activity) << "slot " << slot << " segment " << i;
        EXPECT_EQ(actual[i].isFinalized, expected[i].isFinalized);
        EXPECT_EQ(actual[i].speakerIndex, slot);
      }
      if (a.contains(slot)) {
        EXPECT_EQ(a.at(slot)->tentativeSegmentCount(), 0);
      }
    }
    EXPECT_EQ(pieces.numFinalizedFrames(), whole.numFinalizedFrames());
    const auto kept = pieces.finalizedPredictions(), wholeKept = whole.finalizedPredictions();
    // Stored values may be NaN, so NaN is treated as equal to NaN here.
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), wholeKept.begin(), wholeKept.end(),
                           [](float x, float y) { return x == y || (std::isnan(x) && std::isnan(y)); }));
  }
}

}  // namespace
