/*
 * Exercises the speaker clustering helpers: cosine distance, nearest-speaker search, embedding
 * checks, the decision to assign and update, speaker creation, blending, the bounded raw-embedding
 * history, merging and averaging. Most tests are tables of inputs and expected results. LogCapture
 * collects what the named logger writes, which makes the level and text of each rejection part of
 * what is checked. The history helper makes embeddings with fresh segment ids and evenly spaced
 * timestamps, so that eviction and ordering by time can be traced.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "Sonalith/Diarizer/Clustering/SpeakerOperations.hpp"
#include "Sonalith/Shared/VDSPOperations.hpp"
#include "tests/Sonalith/Diarizer/LogCapture.hpp"

namespace {

using namespace sonalith;
namespace SU = sonalith::SpeakerUtilities;
using sonalith::testing::LogCapture;
using namespace std::chrono_literals;

// Failed distance and nearest-speaker lookups are expected to report infinity, while NaN inputs
// are expected to carry NaN through.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Embedding i is {1, i}, stamped first + i * step; for example, history(3, t0, 2s) is stamped t0,
// t0 + 2s and t0 + 4s.
std::vector<RawEmbedding> history(int count, RecordTime first, std::chrono::seconds step = 1s) {
  std::vector<RawEmbedding> h;
  for (int i = 0; i < count; ++i) {
    h.emplace_back(Uuid::random(), std::vector<float>{1, float(i)}, first + step * i);
  }
  return h;
}

TEST(SpeakerUtilities, CosineDistanceRows) {
  LogCapture log("SpeakerUtilities");
  struct Case {
    std::vector<float> a, b;
    float distance;
  };
  // Distance is 1 minus the cosine: equal directions give 0 whatever the magnitudes, opposite ones
  // give 2 and perpendicular ones give 1; for {1, 1} against {1, 0} the cosine is sqrt(0.5).
  const Case cases[] = {
      {{0.6f, 0.8f}, {0.6f, 0.8f}, 0},
      {{0.6f, 0.8f}, {-0.6f, -0.8f}, 2},
      {{1, 0}, {0, 1}, 1},
      {{2, 0}, {3, 0}, 0},  // magnitudes 2 and 3, the same direction
      {{1, 1}, {1, 0}, 1 - std::sqrt(0.5f)},
  };
  for (const auto& c : cases) EXPECT_NEAR(SU::cosineDistance(c.a, c.b), c.distance, 1e-6f);
  // None of the well-formed rows may log anything.
  EXPECT_TRUE(log.lines().empty());

  // Nearly unit vectors take the dot product as it is.
  const std::vector<float> a{1.0004f, 0}, b{0.6f, 0.8f};
  // The expected value is 1 - 0.60024 = 0.39976, with no rescaling of the 1.0004 magnitude.
  EXPECT_FLOAT_EQ(SU::cosineDistance(a, b), 1 - 1.0004f * 0.6f);

  // A zero vector, unequal lengths and two empty vectors all give infinity, while a NaN component
  // gives NaN rather than infinity.
  EXPECT_EQ(SU::cosineDistance(std::vector<float>{0, 0}, std::vector<float>{1, 0}), kInf);
  EXPECT_TRUE(log.has(LogLevel::warning, "Zero magnitude embedding detected"));
  EXPECT_EQ(SU::cosineDistance(std::vector<float>(256, 1), std::vector<float>(192, 1)), kInf);
  EXPECT_TRUE(log.has(LogLevel::error, "Invalid embeddings: a.count=256, b.count=192"));
  EXPECT_EQ(SU::cosineDistance({}, {}), kInf);
  EXPECT_TRUE(std::isnan(SU::cosineDistance(std::vector<float>{kNaN, 1}, std::vector<float>{1, 0})));
}

TEST(SpeakerUtilities, ClosestSpeakerKeepsTheFirstOfEqualDistances) {
  const Speaker a({.id = "a", .currentEmbedding = {1, 0}});
  const Speaker b({.id = "b", .currentEmbedding = {1, 0}});
  const Speaker c({.id = "c", .currentEmbedding = {0, 1}});
  const Speaker broken({.id = "nan", .currentEmbedding = {kNaN, 1}});
  // a and b are equally close, and a, listed first, wins; the NaN speaker is listed before all of
  // them and is still not chosen.
  const auto best = SU::findClosestSpeaker(std::vector<float>{1, 0.1f}, {broken, c, a, b});
  ASSERT_TRUE(best.speaker);
  EXPECT_EQ(best.speaker->id(), "a");
  // With no candidates there is no speaker and the distance is infinite.
  const auto none = SU::findClosestSpeaker(std::vector<float>{1, 0}, {});
  EXPECT_FALSE(none.speaker);
  EXPECT_EQ(none.distance, kInf);
}

TEST(SpeakerUtilities, ValidateEmbeddingRows) {
  LogCapture log("SpeakerUtilities");
  struct Case {
    std::vector<float> embedding;
    float minMagnitude;
    bool valid;
    LogLevel level;
    const char* message;
  };
  // Magnitude 1.0 against a minimum of 1.0 is rejected, so the minimum must be exceeded. NaN fails
  // the magnitude check and is reported as low, while Inf passes it and is then reported as NaN or
  // Inf.
  const Case cases[] = {
      {{}, 0.1f, false, LogLevel::error, "Empty embedding"},
      {{1, 0}, 1.0f, false, LogLevel::warning, "Low magnitude embedding: 1.0"},
      {{kInf, 0}, 0.1f, false, LogLevel::error, "Embedding contains NaN or Inf"},
      {{kNaN, 1}, 0.1f, false, LogLevel::warning, "Low magnitude embedding: nan"},
      {{0.6f, 0.8f}, 0.1f, true, LogLevel::debug, nullptr},
  };
  for (const auto& c : cases) {
    // Clearing per row stops a message from an earlier row from satisfying a later row's check.
    log.clear();
    EXPECT_EQ(SU::validateEmbedding(c.embedding, c.minMagnitude), c.valid);
    if (c.message) {
      EXPECT_TRUE(log.has(c.level, c.message)) << c.message;
    } else {
      // A valid embedding logs nothing at all, so that row's level is not used.
      EXPECT_TRUE(log.lines().empty());
    }
  }
}

TEST(SpeakerUtilities, AssignmentDecisionTable) {
  struct Case {
    SU::AssignmentConfig config;
    float distance, duration;
    bool assign, update;
    const char* reason;
  };
  const auto desktop = SU::AssignmentConfig::desktop();
  const auto compact = SU::AssignmentConfig::compact();
  // For the desktop config, 0.65 and 0.7 are too far, while 0.1 assigns even at 0.5 s. Between 0.3
  // and 0.5, a long enough segment assigns but 0.5 s does not. An update also needs a distance of
  // at most 0.45 and a duration of 4.0 or 5.0 here; 2.0 is not enough.
  const Case cases[] = {
      {desktop, 0.1f, 0.5f, true, false, "Very high confidence match"},
      {desktop, 0.1f, 4.0f, true, true, "Very high confidence match"},
      {desktop, 0.3f, 5.0f, true, true, "Sufficient confidence and duration"},
      {desktop, 0.45f, 5.0f, true, true, "Sufficient confidence and duration"},
      {desktop, 0.5f, 5.0f, true, false, "Sufficient confidence and duration"},
      {desktop, 0.3f, 2.0f, true, false, "Sufficient confidence and duration"},
      {desktop, 0.3f, 0.5f, false, false, "Duration too short"},
      {desktop, 0.7f, 5.0f, false, false, "Distance too far"},
      {desktop, 0.65f, 5.0f, false, false, "Distance too far"},
      {compact, 0.6f, 5.0f, false, false, "Distance too far"},
  };
  for (const auto& c : cases) {
    const auto d = SU::shouldAssignSpeaker(c.distance, c.duration, c.config);
    EXPECT_EQ(d.shouldAssign, c.assign) << c.distance << " " << c.duration;
    EXPECT_EQ(d.shouldUpdate, c.update) << c.distance << " " << c.duration;
    EXPECT_EQ(d.reason, c.reason);
    // Confidence is 1 minus the distance in every row; for example, 0.3 gives 0.7.
    EXPECT_FLOAT_EQ(d.confidence, 1 - c.distance);
  }
  const auto current = SU::AssignmentConfig::current();
  EXPECT_EQ(current.maxDistanceForAssignment, desktop.maxDistanceForAssignment);
  EXPECT_EQ(current.minSpeakerDuration, 4.0f);
  EXPECT_EQ(compact.maxDistanceForAssignment, 0.55f);
}

TEST(SpeakerUtilities, CreationChecksDurationThenQuality) {
  LogCapture log("SpeakerUtilities");
  const auto config = SU::AssignmentConfig::current();
  // Duration is checked before the embedding: the 2.5 s case has a one-element embedding and still
  // reports only its duration, with one decimal place.
  auto shortOne = SU::validateSpeakerCreation("9", std::nullopt, 3.0f, std::vector<float>{1, 0}, config);
  ASSERT_TRUE(std::holds_alternative<SU::SpeakerCreationFailure>(shortOne));
  EXPECT_EQ(std::get<SU::SpeakerCreationFailure>(shortOne).reason, "Duration 3.0 < minimum 4.0");
  EXPECT_EQ(std::get<SU::SpeakerCreationFailure>(
                SU::validateSpeakerCreation("9", std::nullopt, 2.5f, std::vector<float>{1}, config))
                .reason,
            "Duration 2.5 < minimum 4.0");

  // A duration of exactly 4.0 meets the minimum, and {3, 4} is stored normalized as {0.6, 0.8};
  // the name is built from the id.
  auto ok = SU::validateSpeakerCreation("9", std::nullopt, 4.0f, std::vector<float>{3, 4}, config);
  ASSERT_TRUE(std::holds_alternative<SU::SpeakerCreationParams>(ok));
  const auto& p = std::get<SU::SpeakerCreationParams>(ok);
  EXPECT_EQ(p.name, "Speaker 9");
  EXPECT_NEAR(p.embedding[0], 0.6f, 1e-6f);
  EXPECT_EQ(p.createdAt, p.updatedAt);

  log.clear();
  // Magnitude 0.0625 fails the quality check, which logs a warning from validation and then an
  // error carrying the failure reason.
  EXPECT_FALSE(SU::createSpeaker("9", "Nine", 5.0f, std::vector<float>{0.0625f, 0}, config));
  EXPECT_TRUE(log.has(LogLevel::warning, "Low magnitude embedding: 0.0625"));
  EXPECT_TRUE(log.has(LogLevel::error, "Failed to create speaker: Invalid embedding: failed quality checks"));

  const auto s = SU::createSpeaker("9", "Nine", 5.0f, std::vector<float>{3, 4}, config);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->id(), "9");
  EXPECT_EQ(s->name, "Nine");
  EXPECT_FLOAT_EQ(s->duration, 5.0f);
  // A new speaker starts with one update, no raw history and no permanent flag.
  EXPECT_EQ(s->updateCount, 1);
  EXPECT_TRUE(s->rawEmbeddings.empty());
  EXPECT_FALSE(s->isPermanent);
}

TEST(SpeakerUtilities, BlendingEmbeddings) {
  LogCapture log("SpeakerUtilities");
  const std::vector<float> current{2, 0}, next{0, 3};
  // Both inputs are normalized before blending, and the weight applies to the current one: 1.0
  // gives {1, 0}, 0.0 gives {0, 1}, and 0.5 gives {0.5, 0.5}, which normalizes to about 0.7071
  // each.
  EXPECT_EQ(*SU::updateEmbedding(current, next, 1.0f), (std::vector<float>{1, 0}));
  EXPECT_EQ(*SU::updateEmbedding(current, next, 0.0f), (std::vector<float>{0, 1}));
  const auto half = *SU::updateEmbedding(current, next, 0.5f);
  EXPECT_NEAR(half[0], std::sqrt(0.5f), 1e-6f);
  // An empty current embedding, unequal lengths and a new embedding of magnitude 0.05 each return
  // nothing and log the same error.
  for (const auto& [c, n] : {std::pair<std::vector<float>, std::vector<float>>{{}, {1}},
                             {{1, 0}, {1}},
                             {{1, 0}, {0.05f, 0}}}) {
    log.clear();
    EXPECT_FALSE(SU::updateEmbedding(c, n, 0.5f));
    EXPECT_TRUE(log.has(LogLevel::error, "Invalid embeddings for update"));
  }
}

TEST(SpeakerUtilities, AddingToAHistory) {
  const RecordTime t0 = recordNow() - 1h;
  const Uuid segment = Uuid::random();
  struct Case {
    int before;
    int64_t capacity;
    std::size_t after;
    bool recalculate;
  };
  // Each row is {entries before, capacity, entries after, recalculation expected}. Recalculation
  // is expected in the rows that end with three entries, and not in those ending with one or two,
  // including the capacity-1 row where the single entry is replaced.
  for (const Case c : {Case{0, 3, 1, false}, Case{1, 3, 2, false}, Case{2, 3, 3, true}, Case{3, 3, 3, true},
                       Case{1, 1, 1, false}}) {
    const auto h = history(c.before, t0);
    const auto out = SU::addRawEmbedding(h, segment, std::vector<float>{3, 4}, t0 + 1h, c.capacity);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->updated.size(), c.after);
    EXPECT_EQ(out->shouldRecalculate, c.recalculate) << c.before << "/" << c.capacity;
    EXPECT_EQ(out->updated.back().segmentId, segment);
    // The stored {3, 4} is normalized, so its second component is 0.8.
    EXPECT_NEAR(out->updated.back().embedding[1], 0.8f, 1e-6f);
    EXPECT_EQ(h.size(), std::size_t(c.before));  // the input is left as it was
    if (c.before == 3 && c.capacity == 3) {
      // At capacity the oldest entry, h[0], is dropped and h[1] moves to the front.
      EXPECT_EQ(out->updated.front().segmentId, h[1].segmentId);
    }
  }
  // The oldest by time goes, wherever it stands.
  auto newestFirst = history(3, t0);
  std::reverse(newestFirst.begin(), newestFirst.end());
  const auto out = SU::addRawEmbedding(newestFirst, segment, std::vector<float>{1, 0}, t0 + 1h, 3);
  // After the oldest entry is dropped from the end, the two survivors keep their positions ahead
  // of the new entry.
  EXPECT_EQ(out->updated[0].segmentId, newestFirst[0].segmentId);
  EXPECT_EQ(out->updated[1].segmentId, newestFirst[1].segmentId);

  LogCapture log("SpeakerUtilities");
  // A zero embedding is refused with a warning naming the segment id.
  EXPECT_FALSE(SU::addRawEmbedding({}, segment, std::vector<float>{0, 0}, t0, 3));
  EXPECT_TRUE(log.has(LogLevel::warning, "Invalid embedding for segment " + segment.text()));
  // A capacity of zero or any negative value throws, even for an empty history.
  for (int64_t bad : {int64_t(0), int64_t(-1), INT64_MIN}) {
    EXPECT_THROW(SU::addRawEmbedding({}, segment, std::vector<float>{1, 0}, t0, bad), std::invalid_argument);
  }
}

TEST(SpeakerUtilities, RemovingFromAHistory) {
  const auto h = history(2, recordNow());
  // Removing one of two entries returns the removed entry and asks for recalculation; removing the
  // last one leaves nothing to recalculate from, so no recalculation is asked for.
  const auto removed = SU::removeRawEmbedding(h, h[0].segmentId);
  EXPECT_EQ(removed.updated.size(), 1u);
  EXPECT_EQ(removed.removed->segmentId, h[0].segmentId);
  EXPECT_TRUE(removed.shouldRecalculate);
  const auto last = SU::removeRawEmbedding(removed.updated, h[1].segmentId);
  EXPECT_TRUE(last.updated.empty());
  EXPECT_FALSE(last.shouldRecalculate);
  // An unknown id leaves the history as it was, with nothing removed and no recalculation.
  const auto none = SU::removeRawEmbedding(h, Uuid::random());
  EXPECT_EQ(none.updated.size(), 2u);
  EXPECT_FALSE(none.removed);
  EXPECT_FALSE(none.shouldRecalculate);
}

TEST(SpeakerUtilities, UpdatingWithASegment) {
  const auto h = history(2, recordNow() - 1h);
  const std::vector<float> main{1, 0};
  const std::vector<float> segment{0, 2};
  const Uuid id = Uuid::random();
  // With 0.0 in the seventh field, the blend is entirely the segment: {0, 2} normalizes to {0, 1}.
  // The duration becomes 3.0 + 1.5 = 4.5, and the segment joins the history as its third entry.
  const auto out = SU::updateSpeakerWithSegment({main, h, 3.0f, 1.5f, segment, id, 0.0f, 1.0f});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out->updatedMainEmbedding, (std::vector<float>{0, 1}));  // from the given main embedding
  EXPECT_EQ(out->updatedRawEmbeddings.size(), 3u);
  EXPECT_EQ(out->updatedRawEmbeddings.back().segmentId, id);
  EXPECT_FLOAT_EQ(out->updatedDuration, 4.5f);
  EXPECT_TRUE(out->shouldRecalculate);

  // A 0.5 s segment is refused where 1.5 s was accepted, and so is a segment embedding of
  // magnitude 0.01.
  EXPECT_FALSE(SU::updateSpeakerWithSegment({main, h, 3.0f, 0.5f, segment, id, 0.9f, 1.0f}));  // too short
  EXPECT_FALSE(SU::updateSpeakerWithSegment({main, h, 3.0f, 1.5f, std::vector<float>{0.01f, 0}, id, 0.9f, 1.0f}));
  // A main embedding of another length gives no blend, the rest still comes back.
  const auto mismatched = SU::updateSpeakerWithSegment({std::vector<float>{1}, h, 3.0f, 1.5f, segment, id, 0.9f, 1.0f});
  ASSERT_TRUE(mismatched);
  EXPECT_FALSE(mismatched->updatedMainEmbedding);
  EXPECT_EQ(mismatched->updatedRawEmbeddings.size(), 3u);
}

TEST(SpeakerUtilities, MergingHistoriesAndAveraging) {
  const RecordTime t0 = recordNow() - 1h;
  // a is stamped t0, t0+2s, t0+4s and b is stamped t0+1s through t0+7s, so the two histories
  // interleave in time.
  const auto a = history(3, t0, 2s);
  const auto b = history(4, t0 + 1s, 2s);
  // At capacity 5 the five newest entries are kept, newest first, so b[3] at t0 + 7s leads;
  // durations add to 1 + 2 = 3.
  const auto small = SU::mergeSpeakers(a, 1.0f, b, 2.0f, 5);
  ASSERT_EQ(small.mergedRaw.size(), 5u);
  for (std::size_t i = 1; i < 5; ++i) EXPECT_GT(small.mergedRaw[i - 1].timestamp, small.mergedRaw[i].timestamp);
  EXPECT_EQ(small.mergedRaw.front().segmentId, b[3].segmentId);
  EXPECT_FLOAT_EQ(small.mergedDuration, 3.0f);
  EXPECT_TRUE(small.newMainEmbedding);

  const auto all = SU::mergeSpeakers(a, 1.0f, b, 2.0f, 10);
  ASSERT_EQ(all.mergedRaw.size(), 7u);
  // When everything fits, a[0] stays first and b[0] follows at position 3, so the lists are joined
  // as given rather than sorted.
  EXPECT_EQ(all.mergedRaw[0].segmentId, a[0].segmentId);
  EXPECT_EQ(all.mergedRaw[3].segmentId, b[0].segmentId);
  // Empty histories give no main embedding, and a negative capacity throws.
  EXPECT_FALSE(SU::mergeSpeakers({}, 0, {}, 0, 5).newMainEmbedding);
  EXPECT_THROW(SU::mergeSpeakers(a, 0, b, 0, -1), std::invalid_argument);

  EXPECT_FALSE(SU::averageEmbeddings({}));
  // A list that starts with an empty embedding gives nothing.
  EXPECT_FALSE(SU::averageEmbeddings({{}, {1}}));
  // The three-element entry does not change the result: {1, 0} and {0, 1} average to {0.5, 0.5},
  // which normalizes to about 0.7071.
  const auto mean = *SU::averageEmbeddings({{1, 0}, {0, 1}, {5, 5, 5}});
  EXPECT_NEAR(mean[0], 0.7071f, 1e-4f);
  EXPECT_NEAR(mean[1], 0.7071f, 1e-4f);
}

}  // namespace
