/*
 * Unit tests for the speaker record types. They cover how a Speaker is built, with its generated
 * id and normalized embedding, its capped raw-embedding history and which entry it evicts,
 * averaging updates, merges, the SendableSpeaker snapshot with its numeric ids, and JSON encoding
 * and decoding with its errors. Most tests build a Speaker from designated initializers and seed
 * rawEmbeddings directly or through addRawEmbedding. Each then calls one mutator and checks the
 * resulting fields. The fixed kBase time gives every entry a known order, and storedEntry goes
 * through JSON to produce unnormalized input, since the constructor normalizes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "Sonalith/Diarizer/Clustering/SpeakerTypes.hpp"
#include "Sonalith/Shared/VDSPOperations.hpp"

namespace {

using namespace sonalith;
using namespace std::chrono_literals;

// A unit vector pointing mostly along axis `k` of a small space.
std::vector<float> axis(std::size_t k, std::size_t dim = 4, float rest = 0.0f) {
  // With dim 4, axis(5) sets index 1 because k is taken modulo dim; rest fills the other slots, so
  // the result is a unit vector only when rest is zero.
  std::vector<float> v(dim, rest);
  v[k % dim] = 1.0f;
  return v;
}

// Every entry gets a fresh random segment id, so tests can tell entries apart by id even when
// their embeddings and timestamps match.
RawEmbedding entry(std::size_t k, RecordTime when) { return RawEmbedding(Uuid::random(), axis(k), when); }

// Computed once at static initialization, so offsets from it stay earlier than the updatedAt that
// constructions stamp during the tests.
const RecordTime kBase = recordNow() - 1h;

// An entry holding `embedding` as given, as a decoded one does (the constructor normalizes).
RawEmbedding storedEntry(const std::vector<float>& embedding, RecordTime when) {
  // Decoding skips the normalizing constructor, so a weak vector keeps its small magnitude instead
  // of being scaled up to unit length.
  nlohmann::json j = {{"segmentId", Uuid::random().text()}, {"embedding", embedding}, {"timestamp", formatRecordTime(when)}};
  return rawEmbeddingFromJson(j);
}

// ASSERT_EQ returns from this helper only: on a length mismatch the element loop is skipped, but
// the calling test keeps running.
void expectNear(const std::vector<float>& a, const std::vector<float>& b, float tolerance = 1e-6f) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], tolerance) << i;
}

TEST(Speaker, BuildsIdentifierNameAndNormalizedEmbedding) {
  // {3, 4} has length 5, so the normalized embedding is {0.6, 0.8}; with no id given, a random
  // UUID is generated and the name defaults to it.
  const Speaker anonymous({.currentEmbedding = {3, 4}});
  // 36 is the length of a hyphenated UUID's text.
  EXPECT_EQ(anonymous.id().size(), 36u);
  EXPECT_TRUE(Uuid::parse(anonymous.id()));
  EXPECT_EQ(anonymous.id(), Uuid::parse(anonymous.id())->text());  // upper-case canonical
  EXPECT_EQ(anonymous.name, anonymous.id());
  expectNear(anonymous.currentEmbedding, {0.6f, 0.8f});
  EXPECT_EQ(anonymous.updateCount, 1);
  EXPECT_TRUE(anonymous.rawEmbeddings.empty());
  EXPECT_FALSE(anonymous.isPermanent);
  EXPECT_EQ(anonymous.createdAt, anonymous.updatedAt);

  const Speaker named({.name = "Alice", .currentEmbedding = {1}});
  EXPECT_EQ(named.name, "Alice");
  EXPECT_EQ(named.id().size(), 36u);
  // A given createdAt is kept while updatedAt is still taken at construction, hence later than
  // kBase.
  const Speaker numbered({.id = "7", .currentEmbedding = {1}, .duration = 2.5f, .createdAt = kBase,
                          .isPermanent = true});
  EXPECT_EQ(numbered.name, "7");
  EXPECT_EQ(numbered.createdAt, kBase);
  EXPECT_GT(numbered.updatedAt, kBase);
  EXPECT_FLOAT_EQ(numbered.duration, 2.5f);
  EXPECT_TRUE(numbered.isPermanent);
}

// Equality and std::hash look at the id only, so a and b collapse into one set element even though
// their names and embeddings differ.
TEST(Speaker, EqualAndHashedByIdentifierAlone) {
  const Speaker a({.id = "x", .name = "One", .currentEmbedding = {1, 0}});
  const Speaker b({.id = "x", .name = "Two", .currentEmbedding = {0, 1}});
  const Speaker c({.id = "y", .name = "One", .currentEmbedding = {1, 0}});
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a == c);
  EXPECT_EQ(std::unordered_set<Speaker>({a, b, c}).size(), 2u);
}

TEST(Speaker, HistoryHoldsFiftyDroppingTheOldest) {
  Speaker s({.id = "1", .currentEmbedding = axis(0)});
  std::vector<Uuid> ids;
  // 51 additions into a history capped at 50: ids[0] is evicted, leaving ids[1] through ids[50] in
  // insertion order.
  for (int i = 0; i < 51; ++i) {
    RawEmbedding e = entry(std::size_t(i), kBase + std::chrono::seconds(i));
    ids.push_back(e.segmentId);
    s.addRawEmbedding(e);
  }
  ASSERT_EQ(s.rawEmbeddings.size(), 50u);
  EXPECT_EQ(s.rawEmbeddings.front().segmentId, ids[1]);
  EXPECT_EQ(s.rawEmbeddings.back().segmentId, ids[50]);
}

TEST(Speaker, AfterAMergeAddingDropsTheOldestEntryNotTheNewest) {
  // A merge of more than 50 entries leaves the history newest first; the next addition must
  // drop the oldest of them, not the first.
  Speaker a({.id = "a", .currentEmbedding = axis(0)});
  Speaker b({.id = "b", .currentEmbedding = axis(1)});
  // Even seconds for a and odd for b, so the 60 merged entries interleave and the 50 kept run from
  // 10s to 59s.
  for (int i = 0; i < 30; ++i) a.rawEmbeddings.push_back(entry(0, kBase + std::chrono::seconds(2 * i)));
  for (int i = 0; i < 30; ++i) b.rawEmbeddings.push_back(entry(1, kBase + std::chrono::seconds(2 * i + 1)));
  a.mergeWith(b);
  ASSERT_EQ(a.rawEmbeddings.size(), 50u);
  const Uuid newest = a.rawEmbeddings.front().segmentId;
  const RecordTime oldestKept = a.rawEmbeddings.back().timestamp;
  // The new entry at 1000s is the newest, yet front() stays the same, so it is not placed at the
  // front; eviction removes the 10s entry, the smallest timestamp, wherever it sits.
  a.addRawEmbedding(entry(2, kBase + 1000s));
  ASSERT_EQ(a.rawEmbeddings.size(), 50u);
  EXPECT_EQ(a.rawEmbeddings.front().segmentId, newest);
  for (const auto& e : a.rawEmbeddings) EXPECT_GT(e.timestamp, oldestKept);

  // Of equal oldest timestamps the first goes.
  Speaker c({.id = "c", .currentEmbedding = axis(0)});
  // All 50 entries share kBase, so the tie goes to the earliest position: entry 0 is dropped and
  // entry 1 becomes the front.
  for (int i = 0; i < 50; ++i) c.rawEmbeddings.push_back(entry(0, kBase));
  const Uuid second = c.rawEmbeddings[1].segmentId;
  c.addRawEmbedding(entry(1, kBase + 1s));
  EXPECT_EQ(c.rawEmbeddings.front().segmentId, second);
}

TEST(Speaker, WeakEmbeddingsChangeNothing) {
  // Sums of squares of 0, 0.0025 and 0.0081: at most 0.01.
  const std::vector<std::vector<float>> weak = {{0, 0, 0, 0}, {0.05f, 0, 0, 0}, {0.03f, 0.06f, 0.06f, 0}};
  // Each vector's squared norm is at most 0.01, and both addRawEmbedding and updateMainEmbedding
  // ignore such input, leaving history, duration, count and updatedAt untouched.
  for (const auto& w : weak) {
    Speaker s({.id = "1", .currentEmbedding = axis(0), .duration = 3, .updatedAt = kBase});
    s.addRawEmbedding(storedEntry(w, kBase));
    s.updateMainEmbedding(2.0f, w, Uuid::random(), 0.9f);
    EXPECT_TRUE(s.rawEmbeddings.empty());
    EXPECT_FLOAT_EQ(s.duration, 3);
    EXPECT_EQ(s.updateCount, 1);
    EXPECT_EQ(s.updatedAt, kBase);
  }
}

TEST(Speaker, UpdateBlendsTheHistoryMeanWithTheNewSegment) {
  const std::vector<float> first = axis(0), second = {0, 2, 0, 0};
  struct Case {
    float alpha;
    std::vector<float> expected;
  };
  // alpha weights the history mean against the new segment: at 1 the result is the normalized mean
  // of axis(0) and axis(1), and at 0 it is the new segment, {0, 2, 0, 0} normalized.
  const Case cases[] = {
      {1.0f, VDSPOperations::l2Normalize(std::vector<float>{1, 1, 0, 0})},  // the mean of both entries
      {0.0f, axis(1)},                                                     // the new segment
  };
  for (const auto& c : cases) {
    Speaker s({.id = "1", .currentEmbedding = first, .duration = 1});
    s.addRawEmbedding(RawEmbedding(Uuid::random(), first, kBase));
    // The segment is also appended to the history, so there are two entries, duration becomes 1 +
    // 2 = 3 and updateCount becomes 2.
    s.updateMainEmbedding(2.0f, second, Uuid::random(), c.alpha);
    expectNear(s.currentEmbedding, c.expected);
    EXPECT_EQ(s.rawEmbeddings.size(), 2u);
    EXPECT_FLOAT_EQ(s.duration, 3);
    EXPECT_EQ(s.updateCount, 2);
  }

  // Another length: still appended and counted; the main embedding is the mean over the first
  // entry's length.
  Speaker s({.id = "1", .currentEmbedding = first});
  s.addRawEmbedding(RawEmbedding(Uuid::random(), first, kBase));
  const RecordTime before = s.updatedAt;
  // A 2-element segment against a 4-element history: the mean covers only entries of the first
  // entry's length, so with just axis(0) the embedding stays first, while duration still goes from
  // 0 to 1.5.
  s.updateMainEmbedding(1.5f, std::vector<float>{0, 1}, Uuid::random(), 0.5f);
  EXPECT_EQ(s.rawEmbeddings.size(), 2u);
  expectNear(s.currentEmbedding, first);
  EXPECT_EQ(s.updateCount, 2);
  EXPECT_FLOAT_EQ(s.duration, 1.5f);
  EXPECT_GE(s.updatedAt, before);
}

TEST(Speaker, RemoveAndRecalculate) {
  Speaker s({.id = "1", .currentEmbedding = axis(3)});
  const RawEmbedding a(Uuid::random(), axis(0), kBase), b(Uuid::random(), axis(1), kBase);
  s.addRawEmbedding(a);
  s.addRawEmbedding(b);
  // Adding entries recomputes the main embedding from the history, replacing the axis(3) it was
  // built with.
  expectNear(s.currentEmbedding, VDSPOperations::l2Normalize(std::vector<float>{1, 1, 0, 0}));
  // An unknown id returns an empty result and leaves the history intact; a known id returns the
  // removed entry.
  EXPECT_FALSE(s.removeRawEmbedding(Uuid::random()));
  EXPECT_EQ(s.rawEmbeddings.size(), 2u);
  EXPECT_EQ(s.removeRawEmbedding(a.segmentId)->segmentId, a.segmentId);
  expectNear(s.currentEmbedding, axis(1));
  s.removeRawEmbedding(b.segmentId);
  EXPECT_TRUE(s.rawEmbeddings.empty());
  expectNear(s.currentEmbedding, axis(1));  // nothing left to average: the last value stays

  // Entries of another length than the first are left out of the mean.
  Speaker mixed({.id = "2", .currentEmbedding = axis(0)});
  mixed.rawEmbeddings = {RawEmbedding(Uuid::random(), axis(0), kBase),
                         RawEmbedding(Uuid::random(), std::vector<float>{0, 1}, kBase),
                         RawEmbedding(Uuid::random(), axis(2), kBase)};
  mixed.recalculateMainEmbedding();
  // The {0, 1} entry is skipped, so the mean is taken over axis(0) and axis(2) only.
  expectNear(mixed.currentEmbedding, VDSPOperations::l2Normalize(std::vector<float>{1, 0, 1, 0}));
}

TEST(Speaker, MergeJoinsHistoriesAndAddsTotals) {
  struct Case {
    int left, right;
    std::size_t kept;
    bool newestFirst;
  };
  // 30 + 30 exceeds the cap, so the merged history is trimmed to the 50 newest and sorted newest
  // first; 20 + 10 fits, so it stays as s's entries followed by o's, unsorted.
  for (const Case c : {Case{30, 30, 50, true}, Case{20, 10, 30, false}}) {
    Speaker s({.id = "s", .name = "S", .currentEmbedding = axis(0), .duration = 2, .createdAt = kBase,
               .isPermanent = true});
    Speaker o({.id = "o", .name = "O", .currentEmbedding = axis(1), .duration = 3});
    o.updateCount = 4;
    for (int i = 0; i < c.left; ++i) s.rawEmbeddings.push_back(entry(0, kBase + std::chrono::seconds(i)));
    // o's entries sit half a second after s's, so timestamps never tie across the two histories.
    for (int i = 0; i < c.right; ++i) o.rawEmbeddings.push_back(entry(1, kBase + std::chrono::seconds(i) + 500ms));
    std::vector<RawEmbedding> joined = s.rawEmbeddings;
    joined.insert(joined.end(), o.rawEmbeddings.begin(), o.rawEmbeddings.end());
    s.mergeWith(o);
    ASSERT_EQ(s.rawEmbeddings.size(), c.kept);
    if (c.newestFirst) {
      for (std::size_t i = 1; i < s.rawEmbeddings.size(); ++i) {
        EXPECT_GE(s.rawEmbeddings[i - 1].timestamp, s.rawEmbeddings[i].timestamp);
      }
      EXPECT_EQ(s.rawEmbeddings.back().timestamp, kBase + 5s);  // the 50 newest of 60
    } else {
      for (std::size_t i = 0; i < joined.size(); ++i) EXPECT_EQ(s.rawEmbeddings[i].segmentId, joined[i].segmentId);
    }
    // The receiver keeps its id, name, createdAt and permanence; duration adds 2 + 3 and
    // updateCount adds 1 + 4.
    EXPECT_EQ(s.id(), "s");
    EXPECT_EQ(s.name, "S");
    EXPECT_EQ(s.createdAt, kBase);
    EXPECT_TRUE(s.isPermanent);
    EXPECT_FLOAT_EQ(s.duration, 5);
    EXPECT_EQ(s.updateCount, 5);
  }

  Speaker s({.id = "s", .currentEmbedding = axis(0)});
  const Speaker o({.id = "o", .name = "Other", .currentEmbedding = axis(1)});
  // An explicit name replaces the receiver's own name rather than the other speaker's.
  s.mergeWith(o, std::string("Kept"));
  EXPECT_EQ(s.name, "Kept");
  expectNear(s.currentEmbedding, axis(0));  // both histories empty: nothing to average
}

TEST(SendableSpeaker, NumericIdentifiersAndHashes) {
  struct Case {
    const char* id;
    std::optional<int64_t> number;
  };
  // These cases pin the parser: one optional sign, leading zeros allowed, the full int64 range
  // with overflow rejected, and nothing else accepted, including whitespace.
  const Case cases[] = {
      {"42", 42},           {"-7", -7},          {"+5", 5},        {"007", 7},
      {"9223372036854775807", INT64_MAX},         {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},      {"12a", std::nullopt}, {"", std::nullopt},
      {"Alice", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt},  {"+-1", std::nullopt},
      {" 1", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(numericSpeakerId(c.id), c.number) << c.id;
    const Speaker s({.id = c.id, .name = "N", .currentEmbedding = {1}});
    const SendableSpeaker snap = s.toSendable();
    if (c.number) {
      EXPECT_EQ(snap.id, *c.number) << c.id;
    } else {
      // A non-numeric id maps to a non-negative number that toSendable and the SendableSpeaker
      // constructor agree on.
      EXPECT_GE(snap.id, 0) << c.id;
      EXPECT_EQ(snap.id, SendableSpeaker(s).id);
    }
    EXPECT_EQ(snap.name, "N");
    EXPECT_EQ(snap.mainEmbedding, s.currentEmbedding);
  }
  const SendableSpeaker unnamed(3, "", 1.0f, {}, kBase, kBase);
  // An empty name falls back to a label built from the numeric id.
  EXPECT_EQ(unnamed.label(), "Speaker #3");
  EXPECT_EQ(SendableSpeaker(3, "Bo", 1.0f, {}, kBase, kBase).label(), "Bo");
  // Equality depends on id and name: here duration, embedding and the first time all differ, yet
  // the two still compare equal.
  EXPECT_EQ(unnamed, SendableSpeaker(3, "", 9.0f, {1}, kBase + 1s, kBase));
  EXPECT_FALSE(unnamed == SendableSpeaker(3, "x", 1.0f, {}, kBase, kBase));
}

TEST(SpeakerCoding, RoundTripKeepsEveryFieldAndTheHistoryOrder) {
  Speaker s({.id = "12", .name = "Twelve", .currentEmbedding = {0.3f, -0.4f, 1.2f}, .duration = 7.25f});
  s.updateCount = 9;
  s.isPermanent = true;
  // Newest first, as a merge leaves it, with timestamps a microsecond apart.
  for (int i = 0; i < 3; ++i) s.rawEmbeddings.push_back(entry(std::size_t(i), kBase - std::chrono::microseconds(i)));
  // An entry decoded from JSON keeps {3, 4} unnormalized, which the final check relies on.
  s.rawEmbeddings.push_back(rawEmbeddingFromJson(
      nlohmann::json::parse(R"({"segmentId":"0123ABCD-4567-89EF-0123-456789ABCDEF","embedding":[3,4],)"
                            R"("timestamp":"2026-03-14T09:26:53.000001Z"})")));
  // ordered_json keeps insertion order, so the keys checked below come out in the order toJson
  // writes them.
  const nlohmann::ordered_json j = toJson(s);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "currentEmbedding", "duration", "createdAt", "updatedAt",
                                            "updateCount", "rawEmbeddings", "isPermanent"}));

  // Dumping and reparsing makes the decoder read parsed text rather than the encoder's own object.
  const Speaker back = speakerFromJson(nlohmann::json::parse(j.dump()));
  EXPECT_EQ(back.id(), s.id());
  EXPECT_EQ(back.name, s.name);
  EXPECT_EQ(back.currentEmbedding, s.currentEmbedding);
  EXPECT_EQ(back.duration, s.duration);
  EXPECT_EQ(back.createdAt, s.createdAt);
  EXPECT_EQ(back.updatedAt, s.updatedAt);
  EXPECT_EQ(back.updateCount, 9);
  EXPECT_TRUE(back.isPermanent);
  ASSERT_EQ(back.rawEmbeddings.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(back.rawEmbeddings[i].segmentId, s.rawEmbeddings[i].segmentId);
    EXPECT_EQ(back.rawEmbeddings[i].timestamp, s.rawEmbeddings[i].timestamp);
    EXPECT_EQ(back.rawEmbeddings[i].embedding, s.rawEmbeddings[i].embedding);
  }
  // Decoding takes values as stored: no normalization.
  EXPECT_EQ(back.rawEmbeddings[3].embedding, (std::vector<float>{3, 4}));
}

TEST(SpeakerCoding, MissingOrIllTypedKeysFailNamingThem) {
  Speaker s({.id = "1", .currentEmbedding = {1, 0}});
  s.rawEmbeddings.push_back(entry(0, kBase));
  const nlohmann::ordered_json j = toJson(s);
  // Removing each top-level key in turn must throw a RecordDecodingError that names that key.
  for (const auto& [key, value] : j.items()) {
    nlohmann::ordered_json missing = j;
    missing.erase(key);
    try {
      speakerFromJson(missing);
      ADD_FAILURE() << key;
    } catch (const RecordDecodingError& e) {
      EXPECT_EQ(e.key(), key);
    }
  }
  // When a key is missing inside a history entry, the error also names the nested record type.
  for (const char* key : {"segmentId", "embedding", "timestamp"}) {
    nlohmann::ordered_json missing = j;
    missing["rawEmbeddings"][0].erase(key);
    try {
      speakerFromJson(missing);
      ADD_FAILURE() << key;
    } catch (const RecordDecodingError& e) {
      EXPECT_EQ(e.key(), key);
      EXPECT_EQ(e.record(), "RawEmbedding");
    }
  }
  // Each pair puts either a value of the wrong type or an unparseable time string under a key, and
  // the decoder must throw for every one.
  const std::pair<const char*, nlohmann::ordered_json> wrong[] = {
      {"isPermanent", "yes"},  {"isPermanent", 1},        {"updateCount", 1.5}, {"duration", "1"},
      {"createdAt", "yesterday"}, {"updatedAt", 1700000000}, {"rawEmbeddings", nlohmann::ordered_json::object()},
      {"currentEmbedding", {1, "2"}}, {"name", nullptr},
  };
  for (const auto& [key, value] : wrong) {
    nlohmann::ordered_json bad = j;
    bad[key] = value;
    EXPECT_THROW(speakerFromJson(bad), RecordDecodingError) << key;
  }
  nlohmann::ordered_json badUuid = j;
  // A malformed segment id throws too, not only a missing one.
  badUuid["rawEmbeddings"][0]["segmentId"] = "not-a-uuid";
  EXPECT_THROW(speakerFromJson(badUuid), RecordDecodingError);
}

}  // namespace
