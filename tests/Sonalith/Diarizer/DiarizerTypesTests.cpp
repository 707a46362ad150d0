/*
 * Checks the diarizer's value types and their JSON record coding. The tests cover configuration
 * defaults and segment identity, then pipeline timing totals, percentages and bottleneck choice.
 * They check key order and round trips for timings and chunk embeddings, including through plain
 * JSON, and that missing or ill-typed keys fail with a `RecordDecodingError` naming the key.
 * Record times are UTC text with microseconds, which must round trip while malformed text is
 * refused.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "Sonalith/Diarizer/Core/DiarizerTypes.hpp"
#include "Sonalith/Diarizer/Core/RecordCoding.hpp"
#include "Sonalith/Shared/DiarizerError.hpp"

namespace {

using namespace sonalith;
using nlohmann::ordered_json;

// `ordered_json` keeps insertion order, so this returns keys in the exact order `toJson` wrote
// them.
std::vector<std::string> keysOf(const ordered_json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

// Expected key order of each record; the missing-key test also walks these lists, dropping one key
// at a time.
const std::vector<std::string> kTimingKeys = {
    "modelCompilationSeconds",  "audioLoadingSeconds",    "segmentationSeconds",   "embeddingExtractionSeconds",
    "speakerClusteringSeconds", "postProcessingSeconds", "totalInferenceSeconds", "totalProcessingSeconds"};
const std::vector<std::string> kChunkKeys = {"speakerId",      "chunkIndex",     "speakerIndex", "startTimeSeconds",
                                             "endTimeSeconds", "embedding256", "rho128"};

TEST(DiarizerConfig, DefaultsOfTheChunkedDiarizer) {
  const DiarizerConfig c = DiarizerConfig::defaults();
  EXPECT_FLOAT_EQ(c.clusteringThreshold, 0.7f);
  EXPECT_FLOAT_EQ(c.minSpeechDuration, 1.0f);
  EXPECT_FLOAT_EQ(c.minEmbeddingUpdateDuration, 2.0f);
  EXPECT_FLOAT_EQ(c.minSilenceGap, 0.5f);
  EXPECT_EQ(c.numClusters, -1);
  EXPECT_FLOAT_EQ(c.minActiveFramesCount, 10.0f);
  EXPECT_FALSE(c.debugMode);
  EXPECT_FLOAT_EQ(c.chunkDuration, 10.0f);
  EXPECT_FLOAT_EQ(c.chunkOverlap, 0.0f);
}

TEST(TimedSpeakerSegment, EveryValueHasItsOwnIdentifier) {
  // Equal arguments still give distinct ids. Duration is 3.5 − 1.0 = 2.5.
  const TimedSpeakerSegment a("1", {0.5f}, 1.0f, 3.5f, 0.9f);
  const TimedSpeakerSegment b("1", {0.5f}, 1.0f, 3.5f, 0.9f);
  EXPECT_NE(a.id, b.id);
  EXPECT_FLOAT_EQ(a.durationSeconds(), 2.5f);
  EXPECT_EQ(DiarizerError::processingFailed("").what(), std::string("Processing failed: "));
}

TEST(PipelineTimings, TotalsPercentagesAndBottleneck) {
  // The processing total sums all six stages to 20. Each percentage is stage / 20 × 100: 1 → 5, 4
  // → 20, 5 → 25.
  const PipelineTimings t(1, 2, 3, 4, 5, 5);
  EXPECT_DOUBLE_EQ(t.totalInferenceSeconds, 12);
  EXPECT_DOUBLE_EQ(t.totalProcessingSeconds, 20);
  const auto p = t.stagePercentages();
  ASSERT_EQ(p.size(), 6u);
  EXPECT_DOUBLE_EQ(p.at("Model Compilation"), 5);
  EXPECT_DOUBLE_EQ(p.at("Embedding Extraction"), 20);
  EXPECT_DOUBLE_EQ(p.at("Post Processing"), 25);
  EXPECT_EQ(t.bottleneckStage(), "Speaker Clustering");  // ties go to the earlier stage

  struct Case {
    PipelineTimings timings;
    const char* bottleneck;
  };
  // A zero, NaN or negative processing total gives no percentages, and the bottleneck falls back
  // to the first stage instead of comparing shares.
  PipelineTimings nanTotal(1, 0, 0, 0, 0, 0);
  nanTotal.totalProcessingSeconds = std::nan("");
  PipelineTimings negative(0, 0, 0, 0, 0, 0);
  negative.totalProcessingSeconds = -1;
  const Case empties[] = {{PipelineTimings(0, 0, 0, 0, 0, 0), "Model Compilation"},
                          {nanTotal, "Model Compilation"},
                          {negative, "Model Compilation"}};
  for (const auto& c : empties) {
    EXPECT_TRUE(c.timings.stagePercentages().empty());
    EXPECT_EQ(c.timings.bottleneckStage(), c.bottleneck);
  }
}

TEST(PipelineTimings, CodedFormKeepsKeyOrderAndStoredTotals) {
  const PipelineTimings t(0.5, 0.25, 1.5, 2.0, 0.125, 0.0625);
  const ordered_json j = toJson(t);
  EXPECT_EQ(keysOf(j), kTimingKeys);
  EXPECT_EQ(pipelineTimingsFromJson(j), t);
  // Parsing the dump yields an unordered `nlohmann::json`, which must decode the same.
  EXPECT_EQ(pipelineTimingsFromJson(nlohmann::json::parse(j.dump())), t);

  ordered_json disagreeing = j;
  // Decoding keeps the stored total as written rather than recomputing it from the stages.
  disagreeing["totalProcessingSeconds"] = 99.0;
  EXPECT_DOUBLE_EQ(pipelineTimingsFromJson(disagreeing).totalProcessingSeconds, 99.0);
}

TEST(ChunkEmbedding, CodedRoundTrip) {
  // Includes a negative and a tiny float, so the round trip must preserve them bit for bit.
  const ChunkEmbedding e{"S2", 4, 1, 8.0, 18.0, {0.25f, -0.5f, 1e-7f}, {0.1, -2.75}};
  const ordered_json j = toJson(e);
  EXPECT_EQ(keysOf(j), kChunkKeys);
  EXPECT_EQ(chunkEmbeddingFromJson(j), e);
  EXPECT_EQ(chunkEmbeddingFromJson(nlohmann::json::parse(j.dump())), e);
}

TEST(RecordDecoding, EveryMissingKeyFailsNamingIt) {
  const ordered_json timings = toJson(PipelineTimings(1, 2, 3, 4, 5, 6));
  const ordered_json chunk = toJson(ChunkEmbedding{"S1", 0, 0, 0.0, 10.0, {1.0f}, {1.0}});
  for (const auto& key : kTimingKeys) {
    ordered_json j = timings;
    j.erase(key);
    try {
      pipelineTimingsFromJson(j);
      // Reached only if decoding did not throw.
      ADD_FAILURE() << key;
    } catch (const RecordDecodingError& e) {
      EXPECT_EQ(e.key(), key);
      EXPECT_EQ(e.record(), "PipelineTimings");
    }
  }
  for (const auto& key : kChunkKeys) {
    ordered_json j = chunk;
    j.erase(key);
    try {
      chunkEmbeddingFromJson(j);
      ADD_FAILURE() << key;
    } catch (const RecordDecodingError& e) {
      EXPECT_EQ(e.key(), key);
      // The message quotes the missing key, so it can be located in text logs.
      EXPECT_NE(std::string(e.what()).find("\"" + key + "\""), std::string::npos) << e.what();
    }
  }
}

TEST(RecordDecoding, IllTypedValuesFail) {
  const ordered_json chunk = toJson(ChunkEmbedding{"S1", 0, 0, 0.0, 10.0, {1.0f}, {1.0}});
  // Strings are not coerced to numbers, a fractional index is refused, and null, scalar or object
  // values in place of arrays fail.
  const std::pair<const char*, ordered_json> cases[] = {
      {"speakerId", 3},           {"chunkIndex", "3"},       {"chunkIndex", 2.5},
      {"speakerIndex", nullptr},  {"startTimeSeconds", "0"}, {"embedding256", ordered_json::array({"x"})},
      {"embedding256", 1.0},      {"rho128", ordered_json::object()},
  };
  for (const auto& [key, value] : cases) {
    ordered_json j = chunk;
    j[key] = value;
    EXPECT_THROW(chunkEmbeddingFromJson(j), RecordDecodingError) << key << " = " << value.dump();
  }
  // A non-object root is refused as a `RecordDecodingError`, not some other exception type.
  EXPECT_THROW(chunkEmbeddingFromJson(ordered_json::array()), RecordDecodingError);
  // A whole number written as 3.0 is still an index.
  ordered_json whole = chunk;
  whole["chunkIndex"] = 3.0;
  EXPECT_EQ(chunkEmbeddingFromJson(whole).chunkIndex, 3);
}

TEST(RecordTime, UtcTextWithMicrosecondsRoundTrips) {
  using namespace std::chrono;
  const RecordTime t = RecordTime(sys_days(2026y / March / 14)) + hours(9) + minutes(26) + seconds(53) +
                       microseconds(250);
  // Formatting always writes six fractional digits and a trailing Z. Parsing also accepts no
  // fraction or fewer digits, so ".5" means 500 ms.
  EXPECT_EQ(formatRecordTime(t), "2026-03-14T09:26:53.000250Z");
  EXPECT_EQ(parseRecordTime("2026-03-14T09:26:53.000250Z"), t);
  EXPECT_EQ(parseRecordTime("2026-03-14T09:26:53Z"), t - microseconds(250));
  EXPECT_EQ(parseRecordTime("2026-03-14T09:26:53.5Z"), t - microseconds(250) + milliseconds(500));
  const RecordTime now = recordNow();
  // Requires equality, so the text form must carry every digit of precision `recordNow` produces.
  EXPECT_EQ(parseRecordTime(formatRecordTime(now)), now);
  // Refused: empty text, date only, a missing Z, an empty fraction, a day past the month's end,
  // hour 24, numeric offsets, and a space separator.
  for (const char* bad : {"", "2026-03-14", "2026-03-14T09:26:53", "2026-03-14T09:26:53.Z", "2026-02-30T00:00:00Z",
                          "2026-03-14T24:00:00Z", "2026-03-14T09:26:53+01:00", "2026-03-14 09:26:53Z"}) {
    EXPECT_FALSE(parseRecordTime(bad)) << bad;
  }
}

}  // namespace
