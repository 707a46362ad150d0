/*
 * Runs DiarizerManager end to end on the generated segmentation and embedding networks. It checks
 * the refusal of bad chunk settings and sample rates, chunking and progress reports, where turns
 * end, debug output and single-clip embeddings. It also checks that identifiers stay the same
 * across random synthetic timelines, which are scored by diarization error rate. Every manager is
 * built by `diarizerWith`, which initializes it with one shared model pair. A manager keeps its
 * speakers between recordings, and the last tests rely on that.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Sonalith/Diarizer/Chunked/DiarizerManager.hpp"
#include "Sonalith/Diarizer/Scoring/DiarizationDER.hpp"
#include "Sonalith/Shared/AudioInputCheck.hpp"
#include "Sonalith/Shared/DiarizerError.hpp"
#include "tests/Sonalith/Diarizer/Chunked/ChunkedTestModels.hpp"
#include "tests/support/SpeakerTimeline.hpp"

using namespace sonalith;
using parlune::testing::diarizerFailure;
using parlune::testing::generatedDiarizerModels;
using parlune::testing::SpeakerTimeline;
using parlune::testing::SpeakerTimelineOptions;
using parlune::testing::SpeakerTurn;

namespace {

// A function-local static loads the pair once on first use; every test shares it afterwards.
const DiarizerModels& models() {
  static const DiarizerModels loaded = generatedDiarizerModels();
  return loaded;
}

// Initializes the new manager before returning it, since diarizing an uninitialized manager
// throws. The heap object keeps a fixed address for the progress handlers that refer to it.
std::unique_ptr<DiarizerManager> diarizerWith(DiarizerConfig config = {}) {
  auto diarizer = std::make_unique<DiarizerManager>(config);
  diarizer->initialize(models());
  return diarizer;
}

// Reduces each result segment to id, start and end, the form the DER scorer takes.
std::vector<DERSpeakerSegment> hypothesis(const DiarizationResult& result) {
  std::vector<DERSpeakerSegment> segments;
  for (const auto& s : result.segments) segments.push_back({s.speakerId, s.startTimeSeconds, s.endTimeSeconds});
  return segments;
}

// Scores against the timeline's own truth, with the same two scorer parameters used for the
// reachable truth below.
DERResult score(const SpeakerTimeline& timeline, const DiarizationResult& result) {
  return DiarizationDER::compute(timeline.truth(), hypothesis(result), 0.01, 0.25);
}

// One voice speaking from 0 s to the end of a recording exactly `seconds` long.
SpeakerTimeline oneVoice(int voice, double seconds) { return SpeakerTimeline({{voice, 0, seconds}}, seconds); }

// The truth as chunks of `chunk` s every `step` s can give it: in each chunk (up to its last
// frame's end) the pieces of turns at least `minSpeech` long; what chunk edges cut shorter is
// never emitted.
std::vector<DERSpeakerSegment> reachableTruth(const SpeakerTimeline& timeline, double chunk, double step,
                                              double minSpeech) {
  // A chunk covers at most 589 frames: with a 10 s chunk, 589 × 0.016875 = 9.939375 s of truth,
  // while a 5 s chunk keeps its full 5 s.
  const double span = std::min(chunk, 589 * DiarizerManager::frameStep);
  std::vector<DERSpeakerSegment> pieces;
  const auto& voices = parlune::testing::speakerVoices();
  // Chunks start every `step` seconds. Each turn is clipped to the chunk's span and the recording
  // end, and the piece is kept only if it lasts at least `minSpeech`.
  for (double start = 0; start < timeline.seconds(); start += step) {
    for (const auto& t : timeline.turns()) {
      const double from = std::max(t.start, start), to = std::min({t.end, start + span, timeline.seconds()});
      if (to - from >= minSpeech) pieces.push_back({voices[std::size_t(t.speaker)].label, from, to});
    }
  }
  return pieces;
}

}  // namespace

// Every bad setting must be refused before the first chunk, so the progress handler is never
// called. A step of 10 − 9.6 = 0.4 s counts as no step. A chunk of 0.4 s counts as no samples even
// with a negative overlap, in line with the whole-second rounding shown in the next test. NaN,
// infinity and 1e30 have no sample count.
TEST(DiarizerManager, RefusesChunkSettingsWithoutASampleCountBeforeAnyChunk) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float duration, overlap;
    int64_t rate;
    std::string message;
  } cases[] = {
      {10, 10, 16000, "Processing failed: chunkOverlap 10.0 leaves no step after chunkDuration 10.0"},
      {10, 9.6f, 16000, "Processing failed: chunkOverlap 9.6 leaves no step after chunkDuration 10.0"},
      {5, 8, 16000, "Processing failed: chunkOverlap 8.0 leaves no step after chunkDuration 5.0"},
      {nan, 0, 16000, "Processing failed: chunkDuration nan has no sample count"},
      {10, inf, 16000, "Processing failed: chunkOverlap inf has no sample count"},
      {1e30f, 0, 16000, "Processing failed: chunkDuration 1e+30 has no sample count"},
      {0.4f, -2, 16000, "Processing failed: chunkDuration 0.4 gives no samples"},
      {10, 0, 0, "Processing failed: sampleRate 0 is below 1"},
  };
  const std::vector<float> audio(16000 * 3, 0.25f);
  for (const auto& c : cases) {
    DiarizerConfig config;
    config.chunkDuration = c.duration;
    config.chunkOverlap = c.overlap;
    auto diarizer = diarizerWith(config);
    int reports = 0;
    EXPECT_EQ(diarizerFailure([&] { diarizer->performCompleteDiarization(audio, c.rate, 0, [&](double) { ++reports; }); }),
              c.message);
    EXPECT_EQ(reports, 0) << c.message;
  }
  // A rate the library does not serve is the shared audio check's refusal, before any chunk.
  for (const int64_t rate : {int64_t(1), int64_t(999), int64_t(2000000)}) {
    int reports = 0;
    try {
      diarizerWith()->performCompleteDiarization(audio, rate, 0, [&](double) { ++reports; });
      ADD_FAILURE() << "diarized at " << rate << " Hz";
    } catch (const AudioInputError& error) {
      EXPECT_EQ(error.kind(), AudioInputError::Kind::unsupportedSampleRate) << rate;
    }
    EXPECT_EQ(reports, 0) << rate;
  }
  // A manager that was never initialized is unavailable, and both entry points refuse with the
  // same message.
  DiarizerManager bare;
  EXPECT_FALSE(bare.isAvailable());
  EXPECT_EQ(diarizerFailure([&] { bare.performCompleteDiarization(audio); }),
            "Diarization system not initialized. Call initialize() first.");
  EXPECT_EQ(diarizerFailure([&] { bare.extractSpeakerEmbedding(audio); }),
            "Diarization system not initialized. Call initialize() first.");
}

// Progress after each chunk fits min(1, (chunk start + step) / length), followed by one final 1.0.
// With 10 s chunks on 25 s this gives 0.4, 0.8 and 1.2 clamped to 1.0, then 1.0. With an 8 s step
// it gives 0.32, 0.64, 0.96 and 1.0, then 1.0. Empty audio reports only the final 1.0.
TEST(DiarizerManager, ChunksTheRecordingAndReportsProgress) {
  struct Case {
    const char* name;
    float duration, overlap;
    double seconds;
    std::vector<double> progress;
    std::vector<float> starts;  // the first segment of each chunk, relative to atTime
  } cases[] = {
      {"25 s in 10 s chunks", 10, 0, 25, {0.4, 0.8, 1.0, 1.0}, {0, 10, 20}},
      {"10.4 s is 10 s", 10.4f, 0, 25, {0.4, 0.8, 1.0, 1.0}, {0, 10, 20}},
      {"10.5 s is 11 s", 10.5f, 0, 25, {0.44, 0.88, 1.0, 1.0}, {0, 11, 22}},
      // The last chunk holds 1 s of the voice: too short a turn to keep.
      {"2 s of overlap", 10, 2, 25, {0.32, 0.64, 0.96, 1.0, 1.0}, {0, 8, 16}},
      {"nothing", 10, 0, 0, {1.0}, {}},
  };
  for (const auto& c : cases) {
    DiarizerConfig config;
    config.chunkDuration = c.duration;
    config.chunkOverlap = c.overlap;
    auto diarizer = diarizerWith(config);
    std::vector<double> progress;
    const auto audio = oneVoice(0, c.seconds).audio();
    // The third argument, 100, is the time offset added to every segment.
    const auto result = diarizer->performCompleteDiarization(audio, 16000, 100, [&](double p) { progress.push_back(p); });
    ASSERT_EQ(progress.size(), c.progress.size()) << c.name;
    for (std::size_t i = 0; i < progress.size(); ++i) EXPECT_NEAR(progress[i], c.progress[i], 1e-12) << c.name;
    ASSERT_EQ(result.segments.size(), c.starts.size()) << c.name;
    for (std::size_t i = 0; i < c.starts.size(); ++i) {
      EXPECT_EQ(result.segments[i].speakerId, "1") << c.name;
      EXPECT_NEAR(result.segments[i].startTimeSeconds, 100 + c.starts[i], 1e-4) << c.name;
    }
    // Outside debug mode, neither the speaker database nor the timings are returned.
    EXPECT_FALSE(result.speakerDatabase) << c.name;
    EXPECT_FALSE(result.timings) << c.name;
  }
}

// The progress handler may call every setter of the manager; the call finishes on the models it
// started with, and what the handler set holds afterwards.
TEST(DiarizerManager, TheProgressHandlerMayCallEverySetter) {
  const auto audio = oneVoice(0, 25).audio();
  // Writes each segment as id:start-end, so the comparison covers both identifiers and times.
  const auto turns = [](const DiarizationResult& r) {
    std::string text;
    for (const auto& s : r.segments)
      text += s.speakerId + ":" + std::to_string(s.startTimeSeconds) + "-" + std::to_string(s.endTimeSeconds) + " ";
    return text;
  };
  const auto expected = turns(diarizerWith()->performCompleteDiarization(audio));
  ASSERT_FALSE(expected.empty());
  struct Setter {
    const char* name;
    std::function<void(DiarizerManager&)> call;
    bool available;  // afterwards
  };
  const Setter setters[] = {
      {"initialize", [](DiarizerManager& d) { d.initialize(models()); }, true},
      {"cleanup", [](DiarizerManager& d) { d.cleanup(); }, false},
      {"initializeKnownSpeakers", [](DiarizerManager& d) { d.initializeKnownSpeakers({}); }, true},
  };
  for (const auto& setter : setters) {
    SCOPED_TRACE(setter.name);
    auto diarizer = diarizerWith();
    int reports = 0;
    // On its first report only, the handler calls the setter on the very manager that is running.
    // More than one report shows the run went on after the setter, and the result must match a
    // fresh manager's.
    const auto result = diarizer->performCompleteDiarization(audio, 16000, 0, [&](double) {
      if (reports++ == 0) setter.call(*diarizer);
    });
    EXPECT_GT(reports, 1);
    EXPECT_EQ(turns(result), expected);
    // Afterwards availability reflects the setter: `cleanup` leaves the manager unavailable, and
    // the others leave it available.
    EXPECT_EQ(diarizer->isAvailable(), setter.available);
  }
}

TEST(DiarizerManager, ChunkTurnsEndAtTheFrameEndOrWithTheVoice) {
  auto diarizer = diarizerWith();
  // With the default chunks, 25 s of one voice gives three turns, one per chunk starting at 0, 10
  // and 20 s.
  const auto result = diarizer->performCompleteDiarization(oneVoice(2, 25).audio(), 16000, 0);
  ASSERT_EQ(result.segments.size(), 3u);
  // A voice up to the chunk's last frame ends at t(589); the last chunk's voice stops at 25 s.
  EXPECT_FLOAT_EQ(result.segments[0].endTimeSeconds, float(589 * 0.016875));
  EXPECT_FLOAT_EQ(result.segments[1].endTimeSeconds, float(10 + 589 * 0.016875));
  EXPECT_NEAR(result.segments[2].endTimeSeconds, 25.0, 0.06);
  for (const auto& s : result.segments) {
    EXPECT_EQ(s.embedding.size(), 256u);
    EXPECT_NEAR(s.qualityScore, 0.1, 0.01);  // a unit embedding: ‖e‖ / 10
  }
}

TEST(DiarizerManager, DebugModeAddsTheSpeakerDatabaseAndTimings) {
  DiarizerConfig config;
  config.debugMode = true;
  auto diarizer = diarizerWith(config);
  // The known speaker is registered before the first run and must appear in the database of every
  // debug result.
  diarizer->initializeKnownSpeakers({Speaker({.id = "known", .currentEmbedding = std::vector<float>(256, 0.0625f)})});

  // Even empty audio returns timings in debug mode: the compilation time comes from the models,
  // and the stage times add up to zero.
  const auto empty = diarizer->performCompleteDiarization({}, 16000, 0);
  ASSERT_TRUE(empty.timings);
  EXPECT_EQ(empty.timings->modelCompilationSeconds, models().compilationDuration);
  EXPECT_EQ(empty.timings->segmentationSeconds + empty.timings->embeddingExtractionSeconds +
                empty.timings->speakerClusteringSeconds,
            0.0);
  EXPECT_EQ(empty.speakerDatabase->size(), 1u);

  const auto result = diarizer->performCompleteDiarization(oneVoice(4, 12).audio(), 16000, 0);
  ASSERT_TRUE(result.timings && result.speakerDatabase);
  EXPECT_GT(result.timings->segmentationSeconds, 0);
  EXPECT_GT(result.timings->embeddingExtractionSeconds, 0);
  EXPECT_GT(result.timings->speakerClusteringSeconds, 0);
  // Audio loading takes no time because the samples are passed in directly.
  EXPECT_EQ(result.timings->audioLoadingSeconds, 0);
  // The new voice does not match the known constant embedding, so it is added as "1" next to
  // "known".
  EXPECT_EQ(std::set<std::string>({"known", "1"}),
            std::set<std::string>({result.speakerDatabase->begin()->first, std::next(result.speakerDatabase->begin())->first}));
  EXPECT_EQ(result.speakerDatabase->size(), 2u);
  EXPECT_FALSE(result.chunkEmbeddings);
}

TEST(DiarizerManager, AClipGetsTheEmbeddingOfItsVoice) {
  auto diarizer = diarizerWith();
  // Clips of 3 s and 7 s of the same voice must give a dot product near 1, while another voice
  // gives one near 0.
  const auto s1 = diarizer->extractSpeakerEmbedding(oneVoice(0, 3).audio());
  const auto s1again = diarizer->extractSpeakerEmbedding(oneVoice(0, 7).audio());
  const auto s2 = diarizer->extractSpeakerEmbedding(oneVoice(1, 3).audio());
  float same = 0, other = 0;
  for (std::size_t i = 0; i < 256; ++i) {
    same += s1[i] * s1again[i];
    other += s1[i] * s2[i];
  }
  EXPECT_NEAR(same, 1.0f, 1e-4);
  EXPECT_NEAR(other, 0.0f, 1e-4);
  // Silence weighs nothing: all zeros, which the embedding check refuses.
  EXPECT_FALSE(DiarizerManager::validateEmbedding(diarizer->extractSpeakerEmbedding(std::vector<float>(16000, 0.0f))));
}

// A clip too short to cover one segmentation frame (0.017 s, 272 samples, rounded to nearest)
// is refused as audio: its mask would be empty, and the zeros that gave were returned as a voice.
TEST(DiarizerManager, AClipShorterThanOneFrameIsRefused) {
  // The cases fit samples × 589 / 160000 frames rounded to nearest: 135 samples give 0.497, so 0
  // frames and a refusal, while 136 give 0.5007, so 1 frame.
  auto diarizer = diarizerWith();
  const auto audio = oneVoice(0, 1).audio();
  for (const std::size_t samples : {std::size_t(0), std::size_t(1), std::size_t(135)}) {
    EXPECT_EQ(diarizerFailure([&] { diarizer->extractSpeakerEmbedding(std::span(audio).first(samples)); }),
              "Invalid audio data provided.")
        << samples << " samples";
  }
  EXPECT_EQ(diarizer->extractSpeakerEmbedding(std::span(audio).first(136)).size(), 256u);
}

TEST(DiarizerManager, LocalSpeakersWithoutEnoughSpeechOfTheirOwnGetNoTurn) {
  DiarizerConfig config;
  config.minSpeechDuration = 0.05f;
  // With a least speech duration of 0.05 s, only S1 yields a turn and only one speaker is stored.
  auto diarizer = diarizerWith(config);
  // S2 only ever sounds over S1; S3 sounds for 0.1 s, under eleven frames.
  const SpeakerTimeline overlapped({{0, 0.5, 8}, {1, 2, 3.5}, {2, 8.6, 8.7}}, 10);
  const auto result = diarizer->performCompleteDiarization(overlapped.audio(), 16000, 0);
  ASSERT_EQ(result.segments.size(), 1u);
  EXPECT_EQ(result.segments[0].speakerId, "1");
  EXPECT_EQ(diarizer->speakerManager.speakerCount(), 1u);

  // A turn too short to keep still updates its speaker.
  auto strict = diarizerWith();
  strict->performCompleteDiarization(oneVoice(0, 5).audio(), 16000, 0);
  const auto before = strict->speakerManager.getSpeaker("1")->updateCount;
  const auto shortTurn = strict->performCompleteDiarization(SpeakerTimeline({{0, 1, 1.7}}, 3).audio(), 16000, 0);
  EXPECT_TRUE(shortTurn.segments.empty());
  EXPECT_EQ(strict->speakerManager.getSpeaker("1")->updateCount, before + 1);
}

// Random speaker timelines through the generated networks: every voice keeps one identifier, and
// what is missed are pieces of turns that chunk edges cut below the least speech duration.
TEST(DiarizerManagerTruth, RandomTimelinesAreDiarizedWithoutConfusion) {
  // Four chunk settings are run on four seeds each. The seed picks 3, 4, 5 or 3 speakers and a
  // length of 30, 75, 140 or 300 s.
  struct Setting {
    float duration, overlap;
  } settings[] = {{10, 0}, {5, 0}, {10, 3}, {5, 2}};
  const double lengths[] = {30, 75, 140, 300};
  for (const auto& setting : settings) {
    for (uint32_t seed = 0; seed < 4; ++seed) {
      SpeakerTimelineOptions options;
      options.speakers = 3 + int(seed % 3);
      options.seconds = lengths[seed];
      options.maxVoicesPer10Seconds = 3;
      options.overlapChance = 0.25;
      const auto timeline = SpeakerTimeline::random(1000 + seed, options);
      DiarizerConfig config;
      config.chunkDuration = setting.duration;
      config.chunkOverlap = setting.overlap;
      auto diarizer = diarizerWith(config);
      const auto result = diarizer->performCompleteDiarization(timeline.audio(), 16000, 0);
      const auto der = score(timeline, result);
      // The step passed to the reachable truth is chunk duration minus overlap.
      const auto reachable = DiarizationDER::compute(
          reachableTruth(timeline, setting.duration, setting.duration - setting.overlap, config.minSpeechDuration),
          hypothesis(result), 0.01, 0.25);
      const std::string where = "chunks " + std::to_string(setting.duration) + "/" + std::to_string(setting.overlap) +
                                " seed " + std::to_string(seed);
      // No confusion; beside the pieces that chunk edges cut short, the turns are found. Chunks
      // that overlap by at least the least speech duration leave no piece behind.
      EXPECT_EQ(der.confusion, 0) << where;
      EXPECT_LT(reachable.der, 0.03) << where << " miss " << reachable.miss << " fa " << reachable.falseAlarm;
      // The bound on the full error rate is applied only where the overlap is at least the least
      // speech duration.
      if (setting.overlap >= config.minSpeechDuration) EXPECT_LT(der.der, 0.03) << where;
      // One identifier per voice, and one voice per identifier.
      std::map<std::string, std::set<std::string>> voicesOf;
      // Each segment is matched to a voice at its midpoint, but only when the midpoint lies more
      // than 0.1 s inside a turn and nobody else speaks there. Each identifier must collect
      // exactly one voice, and there must be as many identifiers as speakers.
      for (const auto& s : result.segments) {
        for (const auto& t : timeline.turns()) {
          const double mid = (s.startTimeSeconds + s.endTimeSeconds) / 2;
          if (t.start + 0.1 < mid && mid < t.end - 0.1 && timeline.speakersAt(mid).size() == 1) {
            voicesOf[s.speakerId].insert(parlune::testing::speakerVoices()[std::size_t(t.speaker)].label);
          }
        }
      }
      EXPECT_EQ(int(voicesOf.size()), timeline.speakerCount()) << where;
      for (const auto& [id, voices] : voicesOf) EXPECT_EQ(voices.size(), 1u) << where << " id " << id;
    }
  }
}

TEST(DiarizerManagerTruth, ASecondRecordingKeepsTheIdentifiersAndKnownVoicesKeepTheirs) {
  SpeakerTimelineOptions options;
  options.speakers = 3;
  options.seconds = 60;
  options.maxVoicesPer10Seconds = 3;
  const auto first = SpeakerTimeline::random(7, options);
  const auto second = SpeakerTimeline::random(8, options);
  auto diarizer = diarizerWith();
  const auto one = score(first, diarizer->performCompleteDiarization(first.audio(), 16000, 0));
  // Both recordings run on one manager, so equal mappings show that the identifiers carried over
  // to the second recording.
  const auto two = score(second, diarizer->performCompleteDiarization(second.audio(), 16000, 0));
  EXPECT_EQ(one.mapping.size(), 3u);
  EXPECT_EQ(one.mapping, two.mapping);
  EXPECT_EQ(diarizer->speakerManager.speakerCount(), 3u);

  // Voice S3 known as "7": it comes back as "7", and new voices are numbered from 8.
  auto known = diarizerWith();
  const auto s3 = known->extractSpeakerEmbedding(oneVoice(2, 5).audio());
  // Voice S3's embedding is registered as "7". The other voices are numbered from 8 in order of
  // appearance: S1 from 0.5 s becomes "8", and S2 from 9.5 s becomes "9".
  known->initializeKnownSpeakers({Speaker({.id = "7", .currentEmbedding = s3})});
  const SpeakerTimeline three({{0, 0.5, 4}, {2, 4.5, 9}, {1, 9.5, 14}, {2, 14.5, 18}}, 19);
  const auto result = score(three, known->performCompleteDiarization(three.audio(), 16000, 0));
  EXPECT_EQ(result.mapping, (std::unordered_map<std::string, std::string>{{"8", "S1"}, {"7", "S3"}, {"9", "S2"}}));
  EXPECT_LT(result.der, 0.03);
}
