/*
 * Checks how OfflineReconstruction::buildSegments turns three inputs into named speaker turns:
 * segmentation weights, a per-chunk table that maps each local speaker slot to a cluster, and
 * cluster centroids. It also checks how buildSpeakerDatabase averages turn embeddings per speaker.
 * Other tests cover the zero-vote re-embedding path of buildSegments, ZeroVoteReembedder's run
 * detection and centroid choice, and the JSON that exportEmbeddings writes and ExportPayload reads
 * back. The helpers below build small synthetic SegmentationOutputs and reduce results to Turn
 * triples, so expectations can be written as literal lists.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Sonalith/Diarizer/Offline/Utils/EmbeddingExport.hpp"
#include "Sonalith/Diarizer/Offline/Utils/OfflineReconstruction.hpp"
#include "Sonalith/Diarizer/Offline/Utils/ZeroVoteReembedder.hpp"
#include "tests/Sonalith/Diarizer/LogCapture.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/TempDir.hpp"

using namespace sonalith;
using sonalith::testing::LogCapture;
namespace fs = std::filesystem;

namespace {

// Quiet NaN for planting non-finite weights and embedding values.
constexpr float fnan = std::numeric_limits<float>::quiet_NaN();

// Comparable projection of a TimedSpeakerSegment that leaves out embedding and quality; the
// defaulted == lets EXPECT_EQ compare whole turn lists.
struct Turn {
  std::string speaker;
  float start, end;
  bool operator==(const Turn&) const = default;
};
// Lets gtest print a mismatching turn as its speaker and time span.
std::ostream& operator<<(std::ostream& os, const Turn& t) { return os << t.speaker << " " << t.start << "-" << t.end; }

std::vector<Turn> turns(const std::vector<TimedSpeakerSegment>& segments) {
  std::vector<Turn> out;
  for (const auto& s : segments) out.push_back({s.speakerId, s.startTimeSeconds, s.endTimeSeconds});
  return out;
}

// Default config with the embedding minimum segment duration and segmentation minDurationOn
// zeroed, so tests built on it keep turns of any length; the tests that check dropping short turns
// use the plain default instead.
OfflineDiarizerConfig noMinimum() {
  auto config = OfflineDiarizerConfig::defaultConfig();
  config.embedding.minSegmentDurationSeconds = 0;
  config.segmentation.minDurationOn = 0;
  return config;
}

// Chunks of `frames` frames of f = 0.1 s, each a list of per-frame weight rows.
SegmentationOutput segmentation(const std::vector<std::vector<std::vector<float>>>& chunks, std::vector<double> offsets,
                                int64_t speakers) {
  // Every chunk is assumed to have as many frames as the first one; an empty list gives zero
  // chunks and zero frames.
  SegmentationOutput s;
  s.numChunks = static_cast<int64_t>(chunks.size());
  s.numFrames = chunks.empty() ? 0 : static_cast<int64_t>(chunks.front().size());
  s.numSpeakers = speakers;
  // Fixed here; tests that need another frame length overwrite it afterwards.
  s.frameDuration = 0.1;
  s.chunkOffsets = std::move(offsets);
  for (const auto& frames : chunks) {
    FrameRows rows(static_cast<int64_t>(frames.size()), speakers);
    for (std::size_t j = 0; j < frames.size(); ++j) {
      // A frame row shorter than `speakers` leaves the remaining slots at zero.
      for (std::size_t l = 0; l < frames[j].size(); ++l) rows.row(static_cast<int64_t>(j))[l] = frames[j][l];
    }
    s.speakerWeights.push_back(rows);
  }
  return s;
}

// One local speaker active on frames [from, to) of a chunk of n frames.
std::vector<std::vector<float>> active(int n, int from, int to, int speakers = 1, int slot = 0, float weight = 1) {
  // Example: active(10, 2, 6) sets slot 0 to 1 on frames 2..5, which at 0.1 s per frame is the
  // span 0.2–0.6 s.
  std::vector<std::vector<float>> frames(static_cast<std::size_t>(n), std::vector<float>(static_cast<std::size_t>(speakers), 0));
  for (int j = from; j < to; ++j) frames[static_cast<std::size_t>(j)][static_cast<std::size_t>(slot)] = weight;
  return frames;
}

// Builds a finished segment for buildSpeakerDatabase; the default embedding is {1, 0} and the
// default quality 1.
TimedSpeakerSegment segment(const std::string& speaker, float start, float end, std::vector<float> embedding = {1, 0},
                            float quality = 1) {
  return TimedSpeakerSegment(speaker, std::move(embedding), start, end, quality);
}

}  // namespace

TEST(OfflineReconstruction, DegenerateInputGivesNoSegments) {
  const OfflineReconstruction r(noMinimum());
  auto s = segmentation({active(10, 2, 6)}, {0}, 1);
  // Each input lacks something needed to place frames in time: no chunks at all, chunks of zero
  // frames, or a zero frame duration. Each gives no turns rather than an error.
  EXPECT_TRUE(r.buildSegments(SegmentationOutput{}, {{0}}, {{1}}).empty());
  auto noFrames = s;
  noFrames.numFrames = 0;
  EXPECT_TRUE(r.buildSegments(noFrames, {{0}}, {{1}}).empty());
  auto noDuration = s;
  noDuration.frameDuration = 0;
  EXPECT_TRUE(r.buildSegments(noDuration, {{0}}, {{1}}).empty());
}

TEST(OfflineReconstruction, OneChunkOneTurn) {
  // Frames 2..5 of one chunk at offset 0 give 0.2–0.6 s; cluster 0 is named S1, and its centroid
  // {0.5, 2} becomes the turn's embedding.
  const auto segments =
      OfflineReconstruction(noMinimum()).buildSegments(segmentation({active(10, 2, 6)}, {0}, 1), {{0}}, {{0.5, 2}});
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(turns(segments), (std::vector<Turn>{{"S1", 0.2f, 0.6f}}));
  EXPECT_EQ(segments[0].qualityScore, 1.0f);
  EXPECT_EQ(segments[0].embedding, (std::vector<float>{0.5f, 2.0f}));
}

TEST(OfflineReconstruction, SpeakerCountIsTheRoundedMeanOfOverlappingWindows) {
  struct Row {
    const char* name;
    float a, b;  // the two windows' weights of one local speaker on the shared frames
    std::size_t turns;
  } rows[] = {
      {"mean 0.5 rounds to 0", 1, 0, 0},
      {"mean 1 keeps the speaker", 1, 1, 1},
  };
  // Both windows cover the same ten frames, so each frame's speaker count is the mean of the two
  // weights: 0.5 drops the only speaker, while 1 keeps it.
  for (const auto& r : rows) {
    // Two chunks of 10 frames, both starting at 0; the same speaker, cluster 0.
    const auto s = segmentation({active(10, 0, 10, 1, 0, r.a), active(10, 0, 10, 1, 0, r.b)}, {0, 0}, 1);
    EXPECT_EQ(OfflineReconstruction(noMinimum()).buildSegments(s, {{0}, {0}}, {{1}}).size(), r.turns) << r.name;
  }
  // Two local speakers at 1 and 1 in one window, 1 and 0 in the other: mean 1.5 gives 2 speakers.
  const auto both = segmentation({active(10, 0, 10, 2, 0), active(10, 0, 10, 2, 0)}, {0, 0}, 2);
  auto first = both;
  // Only chunk 0 gains slot 1, so the count per frame is (2 + 1) / 2 = 1.5 and two speakers are
  // kept. Together with the 0.5 row above, this fits halves rounding to the even count.
  for (int64_t j = 0; j < 10; ++j) first.speakerWeights[0].row(j)[1] = 1;
  auto config = noMinimum();
  // Turned off so both speakers keep the full 0–1 s; with the default, overlapping frames go to
  // only one turn.
  config.postProcessing.exclusiveSegments = false;
  EXPECT_EQ(turns(OfflineReconstruction(config).buildSegments(first, {{0, 1}, {0, 1}}, {{1}, {2}})),
            (std::vector<Turn>{{"S1", 0, 1}, {"S2", 0, 1}}));
}

TEST(OfflineReconstruction, UnclusteredActivityGoesToClusterZeroByTheTieBreak) {
  // -2 marks a slot mapped to no cluster. Its frames still form a turn, and the tie-break puts it
  // on cluster 0, hence S1 even though two centroids exist.
  const auto s = segmentation({active(10, 0, 10)}, {0}, 1);
  EXPECT_EQ(turns(OfflineReconstruction(noMinimum()).buildSegments(s, {{-2}}, {{1}, {2}})),
            (std::vector<Turn>{{"S1", 0, 1}}));
  // A chunk without a cluster map counts as all −2.
  EXPECT_EQ(turns(OfflineReconstruction(noMinimum()).buildSegments(s, {}, {{1}, {2}})),
            (std::vector<Turn>{{"S1", 0, 1}}));
}

TEST(OfflineReconstruction, NonFiniteOffsetsAndWeightsFallBack) {
  // The NaN offset of chunk 1 becomes 1 × the 1 s window; NaN weights count as silence.
  auto config = noMinimum();
  // The fallback offset is the chunk index times this window length, so chunk 1 lands at 1.0 s and
  // its frames 0..4 give 1.0–1.5 s.
  config.segmentation.windowDurationSeconds = 1.0;
  auto s = segmentation({active(10, 0, 0), active(10, 0, 5)}, {0, std::numeric_limits<double>::quiet_NaN()}, 1);
  // Chunk 0 is otherwise silent; this NaN weight must not turn frame 3 into speech.
  s.speakerWeights[0].row(3)[0] = fnan;
  EXPECT_EQ(turns(OfflineReconstruction(config).buildSegments(s, {{0}, {0}}, {{1}})),
            (std::vector<Turn>{{"S1", 1.0f, 1.5f}}));
  // An infinite offset takes the same fallback as NaN.
  s.chunkOffsets[1] = std::numeric_limits<double>::infinity();
  EXPECT_EQ(turns(OfflineReconstruction(config).buildSegments(s, {{0}, {0}}, {{1}})),
            (std::vector<Turn>{{"S1", 1.0f, 1.5f}}));
}

TEST(OfflineReconstruction, MergeFilterAndOverlapRows) {
  // One window of two local speakers, mapped to clusters 0 and 1, with the default settings.
  const auto two = [](int n, int from0, int to0, int from1, int to1) {
    auto frames = active(n, from0, to0, 2, 0);
    for (int j = from1; j < to1; ++j) frames[static_cast<std::size_t>(j)][1] = 1;
    return frames;
  };
  // 41 frames of 0.05 s is 2.05 s of slot 0; the one silent frame splits it in two, and the merge
  // joins the halves back into one turn.
  auto gapped = two(41, 0, 41, 0, 0);
  gapped[20][0] = 0;  // one frame of 0.05 s off
  // Traces at 0.1 s frames: slot 0 on frames 0..8 is 0.9 s and is dropped, while slot 1 on 20..29
  // is exactly 1 s and stays. In the overlap row S1 keeps 0–5 s and S2 is cut to 5–8 s. When slot
  // 1 ends at frame 55, its remainder after the cut is only 0.5 s and is dropped.
  struct Row {
    const char* name;
    std::vector<std::vector<float>> frames;
    double frameDuration;
    std::vector<Turn> expected;
  } rows[] = {
      {"turns 0.05 s apart merge", gapped, 0.05, {{"S1", 0, 2.05f}}},
      {"a 0.9 s turn is dropped, 1.0 s stays", two(40, 0, 9, 20, 30), 0.1, {{"S2", 2, 3}}},
      {"overlap goes to the earlier turn", two(100, 0, 50, 40, 80), 0.1, {{"S1", 0, 5}, {"S2", 5, 8}}},
      {"a short remainder is dropped", two(100, 0, 50, 40, 55), 0.1, {{"S1", 0, 5}}},
  };
  for (const auto& r : rows) {
    auto s = segmentation({r.frames}, {0}, 2);
    s.frameDuration = r.frameDuration;
    // Default settings, so merging, minimum duration and exclusive overlap all apply; slots 0 and
    // 1 map to clusters 0 and 1.
    const auto out = OfflineReconstruction(OfflineDiarizerConfig::defaultConfig()).buildSegments(s, {{0, 1}}, {{1, 0}, {0, 1}});
    EXPECT_EQ(turns(out), r.expected) << r.name;
  }
  const auto out = OfflineReconstruction(OfflineDiarizerConfig::defaultConfig())
                       .buildSegments(segmentation({two(100, 0, 50, 40, 80)}, {0}, 2), {{0, 1}}, {{1, 0}, {0, 1}});
  ASSERT_EQ(out.size(), 2u);
  // The trimmed S2 turn scores 0.75, which matches the 3 s it keeps out of the 4 s (frames 40..79)
  // that slot 1 was active.
  EXPECT_FLOAT_EQ(out[1].qualityScore, 0.75f);
}

TEST(OfflineReconstruction, AnotherSpeakerBetweenTwoTurnsKeepsThemApart) {
  // S1 speaks 0–1.5 s, S2 takes the single frame 1.5–1.6 s, then S1 resumes until 3 s. The 0.1 s
  // gap between the S1 turns is not merged because S2 fills it.
  auto frames = active(40, 0, 15, 2, 0);
  for (int j = 15; j < 16; ++j) frames[static_cast<std::size_t>(j)][1] = 1;
  for (int j = 16; j < 30; ++j) frames[static_cast<std::size_t>(j)][0] = 1;
  auto config = noMinimum();
  config.postProcessing.exclusiveSegments = false;
  const auto out = OfflineReconstruction(config).buildSegments(segmentation({frames}, {0}, 2), {{0, 1}}, {{1, 0}, {0, 1}});
  EXPECT_EQ(turns(out), (std::vector<Turn>{{"S1", 0, 1.5f}, {"S2", 1.5f, 1.6f}, {"S1", 1.6f, 3.0f}}));
}

TEST(OfflineReconstruction, SpeakerDatabaseAveragesEachSpeaker) {
  // S2's three embeddings average to {2/3, 1/3}, and S1's single embedding is kept as it is.
  const auto db = OfflineReconstruction(noMinimum())
                      .buildSpeakerDatabase({segment("S2", 0, 1, {1, 0}), segment("S1", 1, 2, {4, 4}),
                                             segment("S2", 2, 3, {1, 0}), segment("S2", 3, 4, {0, 1})});
  ASSERT_EQ(db.size(), 2u);
  EXPECT_FLOAT_EQ(db.at("S2")[0], 2.0f / 3);
  EXPECT_FLOAT_EQ(db.at("S2")[1], 1.0f / 3);
  EXPECT_EQ(db.at("S1"), (std::vector<float>{4, 4}));
}

// Run bounds are half-open frame indices [start, end).
TEST(ZeroVoteReembedder, DetectRunsRows) {
  const std::vector<std::vector<double>> zeros(4, std::vector<double>(2, 0.0));
  using Runs = std::vector<std::pair<int64_t, int64_t>>;
  // Three frames of zero votes make one run, and frame 3, whose first-argument value is 2, is left
  // out. The run is kept against a minimum of 0.4 and refused against 0.7, which fits three frames
  // of 0.2 s, 0.6 s in all.
  EXPECT_EQ(ZeroVoteReembedder::detectRuns({1, 1, 1, 2}, zeros, 0.2, 0.4), (Runs{{0, 3}}));
  EXPECT_TRUE(ZeroVoteReembedder::detectRuns({1, 1, 1, 2}, zeros, 0.2, 0.7).empty());
  auto touched = zeros;
  // Any nonzero vote on a frame breaks the run, so frame 1 splits it into [0, 1) and [2, 4).
  touched[1][1] = 0.01;
  EXPECT_EQ(ZeroVoteReembedder::detectRuns({1, 1, 1, 1}, touched, 0.2, 0.2), (Runs{{0, 1}, {2, 4}}));
  auto withNaN = zeros;
  // A NaN vote also excludes its frame.
  withNaN[0][0] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(ZeroVoteReembedder::detectRuns({1, 1, 1, 1}, withNaN, 0.2, 0.2), (Runs{{1, 4}}));
  // Zero for both numbers gives no run at all, even over two zero-vote frames.
  EXPECT_TRUE(ZeroVoteReembedder::detectRuns({1, 1}, zeros, 0, 0).empty());
}

TEST(ZeroVoteReembedder, AssignmentRows) {
  // {1, 1} is equally close to both unit centroids, cosine sqrt(0.5) each, and the tie goes to the
  // lower index.
  const auto chosen = ZeroVoteReembedder::assignment({1, 1}, {{1, 0}, {0, 1}});
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->clusterIndex, 0);
  EXPECT_NEAR(chosen->similarities[0], std::sqrt(0.5), 1e-15);
  EXPECT_EQ(chosen->similarities[0], chosen->similarities[1]);
  // {0.1, 1} leans to the second centroid.
  EXPECT_EQ(ZeroVoteReembedder::assignment({0.1, 1}, {{1, 0}, {0, 1}})->clusterIndex, 1);
  struct Row {
    const char* name;
    std::vector<double> embedding;
    std::vector<std::vector<double>> centroids;
  } none[] = {
      {"empty embedding", {}, {{1, 0}}},
      {"no centroids", {1, 0}, {}},
      {"a NaN value", {std::numeric_limits<double>::quiet_NaN(), 1}, {{1, 0}}},
      {"a centroid of another length", {1, 0}, {{1, 0}, {1}}},
      {"a zero centroid", {1, 0}, {{1, 0}, {0, 0}}},
  };
  // Each malformed input yields no assignment instead of throwing.
  for (const auto& r : none) EXPECT_FALSE(ZeroVoteReembedder::assignment(r.embedding, r.centroids)) << r.name;
}

TEST(OfflineReconstruction, ZeroVoteRunsAreReembeddedWhenEnabled) {
  // Frames 0–9 belong to no cluster (tie-break S1); frames 10–19 to cluster 0.
  auto frames = active(20, 0, 20, 2, 0);
  for (int j = 10; j < 20; ++j) {
    frames[static_cast<std::size_t>(j)][0] = 0;
    frames[static_cast<std::size_t>(j)][1] = 1;
  }
  const auto s = segmentation({frames}, {0}, 2);
  auto config = noMinimum();
  const std::vector<std::vector<double>> centroids{{1, 0}, {0, 1}};
  std::vector<std::pair<double, double>> calls;
  const OfflineSpanEmbedder toS2 = [&](double a, double b) -> std::optional<std::vector<float>> {
    calls.emplace_back(a, b);
    return std::vector<float>{0.1f, 1.0f};
  };
  const std::vector<std::vector<int>> table{{-2, 0}};
  // Disabled: the tie-break gives the unclustered second to cluster 0, which merges with the
  // clustered second into S1 0–2 s, and the embedder is never called.
  EXPECT_EQ(turns(OfflineReconstruction(config).buildSegments(s, table, centroids, toS2)),
            (std::vector<Turn>{{"S1", 0, 2}}));
  EXPECT_TRUE(calls.empty());

  config.zeroVoteReembed.enabled = true;
  LogCapture log("OfflineReconstruction");
  // Enabled: the zero-vote span 0–1 s is embedded once. {0.1, 1} has cosine about 0.100 with {1,
  // 0} and 0.995 with {0, 1}, so the span goes to S2.
  EXPECT_EQ(turns(OfflineReconstruction(config).buildSegments(s, table, centroids, toS2)),
            (std::vector<Turn>{{"S2", 0, 1}, {"S1", 1, 2}}));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NEAR(calls[0].first, 0, 1e-12);
  EXPECT_NEAR(calls[0].second, 1, 1e-12);
  EXPECT_TRUE(log.has(LogLevel::info, "Zero-vote re-embed [0.00s\u20131.00s]: assigned S2 (cosines [0.100, 0.995])"));

  // An embedder that returns nothing leaves the tie-break result and logs a warning.
  const OfflineSpanEmbedder failing = [](double, double) -> std::optional<std::vector<float>> { return std::nullopt; };
  EXPECT_EQ(turns(OfflineReconstruction(config).buildSegments(s, table, centroids, failing)),
            (std::vector<Turn>{{"S1", 0, 2}}));
  EXPECT_TRUE(log.has(LogLevel::warning,
                      "Zero-vote re-embed [0.00s\u20131.00s]: embedding failed; keeping tie-break assignment"));
}

TEST(EmbeddingExport, RecordsRoundTripWithNonFiniteValuesAsNull) {
  parlune::testing::TempDir dir("offline-export");
  const auto path = (dir.path() / "embeddings.json").string();
  // Each record gets distinct indices and times, so the first one can be matched field by field.
  std::vector<TimedEmbedding> embeddings(3);
  for (int i = 0; i < 3; ++i) {
    embeddings[static_cast<std::size_t>(i)].chunkIndex = i;
    embeddings[static_cast<std::size_t>(i)].speakerIndex = 2 - i;
    embeddings[static_cast<std::size_t>(i)].startFrame = 10 * i;
    embeddings[static_cast<std::size_t>(i)].endFrame = 10 * i + 5;
    embeddings[static_cast<std::size_t>(i)].startTime = 2.0 * i;
    embeddings[static_cast<std::size_t>(i)].endTime = 2.0 * i + 0.25;
    embeddings[static_cast<std::size_t>(i)].embedding256 = {0.1f, 1.0f, -3.5f};
    embeddings[static_cast<std::size_t>(i)].rho128 = {0.1, 1.0 / 3};
  }
  // This NaN is written as null and read back as NaN.
  embeddings[2].embedding256[1] = fnan;
  LogCapture log("OfflineDiarizer");
  // Only two cluster labels for three records, so the third is read back with cluster -1.
  exportEmbeddings(embeddings, {0, 1}, path, AppLogger("OfflineDiarizer"));
  const auto text = parlune::testing::readFile(path);
  const std::string first =
      "{\"chunkIndex\":0,\"speakerIndex\":2,\"startFrame\":0,\"endFrame\":5,\"startTime\":0,\"endTime\":0.25,"
      "\"embedding256\":[0.1,1,-3.5],\"rho128\":[0.1,0.3333333333333333],\"cluster\":0}";
  // Compact JSON with fields in this order, and the array opens directly on the first record.
  EXPECT_EQ(text.rfind("[" + first + ",", 0), 0u) << text;
  EXPECT_NE(text.find("\"embedding256\":[0.1,null,-3.5]"), std::string::npos);
  EXPECT_TRUE(log.has(LogLevel::info, "Exported 3 embeddings to " + path));
  const auto json = nlohmann::json::parse(text);
  ASSERT_EQ(json.size(), 3u);
  const auto third = ExportPayload::fromJson(json[2]);
  EXPECT_EQ(third.cluster, -1);
  EXPECT_EQ(third.chunkIndex, 2);
  EXPECT_TRUE(std::isnan(third.embedding256[1]));
  EXPECT_EQ(third.embedding256[0], 0.1f);
  EXPECT_EQ(ExportPayload::fromJson(json[1]).rho128, embeddings[1].rho128);

  // A second run replaces the file; an empty list writes "[]".
  exportEmbeddings({}, {}, path, AppLogger("OfflineDiarizer"));
  EXPECT_EQ(parlune::testing::readFile(path), "[]");
  EXPECT_TRUE(log.has(LogLevel::info, "Exported 0 embeddings to " + path));

  auto missing = json[0];
  missing.erase("rho128");
  // A missing field is an error, while an unknown extra field is ignored.
  EXPECT_THROW(ExportPayload::fromJson(missing), std::runtime_error);
  auto extra = json[0];
  extra["other"] = 1;
  EXPECT_EQ(ExportPayload::fromJson(extra).chunkIndex, 0);
}

TEST(EmbeddingExport, AMissingFolderIsNotCreated) {
  parlune::testing::TempDir dir("offline-export");
  const auto path = dir.path() / "absent" / "embeddings.json";
  // The parent folder is not created, so writing fails with filesystem_error and leaves no folder
  // behind.
  EXPECT_THROW(exportEmbeddings({}, {}, path.string(), AppLogger("OfflineDiarizer")), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(path.parent_path()));
}
