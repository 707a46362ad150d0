/*
 * Tests the speaker database. Each embedding is either matched by cosine distance to a stored
 * speaker or, if no speaker matches and the segment is long enough, becomes a new speaker with the
 * next free number. The tests also track the next-number and highest-number counters, the four
 * initialization modes, upsert, merge, removal and permanence, segment reassignment and the global
 * statistics. Log lines are captured so exact messages can be checked. A seeded random test then
 * applies mixed operations and checks the invariants after every step: keys match ids, counters
 * stay ahead, and raw embeddings stay within capacity.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include "Sonalith/Diarizer/Clustering/SpeakerManager.hpp"
#include "Sonalith/Diarizer/Clustering/SpeakerOperations.hpp"
#include "Sonalith/Shared/VDSPOperations.hpp"
#include "tests/Sonalith/Diarizer/LogCapture.hpp"

namespace {

using namespace sonalith;
using sonalith::testing::LogCapture;
using namespace std::chrono_literals;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr std::size_t kDim = SpeakerManager::embeddingSize;

// Unit vector along axis k.
std::vector<float> axis(std::size_t k, std::size_t dim = kDim) {
  std::vector<float> v(dim, 0.0f);
  v[k] = 1.0f;
  return v;
}

// A unit vector at cosine distance `distance` from axis k (towards axis j).
std::vector<float> atDistance(std::size_t k, std::size_t j, float distance) {
  std::vector<float> v(kDim, 0.0f);
  const float c = 1.0f - distance;
  v[k] = c;
  // This is the sine of the angle, so the vector keeps unit length and its cosine with axis k is 1
  // - distance. Distance 0.3 gives components 0.7 and about 0.714.
  v[j] = std::sqrt(1.0f - c * c);
  return v;
}

SpeakerManager manager(float speakerThreshold = 0.84f, float embeddingThreshold = 0.56f) {
  // The tests rely on 1.0 s being the shortest segment that may create a speaker, as the first
  // assignment test shows.
  return SpeakerManager(speakerThreshold, embeddingThreshold, 1.0f, 2.0f);
}

Speaker known(const std::string& id, std::size_t k, bool permanent = false, std::size_t dim = kDim) {
  // A stored speaker named "Known " plus its id, with an axis embedding whose length the caller
  // may change.
  return Speaker({.id = id, .name = "Known " + id, .currentEmbedding = axis(k, dim), .isPermanent = permanent});
}

TEST(SpeakerManagerAssignment, NewSpeakersAreNumberedFromOne) {
  LogCapture log("SpeakerManager");
  SpeakerManager m = manager();
  const auto first = m.assignSpeaker(atDistance(0, 1, 0.0f), 1.0f);  // exactly the minimum speech
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id(), "1");
  EXPECT_EQ(first->name, "Speaker 1");
  EXPECT_EQ(first->rawEmbeddings.size(), 1u);
  EXPECT_EQ(first->updateCount, 1);
  EXPECT_FLOAT_EQ(first->duration, 1.0f);
  // With no stored speakers there is no closest one, so the logged distance is inf.
  EXPECT_TRUE(log.has(LogLevel::info, "Created new speaker 1 (distance to closest: inf)"));
  const auto second = m.assignSpeaker(axis(5), 2.0f);
  EXPECT_EQ(second->id(), "2");
  // Orthogonal axes are at distance 1.0, beyond 0.84, so a second speaker is created.
  EXPECT_TRUE(log.has(LogLevel::info, "Created new speaker 2 (distance to closest: 1.0)"));
  EXPECT_EQ(m.nextSpeakerIdForTesting(), 3);
  EXPECT_EQ(m.highestSpeakerIdForTesting(), 2);
}

TEST(SpeakerManagerAssignment, RejectionsChangeNothing) {
  LogCapture log("SpeakerManager");
  SpeakerManager m = manager();
  m.assignSpeaker(axis(0), 3.0f);
  // Lengths one below, one above and zero are all refused, and each is logged with its length.
  for (std::size_t size : {std::size_t(255), std::size_t(257), std::size_t(0)}) {
    EXPECT_FALSE(m.assignSpeaker(std::vector<float>(size, 0.1f), 3.0f));
    EXPECT_TRUE(log.has(LogLevel::error, "Invalid embedding size: " + std::to_string(size)));
  }
  // An unmatched embedding lasting only 0.5 s, below the minimum, creates no speaker.
  EXPECT_FALSE(m.assignSpeaker(axis(9), 0.5f));
  EXPECT_TRUE(log.has(LogLevel::debug, "Audio segment too short (0.5s) to create new speaker"));
  EXPECT_EQ(m.speakerCount(), 1u);
  EXPECT_EQ(m.nextSpeakerIdForTesting(), 2);
  // Refusals leave the counter and the existing speaker's update count as they were.
  EXPECT_EQ(m.getSpeaker("1")->updateCount, 1);
}

TEST(SpeakerManagerAssignment, ThresholdIsExclusiveForAssignmentInclusiveForLookups) {
  SpeakerManager m = manager(1.0f);
  m.assignSpeaker(axis(0), 2.0f);
  // Orthogonal: distance exactly 1, the threshold.
  EXPECT_EQ(m.assignSpeaker(axis(1), 2.0f)->id(), "2");
  // A lookup accepts a distance equal to the threshold. Here axis 2 is exactly 1 from both
  // speakers, and the first in order, "1", wins.
  EXPECT_EQ(m.findSpeaker(axis(2)).id, "1");
  EXPECT_EQ(m.findMatchingSpeakers(axis(2)).size(), 2u);
  // A threshold given to the call overrides the manager's for that call only.
  EXPECT_EQ(m.assignSpeaker(atDistance(0, 3, 0.3f), 2.0f, 0, 0.2f)->id(), "3");
  // Without the per-call override the threshold is 1.0 again, so 0.3 matches "1".
  EXPECT_EQ(m.assignSpeaker(atDistance(0, 4, 0.3f), 2.0f)->id(), "1");
}

TEST(SpeakerManagerAssignment, CloseMatchesUpdateTheMainEmbeddingFarOnesOnlyTheTime) {
  struct Case {
    float distance;
    bool embeddingChanges;
  };
  // Both distances are inside the 0.84 speaker threshold, so both match. Only 0.5 is inside the
  // 0.56 embedding threshold, so only that case moves the main embedding.
  for (const Case c : {Case{0.6f, false}, Case{0.5f, true}}) {
    SpeakerManager m = manager(0.84f, 0.56f);
    // An update time an hour in the past makes the refresh on match visible.
    m.upsertSpeaker({.id = "3", .currentEmbedding = axis(0), .duration = 4, .updatedAt = recordNow() - 1h});
    const Speaker before = *m.getSpeaker("3");
    const auto matched = m.assignSpeaker(atDistance(0, 1, c.distance), 2.0f);
    ASSERT_TRUE(matched);
    EXPECT_EQ(matched->id(), "3");
    // Every match adds its duration: 4 + 2 = 6.
    EXPECT_FLOAT_EQ(matched->duration, 6.0f);
    EXPECT_GT(matched->updatedAt, before.updatedAt);
    EXPECT_EQ(matched->currentEmbedding != before.currentEmbedding, c.embeddingChanges) << c.distance;
    EXPECT_EQ(matched->rawEmbeddings.size(), c.embeddingChanges ? 1u : 0u);
    // A raw embedding and an extra update count come only with an embedding update.
    EXPECT_EQ(matched->updateCount, c.embeddingChanges ? 2 : 1);
  }
}

TEST(SpeakerManagerAssignment, ZeroEmbeddingsNeverMatch) {
  SpeakerManager m = manager();
  m.assignSpeaker(axis(0), 2.0f);
  // A zero vector matches no one, so it becomes a new speaker. It stores no raw embedding and its
  // main embedding stays all zero.
  const auto zero = m.assignSpeaker(std::vector<float>(kDim, 0.0f), 2.0f);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->id(), "2");
  EXPECT_TRUE(zero->rawEmbeddings.empty());
  for (float v : zero->currentEmbedding) EXPECT_EQ(v, 0.0f);
}

TEST(SpeakerManagerAssignment, LookupsAndCopies) {
  SpeakerManager m = manager();
  // An empty database gives no id and an infinite distance.
  EXPECT_FALSE(m.findSpeaker(axis(0)).id);
  EXPECT_EQ(m.findSpeaker(axis(0)).distance, kInf);
  EXPECT_TRUE(m.findMatchingSpeakers(axis(0)).empty());

  m.upsertSpeaker({.id = "a", .currentEmbedding = atDistance(0, 1, 0.3f)});
  m.upsertSpeaker({.id = "b", .currentEmbedding = atDistance(0, 2, 0.1f)});
  m.upsertSpeaker({.id = "c", .currentEmbedding = atDistance(0, 3, 0.3f)});
  m.upsertSpeaker({.id = "d", .currentEmbedding = axis(4)});
  // Distances from axis 0: a 0.3, b 0.1, c 0.3, d 1.0. Only d is past 0.84, and the results are
  // sorted nearest first.
  const auto matches = m.findMatchingSpeakers(axis(0));
  ASSERT_EQ(matches.size(), 3u);
  EXPECT_EQ(matches[0].id, "b");
  EXPECT_EQ(matches[1].id, "a");  // equal distances keep the database order
  EXPECT_EQ(matches[2].id, "c");
  EXPECT_EQ(m.findSpeaker(axis(0)).id, "b");
  EXPECT_EQ(m.findSpeakers([](const Speaker& s) { return s.id() != "b"; }).size(), 3u);

  // getSpeaker returns a copy, so renaming it does not change the stored speaker. A copied manager
  // is likewise independent of the original.
  auto copy = m.getSpeaker("a");
  copy->name = "changed";
  SpeakerManager snapshot = m;
  snapshot.removeSpeaker("a", false);
  // An upsert without a name takes the id as its name.
  EXPECT_EQ(m.getSpeaker("a")->name, "a");
  EXPECT_TRUE(m.hasSpeaker("a"));
  EXPECT_FALSE(snapshot.hasSpeaker("a"));
}

TEST(SpeakerManagerAssignment, NewSpeakersNeverReplaceStoredOnes) {
  // A second initialization counts only its own speakers, so the counter falls back to 1
  // while "1" to "3" are stored.
  SpeakerManager m = manager();
  m.initializeKnownSpeakers({known("1", 1), known("2", 2), known("3", 3)}, SpeakerInitializationMode::skip, true);
  // After this second initialization the counter is 1 even though "1" to "3" are still stored.
  m.initializeKnownSpeakers({known("1", 1)}, SpeakerInitializationMode::skip, true);
  EXPECT_EQ(m.nextSpeakerIdForTesting(), 1);
  const auto created = m.assignSpeaker(axis(100), 2.0f);
  // The counter skips the taken numbers 1 to 3 and hands out 4. Stored "1" keeps its name.
  EXPECT_EQ(created->id(), "4");
  EXPECT_EQ(m.getSpeaker("1")->name, "Known 1");
  EXPECT_EQ(m.nextSpeakerIdForTesting(), 5);

  // A reset that keeps permanent "7" and "x" continues after 7.
  m.makeSpeakerPermanent("2");
  m.upsertSpeaker({.id = "7", .currentEmbedding = axis(7), .isPermanent = true});
  m.reset(true);
  // A reset that keeps permanent speakers leaves only "2" and "7".
  EXPECT_EQ(m.speakerIds(), (std::vector<std::string>{"2", "7"}));
  // The next number follows the highest kept number, 7.
  EXPECT_EQ(m.assignSpeaker(axis(101), 2.0f)->id(), "8");
}

TEST(SpeakerManagerAssignment, TheLargestNumberLeavesNoNext) {
  LogCapture log("SpeakerManager");
  const std::string largest = std::to_string(std::numeric_limits<int64_t>::max());
  // The largest value itself, one set by initialization, and the value just below it all leave the
  // counter at the largest value.
  const std::string belowLargest = std::to_string(std::numeric_limits<int64_t>::max() - 1);
  SpeakerManager upserted = manager();
  upserted.upsertSpeaker({.id = largest, .currentEmbedding = axis(0)});
  SpeakerManager initialized = manager();
  initialized.initializeKnownSpeakers({known(largest, 0)}, SpeakerInitializationMode::overwrite, false);
  SpeakerManager oneBefore = manager();
  oneBefore.upsertSpeaker({.id = belowLargest, .currentEmbedding = axis(0)});
  for (SpeakerManager* m : {&upserted, &initialized, &oneBefore}) {
    EXPECT_EQ(m->nextSpeakerIdForTesting(), std::numeric_limits<int64_t>::max());
    log.clear();
    // A new speaker is refused with exactly one error line, while an embedding that matches the
    // stored speaker is still accepted.
    EXPECT_FALSE(m->assignSpeaker(axis(50), 2.0f));
    EXPECT_EQ(m->speakerCount(), 1u);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, LogLevel::error);
    // Matching a known speaker still works.
    EXPECT_TRUE(m->assignSpeaker(axis(0), 2.0f));
  }
}

TEST(SpeakerManagerMaintenance, InitializationCountersAndLogLines) {
  LogCapture log("SpeakerManager");
  SpeakerManager m = manager();
  // "short" has 192 values and is skipped with a warning. The numeric ids 2 and 7 set the
  // counters.
  m.initializeKnownSpeakers({known("2", 2), known("7", 7), known("short", 3, false, 192)},
                            SpeakerInitializationMode::skip, true);
  EXPECT_EQ(m.highestSpeakerIdForTesting(), 7);
  EXPECT_EQ(m.nextSpeakerIdForTesting(), 8);
  EXPECT_TRUE(log.has(LogLevel::warning, "Skipping speaker short - invalid embedding size: 192"));
  EXPECT_TRUE(log.has(LogLevel::info, "Initialized known speaker: 7 with 0 raw embeddings"));
  EXPECT_TRUE(log.has(LogLevel::info, "Initialized with 2 known speakers, next ID will be: 8"));
  // Stored as given: not normalized.
  Speaker loud = known("9", 9);
  loud.currentEmbedding[9] = 3.0f;
  m.initializeKnownSpeakers({loud}, SpeakerInitializationMode::skip, true);
  EXPECT_EQ(m.getSpeaker("9")->currentEmbedding[9], 3.0f);

  SpeakerManager named = manager();
  named.initializeKnownSpeakers({known("alice", 1), known("bob", 2)}, SpeakerInitializationMode::skip, true);
  // Ids that are not numbers leave both counters at their starting values.
  EXPECT_EQ(named.highestSpeakerIdForTesting(), 0);
  EXPECT_EQ(named.nextSpeakerIdForTesting(), 1);
}

TEST(SpeakerManagerMaintenance, InitializationModesOnAPresentSpeaker) {
  struct Case {
    SpeakerInitializationMode mode;
    bool storedPermanent;
    bool preserve;
    const char* expectedName;
    std::size_t expectedCount;
    const char* warning;
  };
  // Each row gives the mode, whether the stored "5" is permanent, the preserve flag, the name that
  // must end up on "5", and the count of speakers not counting the permanent "6". A permanent "5"
  // blocks merge only when preserve is set, and always blocks overwrite, even in reset mode.
  const Case cases[] = {
      {SpeakerInitializationMode::skip, false, true, "Known 5", 1, "Speaker 5 is already initialized. Skipping new speaker."},
      {SpeakerInitializationMode::merge, true, true, "Known 5", 1,
       "Failed to merge Speaker 5 into Speaker 5 because the existing speaker is permanent. Skipping"},
      {SpeakerInitializationMode::merge, true, false, "Given", 1, "Speaker 5 is already initialized. Merging with old speaker."},
      {SpeakerInitializationMode::overwrite, false, true, "Given", 1,
       "Speaker 5 is already initialized. Overwriting old speaker."},
      {SpeakerInitializationMode::overwrite, true, true, "Known 5", 1,
       "Failed to overwrite Speaker 5 because it is permanent. Skipping"},
      {SpeakerInitializationMode::reset, true, true, "Known 5", 2,
       "Failed to overwrite Speaker 5 because it is permanent. Skipping"},
      {SpeakerInitializationMode::reset, false, true, "Given", 2, nullptr},  // the reset removed it first
  };
  for (const auto& c : cases) {
    LogCapture log("SpeakerManager");
    SpeakerManager m = manager();
    m.upsertSpeaker(known("5", 5, c.storedPermanent));
    m.upsertSpeaker(known("6", 6, true));
    Speaker given({.id = "5", .name = "Given", .currentEmbedding = axis(9)});
    m.initializeKnownSpeakers({given}, c.mode, c.preserve);
    EXPECT_EQ(m.getSpeaker("5")->name, c.expectedName) << int(c.mode);
    // In reset mode the count already includes "6"; the other modes keep "6" beside it.
    EXPECT_EQ(m.speakerCount(), c.expectedCount + (c.mode == SpeakerInitializationMode::reset ? 0 : 1));
    if (c.warning) {
      EXPECT_TRUE(log.has(LogLevel::warning, c.warning)) << c.warning;
    }
    const bool counted = std::string(c.expectedName) == "Given";
    // Initialization recounts only its own list. The counter is 6 when the given "5" was stored
    // and 1 when it was skipped.
    EXPECT_EQ(m.nextSpeakerIdForTesting(), counted ? 6 : 1) << int(c.mode);
  }

  // The same identifier twice in one list: the second is a present speaker.
  LogCapture log("SpeakerManager");
  SpeakerManager m = manager();
  // The second "4" in the same list meets the first one already stored and is skipped under skip
  // mode.
  m.initializeKnownSpeakers({known("4", 4), Speaker({.id = "4", .name = "Again", .currentEmbedding = axis(8)})},
                            SpeakerInitializationMode::skip, true);
  EXPECT_EQ(m.getSpeaker("4")->name, "Known 4");
  EXPECT_TRUE(log.has(LogLevel::warning, "Speaker 4 is already initialized. Skipping new speaker."));
}

TEST(SpeakerManagerMaintenance, ResetAndUpsert) {
  SpeakerManager m = manager();
  m.upsertSpeaker(known("3", 3, true));
  m.upsertSpeaker(known("x", 4, true));
  m.upsertSpeaker(known("10", 5));
  // Keeping permanent speakers leaves "3" and "x". Only "3" is numeric, so the counters become 3
  // and 4.
  m.reset(true);
  EXPECT_EQ(m.highestSpeakerIdForTesting(), 3);
  EXPECT_EQ(m.nextSpeakerIdForTesting(), 4);
  EXPECT_EQ(m.permanentSpeakerIds(), (std::vector<std::string>{"3", "x"}));
  // A reset without keeping removes permanent speakers too and sets the counter back to 1.
  m.reset(false);
  EXPECT_EQ(m.speakerCount(), 0u);
  EXPECT_EQ(m.nextSpeakerIdForTesting(), 1);

  m.assignSpeaker(axis(1), 2);
  m.assignSpeaker(axis(2), 2);
  m.assignSpeaker(axis(3), 2);
  m.assignSpeaker(axis(4), 2);
  EXPECT_EQ(m.nextSpeakerIdForTesting(), 5);
  std::vector<float> loud(kDim, 0.0f);
  loud[0] = 2.0f;
  // A new record with a length-2 vector is scaled to unit length, and the counters jump past 12.
  m.upsertSpeaker({.id = "12", .currentEmbedding = loud, .updateCount = 4});
  EXPECT_EQ(m.nextSpeakerIdForTesting(), 13);
  EXPECT_EQ(m.highestSpeakerIdForTesting(), 12);
  const Speaker inserted = *m.getSpeaker("12");
  EXPECT_EQ(inserted.name, "12");
  EXPECT_FLOAT_EQ(inserted.currentEmbedding[0], 1.0f);  // a new record is normalized
  EXPECT_EQ(inserted.updateCount, 4);

  const RecordTime later = recordNow() + 1h;
  // An update replaces the given fields but keeps the original creation time.
  m.upsertSpeaker({.id = "12", .name = "Twelve", .currentEmbedding = loud, .duration = 9, .updateCount = 7,
                   .createdAt = later, .updatedAt = later, .isPermanent = true});
  const Speaker updated = *m.getSpeaker("12");
  EXPECT_FLOAT_EQ(updated.currentEmbedding[0], 2.0f);  // an update stores it as given
  EXPECT_EQ(updated.name, "Twelve");
  EXPECT_EQ(updated.createdAt, inserted.createdAt);
  EXPECT_EQ(updated.updatedAt, later);
  EXPECT_TRUE(updated.isPermanent);
  EXPECT_EQ(m.nextSpeakerIdForTesting(), 13);
  // Passing false does not revoke permanence, and an empty name keeps the stored one.
  m.upsertSpeaker({.id = "12", .currentEmbedding = loud, .isPermanent = false});
  EXPECT_TRUE(m.getSpeaker("12")->isPermanent);
  EXPECT_EQ(m.getSpeaker("12")->name, "Twelve");
}

TEST(SpeakerManagerMaintenance, MergeAndMergeablePairs) {
  LogCapture log("SpeakerManager");
  SpeakerManager m = manager();
  m.upsertSpeaker(known("1", 1));
  m.upsertSpeaker(known("2", 2, true));
  log.clear();
  // Merging a speaker into itself, into a missing speaker, or from a missing speaker does nothing
  // and logs nothing.
  for (const auto& [from, to] : {std::pair{"1", "1"}, std::pair{"1", "9"}, std::pair{"9", "1"}}) {
    m.mergeSpeaker(from, to, "N", false);
  }
  m.mergeSpeaker("2", "1", std::nullopt, true);  // a permanent source stays
  EXPECT_EQ(m.speakerCount(), 2u);
  EXPECT_TRUE(log.lines().empty());
  // Without protection the permanent source is merged away. The result is the non-permanent "1"
  // under the new name.
  m.mergeSpeaker("2", "1", std::string("Merged"), false);
  EXPECT_EQ(m.speakerIds(), (std::vector<std::string>{"1"}));
  EXPECT_EQ(m.getSpeaker("1")->name, "Merged");
  EXPECT_FALSE(m.getSpeaker("1")->isPermanent);
  EXPECT_EQ(m.getSpeaker("1")->updateCount, 2);

  SpeakerManager p = manager(0.5f);
  p.upsertSpeaker({.id = "a", .currentEmbedding = axis(0)});
  p.upsertSpeaker({.id = "b", .currentEmbedding = atDistance(0, 1, 0.5f)});  // exactly the threshold
  p.upsertSpeaker({.id = "c", .currentEmbedding = atDistance(0, 2, 0.2f), .isPermanent = true});
  p.upsertSpeaker({.id = "d", .currentEmbedding = atDistance(0, 3, 0.1f)});
  // With threshold 0.5, a and b at exactly 0.5 are not paired. The distance between c and d is 1 -
  // 0.8 * 0.9 = 0.28, so d goes into c. The distances from b to c and from b to d are past the
  // threshold.
  const auto pairs = p.findMergeablePairs(std::nullopt, true);
  std::vector<std::pair<std::string, std::string>> found;
  for (const auto& pair : pairs) found.emplace_back(pair.speakerToMerge, pair.destination);
  // Into the permanent one; between two others the later into the earlier; discovery order.
  EXPECT_EQ(found, (std::vector<std::pair<std::string, std::string>>{{"a", "c"}, {"d", "a"}, {"d", "c"}}));

  SpeakerManager both = manager();
  both.upsertSpeaker({.id = "p", .currentEmbedding = axis(0), .isPermanent = true});
  both.upsertSpeaker({.id = "q", .currentEmbedding = axis(0), .isPermanent = true});
  // Two permanent speakers are not paired when permanence is protected. Without protection the
  // later one goes into the earlier one.
  EXPECT_TRUE(both.findMergeablePairs(std::nullopt, true).empty());
  const auto later = both.findMergeablePairs(std::nullopt, false);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].speakerToMerge, "q");
  EXPECT_EQ(later[0].destination, "p");
}

TEST(SpeakerManagerMaintenance, PermanenceAndRemoval) {
  LogCapture log("SpeakerManager");
  SpeakerManager m = manager();
  m.upsertSpeaker({.id = "old", .currentEmbedding = axis(0), .updatedAt = recordNow() - 1h});
  m.upsertSpeaker({.id = "oldKept", .currentEmbedding = axis(1), .updatedAt = recordNow() - 1h});
  m.upsertSpeaker({.id = "new", .currentEmbedding = axis(2), .updatedAt = recordNow() + 1h});
  m.makeSpeakerPermanent("oldKept");
  // Unknown ids only produce warnings.
  m.makeSpeakerPermanent("ghost");
  EXPECT_TRUE(log.has(LogLevel::warning, "Failed to mark speaker ghost as permanent (speaker not found)."));
  m.revokePermanence("ghost");
  EXPECT_TRUE(log.has(LogLevel::warning, "Failed to revoke permanence from speaker ghost (speaker not found)."));

  m.removeSpeaker("oldKept", true);
  EXPECT_TRUE(log.has(LogLevel::warning, "Failed to remove speaker: oldKept (Speaker is permanent)"));
  m.removeSpeaker("ghost", true);
  EXPECT_TRUE(log.has(LogLevel::warning, "Failed to remove speaker: ghost (Speaker not found)"));

  SpeakerManager keep = m;
  // Age 0 removes every speaker updated before now. With protection the permanent "oldKept"
  // survives, and "new", dated an hour ahead, is not inactive.
  keep.removeSpeakersInactive(0.0, true);
  EXPECT_EQ(keep.speakerIds(), (std::vector<std::string>{"new", "oldKept"}));
  EXPECT_TRUE(log.has(LogLevel::info, "Removing speaker old due to inactivity"));
  SpeakerManager all = m;
  all.removeSpeakersInactive(0.0, false);
  EXPECT_EQ(all.speakerIds(), (std::vector<std::string>{"new"}));
  SpeakerManager none = m;
  // An infinite or NaN age removes nothing.
  none.removeSpeakersInactive(std::numeric_limits<double>::infinity(), false);
  none.removeSpeakersInactive(std::nan(""), false);
  EXPECT_EQ(none.speakerCount(), 3u);

  int calls = 0;
  m.removeSpeakers([&](const Speaker&) {
    ++calls;
    return true;
  });
  EXPECT_EQ(calls, 3);  // permanent speakers are asked too
  EXPECT_EQ(m.speakerIds(), (std::vector<std::string>{"oldKept"}));
  // Once its flag is cleared, the former permanent speaker can be removed.
  m.resetPermanentFlags();
  EXPECT_TRUE(m.permanentSpeakerIds().empty());
  m.removeSpeaker("oldKept", true);
  EXPECT_EQ(m.speakerCount(), 0u);
}

TEST(SpeakerManagerMaintenance, ReassigningASegment) {
  LogCapture log("SpeakerManager");
  SpeakerManager m = manager();
  m.assignSpeaker(axis(0), 2);
  m.assignSpeaker(axis(1), 2);
  const Speaker one = *m.getSpeaker("1");
  const Speaker two = *m.getSpeaker("2");
  // The id of the only raw embedding stored for speaker "1".
  const Uuid segment = one.rawEmbeddings.front().segmentId;

  // If either speaker is missing, the call fails with a warning.
  EXPECT_FALSE(m.reassignSegment(segment, "1", "9"));
  EXPECT_TRUE(log.has(LogLevel::warning, "One or both speakers not found: from=1, to=9"));
  const Uuid stranger = Uuid::random();
  EXPECT_FALSE(m.reassignSegment(stranger, "2", "1"));
  EXPECT_TRUE(log.has(LogLevel::warning, "Segment " + stranger.text() + " not found in speaker 2"));

  // From a speaker to itself: nothing changes; the answer says whether it holds the segment.
  EXPECT_TRUE(m.reassignSegment(segment, "1", "1"));
  EXPECT_FALSE(m.reassignSegment(segment, "2", "2"));
  EXPECT_EQ(m.getSpeaker("1")->rawEmbeddings.size(), 1u);

  EXPECT_TRUE(m.reassignSegment(segment, "1", "2"));
  EXPECT_TRUE(log.has(LogLevel::info, "Reassigned segment " + segment.text() + " from 1 to 2"));
  EXPECT_TRUE(m.getSpeaker("1")->rawEmbeddings.empty());
  ASSERT_EQ(m.getSpeaker("2")->rawEmbeddings.size(), 2u);
  EXPECT_EQ(m.getSpeaker("2")->rawEmbeddings.back().segmentId, segment);
  // Moving a segment leaves both main embeddings unchanged.
  EXPECT_EQ(m.getSpeaker("1")->currentEmbedding, one.currentEmbedding);
  EXPECT_EQ(m.getSpeaker("2")->currentEmbedding, two.currentEmbedding);
}

TEST(SpeakerManagerMaintenance, QueriesAndStatistics) {
  LogCapture log("SpeakerManager");
  SpeakerManager m = manager();
  EXPECT_EQ(m.getGlobalSpeakerStats().totalSpeakers, 0u);
  EXPECT_TRUE(log.lines().empty());
  for (const char* id : {"2", "10", "1"}) m.upsertSpeaker({.id = id, .currentEmbedding = axis(0), .duration = 1.25f});
  // The ids come back in string order, so "10" sorts before "2".
  EXPECT_EQ(m.speakerIds(), (std::vector<std::string>{"1", "10", "2"}));
  EXPECT_EQ(m.getCurrentSpeakerNames(), m.speakerIds());
  std::vector<std::string> order;
  for (const auto& s : m.getSpeakerList()) order.push_back(s.id());
  EXPECT_EQ(order, (std::vector<std::string>{"2", "10", "1"}));  // insertion order
  EXPECT_EQ(m.getAllSpeakers().size(), 3u);
  EXPECT_FALSE(m.getSpeaker("3"));

  struct Case {
    std::vector<int64_t> counts;
    float average;
    const char* line;
  };
  // Per row: update counts for a and b, the expected average in the statistics, and the expected
  // log line. The logged figure is the mean update count over 10: (30 + 40) / 2 / 10 = 3.50 and (1
  // + 2) / 2 / 10 = 0.15. The stored value for the first row is 1.0.
  const Case cases[] = {
      {{30, 40}, 1.0f, "Global stats - Speakers: 2, Duration: 2.5s, Avg confidence: 3.50, With history: 1"},
      {{1, 2}, 0.15f, "Global stats - Speakers: 2, Duration: 2.5s, Avg confidence: 0.15, With history: 1"},
      // Summed as 64-bit integers these would wrap to a negative ratio.
      {{INT64_MAX, INT64_MAX}, 1.0f, nullptr},
  };
  for (const auto& c : cases) {
    SpeakerManager s = manager();
    s.upsertSpeaker({.id = "a", .currentEmbedding = axis(0), .duration = 1.25f, .updateCount = c.counts[0]});
    s.upsertSpeaker({.id = "b",
                     .currentEmbedding = axis(1),
                     .duration = 1.25f,
                     .rawEmbeddings = {RawEmbedding(Uuid::random(), axis(1), recordNow())},
                     .updateCount = c.counts[1]});
    log.clear();
    const auto stats = s.getGlobalSpeakerStats();
    EXPECT_EQ(stats.totalSpeakers, 2u);
    EXPECT_FLOAT_EQ(stats.totalDuration, 2.5f);
    EXPECT_FLOAT_EQ(stats.averageConfidence, c.average);
    // Only "b" was given a raw embedding.
    EXPECT_EQ(stats.speakersWithHistory, 1u);
    if (c.line) {
      EXPECT_TRUE(log.has(LogLevel::info, c.line)) << c.line;
    }
  }
}

// Random sequences of every kind of operation; after each one the database must be consistent.
TEST(SpeakerManagerProperties, RandomOperationSequencesKeepTheDatabaseSound) {
  LogCapture quiet("SpeakerManager");
  // A fixed seed makes every run repeat the same sequence.
  std::mt19937 rng(20261215);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<std::vector<float>> voices;
  for (int v = 0; v < 6; ++v) {
    std::vector<float> x(kDim);
    for (float& e : x) e = noise(rng);
    // Six random unit vectors act as distinct voices. Noise around them gives near or farther
    // matches.
    voices.push_back(VDSPOperations::l2Normalize(x));
  }
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  auto embedding = [&] {
    std::vector<float> x = voices[std::size_t(pick(6))];
    // A spread of 0.02 gives near copies of a voice, and 0.08 gives farther ones.
    const float spread = pick(2) ? 0.02f : 0.08f;
    for (float& e : x) e += spread * noise(rng);
    return x;
  };
  // The mix of plain numbers, "+4", "007" and names tests which ids count as numbers.
  const std::vector<std::string> ids = {"1", "2", "3", "5", "8", "13", "+4", "007", "x", "Alice"};

  for (int run = 0; run < 40; ++run) {
    SpeakerManager m = manager(0.7f, 0.4f);
    std::set<int64_t> handedOut;  // numbers given by assignment since the last reset or initialization
    for (int step = 0; step < 120; ++step) {
      const auto before = m.getAllSpeakers();
      // Picks among 12 operations; numbers 0 to 4 assign, so assignment is the most frequent.
      const int op = pick(12);
      if (op <= 4) {
        auto e = embedding();
        // One time in 20 the embedding is one value short, which tests refusal of a wrong size.
        if (pick(20) == 0) e.pop_back();
        // The durations 0, 0.5, 1.0 and 1.5 reach both sides of the minimum.
        const auto result = m.assignSpeaker(e, float(pick(4)) * 0.5f);
        if (result) {
          auto was = before.find(result->id());
          // A matched speaker must keep its creation time and leave the count unchanged, so a
          // match cannot replace a speaker.
          if (was != before.end()) {
            EXPECT_EQ(was->second.createdAt, result->createdAt) << "replaced " << result->id();
            EXPECT_EQ(m.speakerCount(), before.size());
          } else {
            EXPECT_EQ(m.speakerCount(), before.size() + 1);
            // A speaker created by assignment must have a numeric id, which is recorded so later
            // steps can check it is not handed out again.
            handedOut.insert(*numericSpeakerId(result->id()));
          }
        }
      } else if (op == 5) {
        std::vector<Speaker> given;
        for (int k = pick(4); k > 0; --k) {
          Speaker s({.id = ids[std::size_t(pick(int(ids.size())))], .currentEmbedding = embedding(),
                     .isPermanent = pick(3) == 0});
          for (int r = pick(60); r > 0; --r) s.addRawEmbedding(RawEmbedding(Uuid::random(), embedding(), recordNow()));
          given.push_back(s);
        }
        const auto mode = static_cast<SpeakerInitializationMode>(pick(4));
        m.initializeKnownSpeakers(given, mode, pick(2) == 0);
        handedOut.clear();
      } else if (op == 6) {
        Speaker s({.id = ids[std::size_t(pick(int(ids.size())))], .currentEmbedding = embedding()});
        // Raw embeddings are pushed straight into the vector here, so the capacity check below
        // relies on upsert enforcing the limit itself.
        for (int r = pick(50); r > 0; --r) s.rawEmbeddings.push_back(RawEmbedding(Uuid::random(), embedding(), recordNow()));
        m.upsertSpeaker(s);
      } else if (op == 7 && m.speakerCount() > 0) {
        const auto list = m.getSpeakerList();
        m.mergeSpeaker(list[std::size_t(pick(int(list.size())))].id(), list[std::size_t(pick(int(list.size())))].id(),
                       std::nullopt, pick(2) == 0);
      } else if (op == 8 && m.speakerCount() > 0) {
        const auto list = m.getSpeakerList();
        m.removeSpeaker(list[std::size_t(pick(int(list.size())))].id(), pick(2) == 0);
      } else if (op == 9 && m.speakerCount() > 0) {
        const auto list = m.getSpeakerList();
        const Speaker& from = list[std::size_t(pick(int(list.size())))];
        const Speaker& to = list[std::size_t(pick(int(list.size())))];
        if (!from.rawEmbeddings.empty()) {
          const Uuid segment = from.rawEmbeddings[std::size_t(pick(int(from.rawEmbeddings.size())))].segmentId;
          // The segment comes from the source speaker, so reassigning it must succeed. Moving it
          // to the same speaker must keep the count.
          EXPECT_TRUE(m.reassignSegment(segment, from.id(), to.id()));
          if (from.id() == to.id()) {
            EXPECT_EQ(m.getSpeaker(from.id())->rawEmbeddings.size(), from.rawEmbeddings.size());
          }
        }
      } else if (op == 10 && m.speakerCount() > 0) {
        const auto list = m.getSpeakerList();
        m.makeSpeakerPermanent(list[std::size_t(pick(int(list.size())))].id());
      } else if (op == 11 && pick(4) == 0) {
        m.reset(pick(2) == 0);
        handedOut.clear();
      }

      const auto all = m.getAllSpeakers();
      // After every operation the map, the count and the list must agree, each key must equal its
      // speaker's id, and raw embeddings must stay within capacity.
      ASSERT_EQ(all.size(), m.speakerCount());
      std::set<std::string> listed;
      for (const auto& s : m.getSpeakerList()) listed.insert(s.id());
      ASSERT_EQ(listed.size(), all.size());
      for (const auto& [key, speaker] : all) {
        EXPECT_EQ(key, speaker.id());
        EXPECT_TRUE(listed.contains(key));
        EXPECT_LE(speaker.rawEmbeddings.size(), Speaker::rawEmbeddingCapacity) << key;
      }
      // Every number handed out since the last reset or initialization must stay below the
      // counter.
      for (int64_t n : handedOut) EXPECT_GT(m.nextSpeakerIdForTesting(), n);
      // The counter stays above the highest stored number unless it has stopped at the largest
      // value.
      EXPECT_TRUE(m.nextSpeakerIdForTesting() > m.highestSpeakerIdForTesting() ||
                  m.nextSpeakerIdForTesting() == std::numeric_limits<int64_t>::max());
    }
  }
}

}  // namespace
