/*
 * Exercises the offline diarizer manager end to end. Random speaker timelines are synthesized, run
 * through three inputs (raw samples, a sample source or a WAV file), and scored against their
 * truth with DER. Other tests cover speaker-count bounds, progress reports, the order of config
 * validation, result timings and embedding export, zero-vote re-embedding, and model preparation
 * from a folder or the loopback hub. Most tests wrap one shared model set, loaded lazily from the
 * offline repository folder, in a fresh manager. TemporaryFolder redirects TMPDIR so the file
 * route's sonalith-streaming- temporaries can be checked for removal.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"
#include "Sonalith/Diarizer/Scoring/DiarizationDER.hpp"
#include "Sonalith/Catalog/ModelRegistry.hpp"
#include "Sonalith/Catalog/Repo.hpp"
#include "Sonalith/Shared/AudioConverter.hpp"
#include "Sonalith/Download/HubRegistry.hpp"
#include "Sonalith/Download/ModelHub.hpp"
#include "tests/Sonalith/Diarizer/LogCapture.hpp"
#include "tests/Sonalith/Diarizer/Offline/OfflineHub.hpp"
#include "tests/Sonalith/Diarizer/Offline/OfflineTestModels.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/SpeakerTimeline.hpp"
#include "tests/support/TestHubServer.hpp"

using namespace sonalith;
using namespace parlune::testing;
using sonalith::testing::LogCapture;
namespace fs = std::filesystem;

namespace {

// The generated set, loaded once from the test data's repository folder.
OfflineDiarizerModels localModels() {
  // Function-local static: the four models and the PLDA psi are read from disk once, on first use.
  // Every later call returns the same set, which the handed-set test relies on when it compares
  // segmentation handles.
  static const OfflineDiarizerModels models = [] {
    OfflineDiarizerModels m;
    m.segmentationModel = loadOfflineModel(offlineRepoDir() / "Segmentation.mlmodelc");
    m.fbankModel = loadOfflineModel(offlineRepoDir() / "FBank.mlmodelc");
    m.embeddingModel = loadOfflineModel(offlineRepoDir() / "Embedding.mlmodelc");
    m.pldaRhoModel = loadOfflineModel(offlineRepoDir() / "PldaRho.mlmodelc");
    m.pldaPsi = OfflineDiarizerModels::loadPLDAPsi(offlineRepoDir());
    m.compilationDuration = 0.5;
    return m;
  }();
  return models;
}

// Hands the shared local set straight to initialize, so no model folder or hub is involved.
std::unique_ptr<OfflineDiarizerManager> manager(const OfflineDiarizerConfig& config = OfflineDiarizerConfig::defaultConfig()) {
  auto m = std::make_unique<OfflineDiarizerManager>(config);
  m->initialize(localModels());
  return m;
}

// Keeps speaker id, start and end seconds per segment; used both as DER input and to compare two
// runs segment for segment.
std::vector<DERSpeakerSegment> hypothesis(const DiarizationResult& result) {
  std::vector<DERSpeakerSegment> out;
  for (const auto& s : result.segments) out.push_back({s.speakerId, s.startTimeSeconds, s.endTimeSeconds});
  return out;
}

// Distinct speaker ids over all segments; the set's size is the number of speakers found.
std::set<std::string> speakers(const DiarizationResult& result) {
  std::set<std::string> ids;
  for (const auto& s : result.segments) ids.insert(s.speakerId);
  return ids;
}

// At most three voices in any window, as the segmentation has three local slots, and turns long
// enough that each is embedded in some window (a local speaker needs about 2 s of it).
SpeakerTimeline timeline(uint32_t seed, double seconds, int voices) {
  SpeakerTimelineOptions options;
  options.speakers = voices;
  options.seconds = seconds;
  options.minTurnSeconds = 2.5;
  options.maxVoicesPer10Seconds = 3;
  return SpeakerTimeline::random(seed, options);
}

// A 16-bit PCM WAV with the same samples on every channel.
std::string wavFile(const std::vector<float>& mono, int rate, int channels) {
  std::string out;
  // Appends v low byte first, using the given number of bytes; for example put(16, 4) writes 10 00
  // 00 00.
  const auto put = [&](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  // Two bytes per sample per channel: 16000 samples written on 2 channels give 64000 data bytes.
  const auto dataBytes = static_cast<uint32_t>(mono.size() * 2 * static_cast<std::size_t>(channels));
  out += "RIFF";
  // The RIFF size counts everything after this field: the 4-byte WAVE tag, the 24-byte fmt chunk
  // and the 8-byte data header make 36, and the samples follow.
  put(36 + dataBytes, 4);
  out += "WAVEfmt ";
  // A 16-byte fmt chunk with format tag 1 (integer PCM), then the channel count and the sample
  // rate.
  put(16, 4);
  put(1, 2);
  put(static_cast<uint32_t>(channels), 2);
  put(static_cast<uint32_t>(rate), 4);
  // Byte rate and block align follow from 16-bit samples: at 44100 Hz stereo they are 176400 bytes
  // per second and 4 bytes per frame.
  put(static_cast<uint32_t>(rate * 2 * channels), 4);
  put(static_cast<uint32_t>(2 * channels), 2);
  put(16, 2);
  out += "data";
  put(dataBytes, 4);
  for (float v : mono) {
    // Clamping first keeps out-of-range values from overflowing int16. 1.0 maps to 32767 and -1.0
    // to -32767.
    const auto sample = static_cast<int16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
    // The uint16 cast keeps the two's-complement bits of negative samples for put; every channel
    // gets the same value.
    for (int c = 0; c < channels; ++c) put(static_cast<uint16_t>(sample), 2);
  }
  return out;
}

std::vector<fs::path> streamingFiles(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    // rfind(prefix, 0) == 0 is a starts-with test. Only entries named sonalith-streaming-… are
    // collected, so leftover temporaries of the file route can be detected.
    if (e.path().filename().string().rfind("sonalith-streaming-", 0) == 0) files.push_back(e.path());
  }
  return files;
}

// Points the temporary folder at a fresh directory while it lives.
class TemporaryFolder {
 public:
  // Saves any existing TMPDIR before replacing it; the overwrite flag 1 makes setenv replace a
  // value that is already set.
  TemporaryFolder() : dir_("offline-tmp") {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  // Puts back the saved TMPDIR, or removes the variable if none was set. This runs before dir_ is
  // destroyed.
  ~TemporaryFolder() {
    if (old_) ::setenv("TMPDIR", old_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  const fs::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::optional<std::string> old_;
};

// The three input routes a truth case runs through.
enum class Road { samples, source, file };

struct TruthCase {
  uint32_t seed;
  double seconds;
  int voices;
  Road road;
};

}  // namespace

// Builds the test name from duration, voice count and route; for example {42, 120, 4, source}
// gives 120s_4voices_source. The roads array must list names in Road's enumerator order.
std::string caseName(const TruthCase& c) {
  static const char* const roads[] = {"samples", "source", "file"};
  return std::to_string(static_cast<int>(c.seconds)) + "s_" + std::to_string(c.voices) + "voices_" +
         roads[static_cast<int>(c.road)];
}

class OfflineManagerTruth : public ::testing::TestWithParam<TruthCase> {};

// Random speaker timelines end to end through ONNX Runtime: every road gives the truth's turns.
TEST_P(OfflineManagerTruth, DiarizesTheTimelineWithoutConfusion) {
  // Each case builds its truth timeline from the seed and synthesizes the matching audio.
  const auto& c = GetParam();
  const auto truth = timeline(c.seed, c.seconds, c.voices);
  const auto audio = truth.audio();
  auto m = manager();
  DiarizationResult result;
  if (c.road == Road::samples) {
    result = m->process(audio);
  } else if (c.road == Road::source) {
    // The 0.25 passed with the source must come back unchanged as the audio loading time.
    result = m->process(std::make_shared<ArrayAudioSampleSource>(audio), 0.25);
    EXPECT_EQ(result.timings->audioLoadingSeconds, 0.25);
  } else {
    const TemporaryFolder tmp;
    const auto path = tmp.path() / "meeting.wav";
    // The file is written at 44.1 kHz with two identical channels, so it differs from the truth
    // audio in both rate and channel count.
    writeFile(path, wavFile(AudioConverter(44100.0).resample(audio, 16000), 44100, 2));
    result = m->process(path);
    // No sonalith-streaming- file may remain in the redirected temporary folder after the run.
    EXPECT_EQ(streamingFiles(tmp.path()), std::vector<fs::path>{});
    EXPECT_GT(result.timings->audioLoadingSeconds, 0);
  }
  // Every DER check in this file passes the same 0.01 and 0.25.
  const auto der = DiarizationDER::compute(truth.truth(), hypothesis(result), 0.01, 0.25);
  EXPECT_LT(der.der, 0.03) << "miss " << der.miss << " false alarm " << der.falseAlarm << " confusion " << der.confusion;
  // Zero confusion: no speech is given to the wrong speaker, which a DER under 0.03 alone would
  // not ensure.
  EXPECT_EQ(der.confusion, 0);
  EXPECT_EQ(speakers(result).size(), static_cast<std::size_t>(truth.speakerCount()));
  ASSERT_TRUE(result.speakerDatabase);
  // The speaker database must hold one entry per distinct speaker in the segments.
  EXPECT_EQ(result.speakerDatabase->size(), speakers(result).size());
}

// Seeds 41 to 44 cover every route; the longest case, 600 s with 6 voices, runs on raw samples.
INSTANTIATE_TEST_SUITE_P(Recordings, OfflineManagerTruth,
                         ::testing::Values(TruthCase{41, 30, 2, Road::samples}, TruthCase{42, 120, 4, Road::source},
                                           TruthCase{43, 600, 6, Road::samples}, TruthCase{44, 90, 3, Road::file}),
                         [](const auto& info) { return caseName(info.param); });

TEST(OfflineManager, SpeakerCountSettings) {
  const auto truth = timeline(51, 90, 4);
  const auto audio = truth.audio();
  auto config = OfflineDiarizerConfig::defaultConfig();
  // With the count fixed at the truth's, the result must keep every speaker and have no confusion.
  config.clustering.numSpeakers = truth.speakerCount();
  const auto kept = manager(config)->process(audio);
  EXPECT_EQ(speakers(kept).size(), static_cast<std::size_t>(truth.speakerCount()));
  EXPECT_EQ(DiarizationDER::compute(truth.truth(), hypothesis(kept), 0.01, 0.25).confusion, 0);

  // Both bounded configs, one built from nullopt and 2 and the other from 2 alone, must bring the
  // four voices down to exactly two speakers.
  for (const auto& bounded : {config.withSpeakers(std::nullopt, 2), config.withSpeakers(2)}) {
    EXPECT_EQ(speakers(manager(bounded)->process(audio)).size(), 2u);
  }
}

TEST(OfflineManager, ExpectedChunksAndProgress) {
  struct Row {
    int64_t samples;
    int64_t expected;
  } rows[] = {{32000, 1}, {32001, 2}};
  auto m = manager();
  for (const auto& r : rows) {
    std::vector<std::pair<int64_t, int64_t>> calls;
    std::vector<float> audio(static_cast<std::size_t>(r.samples), 0.0f);
    (void)m->prepare(audio, [&](int64_t done, int64_t expected) { calls.emplace_back(done, expected); });
    ASSERT_FALSE(calls.empty()) << r.samples;
    EXPECT_EQ(calls.front(), std::make_pair(int64_t{1}, r.expected)) << r.samples;
  }
  bool called = false;
  try {
    // Empty input must fail with noSpeechDetected before any progress is reported.
    m->process(std::vector<float>{}, [&](int64_t, int64_t) { called = true; });
    ADD_FAILURE();
  } catch (const OfflineDiarizationError& e) {
    EXPECT_EQ(e.code(), OfflineDiarizationError::Code::noSpeechDetected);
  }
  EXPECT_FALSE(called);
  // Silence: windows but no embedding.
  EXPECT_EQ(offlineFailure([&] { m->process(std::vector<float>(64000, 0.0f)); }),
            OfflineDiarizationError::noSpeechDetected().what());
}

// The progress callback may call every setter of the manager; the call finishes with the models
// it started with, and the set loaded meanwhile serves the next call.
TEST(OfflineManager, TheProgressCallbackMayCallEverySetter) {
  const auto audio = timeline(45, 30, 2).audio();
  // Reference segments from an untouched manager; each setter run must match them.
  const auto expected = hypothesis(manager()->process(audio));
  ASSERT_FALSE(expected.empty());
  TempDir root("offline-setters");
  // Copies the repository into root/speaker-diarization and writes the diarizer revision into
  // .sonalith-revision beside it. This gives prepareModels a local root to load while offline mode
  // is on.
  fs::copy(offlineRepoDir(), root.path() / "speaker-diarization", fs::copy_options::recursive);
  writeFile(root.path() / "speaker-diarization" / ".sonalith-revision", hub::revision(Repo::diarizer) + "\n");
  ModelHub::setOfflineMode(true);
  struct Setter {
    const char* name;
    std::function<void(OfflineDiarizerManager&)> call;
  };
  const Setter setters[] = {
      {"initialize", [](OfflineDiarizerManager& m) { m.initialize(localModels()); }},
      {"prepareModels", [&](OfflineDiarizerManager& m) { m.prepareModels(root.path()); }},
  };
  for (const auto& setter : setters) {
    SCOPED_TRACE(setter.name);
    auto m = manager();
    std::atomic<int> reports = 0;
    const auto result = m->process(audio, [&](int64_t, int64_t) {
      // reports++ == 0 holds only once, so the setter runs on the first report alone.
      if (reports++ == 0) setter.call(*m);
    });
    EXPECT_GT(reports, 0);
    // The run in flight keeps the models it started with, and the next run, on the newly set
    // models, must give the same segments.
    EXPECT_EQ(hypothesis(result), expected);
    EXPECT_EQ(hypothesis(m->process(audio)), expected);
  }
  // Switched off by hand because this plain TEST has no fixture TearDown.
  ModelHub::setOfflineMode(false);
}

// After a set was handed over, prepareModels of a models root loads that root and replaces the
// set; a root that fails to load leaves the handed set in place. The root it came from is then
// skipped.
TEST(OfflineManager, PrepareModelsAfterAHandedSetLoadsTheRoot) {
  TempDir root("offline-handed");
  fs::copy(offlineRepoDir(), root.path() / "speaker-diarization", fs::copy_options::recursive);
  writeFile(root.path() / "speaker-diarization" / ".sonalith-revision", hub::revision(Repo::diarizer) + "\n");
  TempDir empty("offline-empty");
  ModelHub::setOfflineMode(true);
  const auto audio = timeline(45, 30, 2).audio();
  // The segmentation handle of the handed set; comparing against it shows which set a prepare call
  // used.
  const auto handed = localModels().segmentationModel;
  auto m = manager();
  EXPECT_EQ(m->prepare(audio).models->segmentationModel, handed);
  // An empty folder fails to load and must leave the handed set in use.
  EXPECT_ANY_THROW(m->prepareModels(empty.path()));
  EXPECT_EQ(m->prepare(audio).models->segmentationModel, handed);
  {
    LogCapture log("OfflineDiarizer");
    // Although the manager already has models, a models root is loaded and replaces them, and its
    // path is logged.
    m->prepareModels(root.path());
    EXPECT_TRUE(log.has(LogLevel::info, "Offline diarizer models loaded from " + root.path().string()));
  }
  const auto loaded = m->prepare(audio).models;
  EXPECT_NE(loaded->segmentationModel, handed);
  LogCapture log("OfflineDiarizer");
  // A second call with the same root is skipped and keeps the very same loaded set object.
  m->prepareModels(root.path());
  EXPECT_TRUE(log.has(LogLevel::debug, "Offline diarizer models already prepared; skipping load"));
  EXPECT_EQ(m->prepare(audio).models, loaded);
  ModelHub::setOfflineMode(false);
}

// A set handed over without some of its models counts as none: the manager says it has no models
// and refuses to run on them.
TEST(OfflineManager, AnEmptyOrPartialSetIsNoModels) {
  struct Case {
    const char* name;
    std::function<void(OfflineDiarizerModels&)> change;
    bool complete;
  };
  // Each case removes one of the four models or all of them; only the whole set counts as having
  // models.
  const Case cases[] = {
      {"empty", [](OfflineDiarizerModels& m) { m = {}; }, false},
      {"no segmentation", [](OfflineDiarizerModels& m) { m.segmentationModel.reset(); }, false},
      {"no filter bank", [](OfflineDiarizerModels& m) { m.fbankModel.reset(); }, false},
      {"no embedding", [](OfflineDiarizerModels& m) { m.embeddingModel.reset(); }, false},
      {"no PLDA", [](OfflineDiarizerModels& m) { m.pldaRhoModel.reset(); }, false},
      {"whole", [](OfflineDiarizerModels&) {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = localModels();
    c.change(set);
    OfflineDiarizerManager m(OfflineDiarizerConfig::defaultConfig());
    m.initialize(set);
    EXPECT_EQ(m.hasModels(), c.complete);
    if (!c.complete) {
      // Every incomplete set must fail at prepare with the same modelNotLoaded message.
      EXPECT_EQ(offlineFailure([&] { m.prepare(std::vector<float>(16000, 0.1f)); }),
                "Model not loaded: offline-diarizer");
    }
  }
}

TEST(OfflineManager, ValidationComesBeforeAnyModelWorkOnEveryRoad) {
  auto config = OfflineDiarizerConfig::defaultConfig();
  // A batch size of 0 makes validate throw; every route must report that same error first.
  config.embedding.batchSize = 0;
  OfflineDiarizerManager m(config);
  // The expected text comes from validate itself, so the test does not depend on its wording; the
  // assertion below makes sure validate did fail.
  const std::string expected = offlineFailure([&] { config.validate(); });
  ASSERT_NE(expected, "no error");
  EXPECT_EQ(offlineFailure([&] { m.process(std::vector<float>(16000, 0.1f)); }), expected);
  EXPECT_EQ(offlineFailure([&] { m.prepare(std::make_shared<ArrayAudioSampleSource>(std::vector<float>(10)), 0); }),
            expected);
  const TemporaryFolder tmp;
  const auto path = tmp.path() / "a.wav";
  writeFile(path, wavFile(std::vector<float>(16000, 0.1f), 16000, 1));
  // The file route must fail validation before it creates any streaming temporary.
  EXPECT_EQ(offlineFailure([&] { m.process(path); }), expected);
  EXPECT_EQ(streamingFiles(tmp.path()), std::vector<fs::path>{});
  // m was never initialized, and none of the failed calls may have loaded models.
  EXPECT_FALSE(m.hasModels());
}

TEST(OfflineManager, ResultAssembly) {
  const auto truth = timeline(61, 40, 3);
  auto config = OfflineDiarizerConfig::defaultConfig();
  auto plain = manager(config);
  const auto prepared = plain->prepare(truth.audio());
  // cluster is the stage after prepare; this prepared result is reused below with other configs.
  const auto result = plain->cluster(prepared);
  EXPECT_FALSE(result.chunkEmbeddings);
  ASSERT_TRUE(result.timings);
  const auto& t = *result.timings;
  // 0.5 is the compilationDuration fixed in localModels.
  EXPECT_EQ(t.modelCompilationSeconds, 0.5);
  EXPECT_GE(t.postProcessingSeconds, 0);
  EXPECT_GT(t.speakerClusteringSeconds, 0);
  // Compared exactly, so the expected sum adds the two prepared times first, then clustering.
  EXPECT_EQ(t.totalInferenceSeconds,
            t.speakerClusteringSeconds + (prepared.segmentationSeconds + prepared.embeddingExtractionSeconds));
  EXPECT_GE(t.totalProcessingSeconds, t.totalInferenceSeconds);

  config.exposeChunkEmbeddings = true;
  const auto exposed = manager(config)->cluster(prepared);
  ASSERT_TRUE(exposed.chunkEmbeddings);
  // One exposed entry per timed embedding, in the same order, each labeled with one of the
  // result's speakers.
  ASSERT_EQ(exposed.chunkEmbeddings->size(), prepared.timedEmbeddings.size());
  const auto ids = speakers(exposed);
  for (std::size_t i = 0; i < prepared.timedEmbeddings.size(); ++i) {
    const auto& c = (*exposed.chunkEmbeddings)[i];
    const auto& e = prepared.timedEmbeddings[i];
    EXPECT_TRUE(ids.count(c.speakerId)) << c.speakerId;
    EXPECT_EQ(c.chunkIndex, e.chunkIndex);
    EXPECT_EQ(c.startTimeSeconds, e.startTime);
    EXPECT_EQ(c.rho128, e.rho128);
  }

  // With no embeddings clustering must fail as no speech, and a manager never initialized must
  // fail as model not loaded.
  PreparedDiarization empty = prepared;
  empty.timedEmbeddings.clear();
  EXPECT_EQ(offlineFailure([&] { plain->cluster(empty); }), OfflineDiarizationError::noSpeechDetected().what());
  EXPECT_EQ(offlineFailure([&] { OfflineDiarizerManager(config).cluster(prepared); }),
            OfflineDiarizationError::modelNotLoaded("offline-diarizer").what());

  // The export: an unwritable path fails the run; a writable one holds every embedding.
  TempDir dir("offline-export");
  config.export_.embeddingsPath = (dir.path() / "missing" / "e.json").string();
  // The parent folder missing does not get created, so cluster throws filesystem_error.
  EXPECT_THROW(manager(config)->cluster(prepared), fs::filesystem_error);
  config.export_.embeddingsPath = (dir.path() / "e.json").string();
  (void)manager(config)->cluster(prepared);
  // The exported JSON's top-level size equals the number of timed embeddings.
  EXPECT_EQ(nlohmann::json::parse(readFile(dir.path() / "e.json")).size(), prepared.timedEmbeddings.size());
}

TEST(OfflineManager, AFailingFileRouteStillRemovesItsTemporaryFile) {
  const TemporaryFolder tmp;
  const auto path = tmp.path() / "silence.wav";
  // 48000 silent samples at 16000 Hz fail with noSpeechDetected; the temporary folder must still
  // be empty afterwards.
  writeFile(path, wavFile(std::vector<float>(48000, 0.0f), 16000, 1));
  EXPECT_EQ(offlineFailure([&] { manager()->process(path); }), OfflineDiarizationError::noSpeechDetected().what());
  EXPECT_EQ(streamingFiles(tmp.path()), std::vector<fs::path>{});
}

// Short turns of a voice between another's: no window embeds them, so their frames count one
// speaker with no cluster. Re-embedded, they go to their voice; left alone, to the tie-break S1.
TEST(OfflineManager, ZeroVoteReembeddingGivesUnvotedStretchesTheirVoice) {
  // No window that holds a short turn holds another turn of its voice.
  const SpeakerTimeline truth({{0, 0.5, 8}, {1, 8, 15}, {0, 15, 30}, {1, 30, 31.5}, {0, 31.5, 45}, {1, 45, 52},
                               {0, 52, 66}, {1, 66, 67.5}, {0, 67.5, 80}},
                              80);
  // Voice 1's 1.5 s turns at 30 and 66 s lie between voice 0's turns. Its 7 s turns at 8 and 45 s
  // give it a cluster of its own.
  const auto audio = truth.audio();
  const auto plain = manager()->process(audio);
  // Without re-embedding, confusion must exceed 2.0, showing that the short stretches land on the
  // wrong speaker.
  EXPECT_GT(DiarizationDER::compute(truth.truth(), hypothesis(plain), 0.01, 0.25).confusion, 2.0);

  auto config = OfflineDiarizerConfig::defaultConfig();
  config.zeroVoteReembed.enabled = true;
  LogCapture log("OfflineReconstruction");
  const auto repaired = manager(config)->process(audio);
  const auto der = DiarizationDER::compute(truth.truth(), hypothesis(repaired), 0.01, 0.25);
  EXPECT_EQ(der.confusion, 0);
  EXPECT_LT(der.der, 0.03);
  int reembedded = 0;
  for (const auto& line : log.lines()) {
    // Counts info lines that start with the re-embed prefix. Each must report S2, not the
    // tie-break S1.
    if (line.level == LogLevel::info && line.message.rfind("Zero-vote re-embed [", 0) == 0) {
      ++reembedded;
      EXPECT_NE(line.message.find("]: assigned S2 (cosines ["), std::string::npos) << line.message;
    }
  }
  // One re-embed per short turn of voice 1: two.
  EXPECT_EQ(reembedded, 2);
}

// The model set through the loopback hub: first load, skip, forced reload, fallback repair.
class OfflineManagerHub : public OfflineHubTest {
 protected:
  // The models root given to prepareModels; folder() is where the repository is stored under it.
  fs::path models() const { return dir.path() / "Models"; }
  fs::path folder() const { return models() / "speaker-diarization"; }
};

TEST_F(OfflineManagerHub, LoadsOnceSkipsThenReloadsWhenForced) {
  OfflineDiarizerManager m(OfflineDiarizerConfig::defaultConfig());
  {
    LogCapture log("OfflineDiarizer");
    m.prepareModels(models());
    EXPECT_TRUE(m.hasModels());
    EXPECT_TRUE(log.has(LogLevel::info, "Offline diarizer models initialized"));
    EXPECT_TRUE(log.has(LogLevel::info, "Offline diarizer models loaded from " + models().string()));
    const auto requests = fileRequests().size();
    EXPECT_GT(requests, 0u);
    // The repeat call must be skipped without a single new file request.
    m.prepareModels(models());
    EXPECT_TRUE(log.has(LogLevel::debug, "Offline diarizer models already prepared; skipping load"));
    EXPECT_EQ(fileRequests().size(), requests);
  }
  // A stray file in the cached folder; the forced reload must remove it and download again.
  writeFile(folder() / "stale.bin", "old");
  const auto before = fileRequests().size();
  // true in the third position forces the reload even though models are already prepared.
  m.prepareModels(models(), std::nullopt, true);
  EXPECT_FALSE(fs::exists(folder() / "stale.bin"));
  EXPECT_GT(fileRequests().size(), before);
  EXPECT_TRUE(m.hasModels());
}

TEST_F(OfflineManagerHub, ADamagedParameterFileIsRepairedThroughTheHubWithinTheFirstLoad) {
  // A first manager fills the cache, so the load below starts from a complete folder.
  OfflineDiarizerManager(OfflineDiarizerConfig::defaultConfig()).prepareModels(models());
  // Same size, broken content: the cache check passes and the parameter file fails to read.
  const auto psi = folder() / "plda-parameters.json";
  // keep.txt is a file of the user's inside a bundle; the repair must leave it alone.
  writeFile(folder() / "Segmentation.mlmodelc" / "keep.txt", "mine");
  writeFile(psi, std::string(fs::file_size(psi), '#'));
  const auto before = fileRequests().size();
  OfflineDiarizerManager m(OfflineDiarizerConfig::defaultConfig());
  LogCapture log("OfflineDiarizer");
  m.prepareModels(models());
  EXPECT_TRUE(m.hasModels());
  // The load's own repair fetched the one file: the manager's fallback was not needed.
  EXPECT_EQ(fileRequests().size(), before + 1);
  EXPECT_FALSE(log.has(LogLevel::info, "Attempting fallback download and compilation"));
  EXPECT_EQ(readFile(psi), readFile(offlineRepoDir() / "plda-parameters.json"));
  // The repair replaces files; it does not delete the folder.
  EXPECT_EQ(readFile(folder() / "Segmentation.mlmodelc" / "keep.txt"), "mine");
}

TEST_F(OfflineManagerHub, OfflineFailuresPassOnWithTheCacheKept) {
  writeFile(folder() / "Segmentation.mlmodelc" / "keep.txt", "mine");
  ModelHub::setOfflineMode(true);
  OfflineDiarizerManager m(OfflineDiarizerConfig::defaultConfig());
  LogCapture log("OfflineDiarizer");
  // With offline mode on and the folder holding only keep.txt, loading fails without a download or
  // the fallback.
  EXPECT_ANY_THROW(m.prepareModels(models()));
  EXPECT_FALSE(m.hasModels());
  EXPECT_FALSE(log.has(LogLevel::info, "Attempting fallback download and compilation"));
  // The failure leaves the folder and keep.txt where they were.
  EXPECT_TRUE(fs::exists(folder() / "Segmentation.mlmodelc" / "keep.txt"));
  EXPECT_EQ(fileRequests().size(), 0u);
}

TEST_F(OfflineManagerHub, OverlappingFirstLoadsLoadOnce) {
  OfflineDiarizerManager m(OfflineDiarizerConfig::defaultConfig());
  LogCapture log("OfflineDiarizer");
  {
    // Both threads call prepareModels at once; each jthread joins at the end of the block, so both
    // calls have finished before the checks.
    std::jthread a([&] { m.prepareModels(models()); });
    std::jthread b([&] { m.prepareModels(models()); });
  }
  EXPECT_TRUE(m.hasModels());
  // Exactly one initialization line: the other call logged the skip instead.
  EXPECT_EQ(std::count_if(log.lines().begin(), log.lines().end(),
                          [](const auto& l) { return l.message == "Offline diarizer models initialized"; }),
            1);
  EXPECT_TRUE(log.has(LogLevel::debug, "Offline diarizer models already prepared; skipping load"));
}
