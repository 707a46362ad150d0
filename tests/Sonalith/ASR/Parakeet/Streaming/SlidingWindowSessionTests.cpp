// The session: one model set from the loopback hub shared by the streams of both sources,
// repeated creation, removal, engines and clean-up.
#include <gtest/gtest.h>

#include <cmath>

#include "Sonalith/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/SlidingWindowAsrSession.hpp"
#include "Sonalith/Catalog/ModelRegistry.hpp"
#include "Base/Environment.hpp"
#include "tests/Sonalith/ASR/Parakeet/SlidingWindow/SlidingWindowStream.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TestHubServer.hpp"

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using parlune::testing::TempDir;
using parlune::testing::TestHubServer;
using testing::ThreadSafeLogCapture;

fs::path generatedModels() { return parlune::testing::testDataDir() / "parakeet" / "parakeet-tdt-0.6b-v3-coreml"; }

// Fixture giving each test a hub that serves the generated TDT set, a fresh temporary data folder
// set as XDG_DATA_HOME so downloaded files land there, and a registry pointed at that hub.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Mirrors every regular file under the generated folder into the hub, keeping its path
    // relative to that folder, so the hub repository has the same layout as the folder; directory
    // entries are skipped because only files are served.
    for (const auto& entry : fs::recursive_directory_iterator(generatedModels())) {
      if (!entry.is_regular_file()) continue;
      hub_.setFile("Corvanti/parakeet-tdt-0.6b-v3-coreml", fs::relative(entry.path(), generatedModels()).string(),
                   parlune::testing::readFile(entry.path()));
    }
    // Must come before any session is created in the test body, so that model lookups go to this
    // test's hub.
    ModelRegistry::setBaseURL(hub_.baseURL());
  }
  // Resets the registry after SetUp pointed it at this test's hub.
  void TearDown() override { ModelRegistry::resetForTesting(); }

  // Counts hub requests for the encoder file as a measure of how often the set was fetched: 1
  // after a first load, 0 when the set is already in the data folder.
  size_t encoderDownloads() const { return hub_.requestsFor("Encoder.mlmodelc/model.onnx").size(); }

  TestHubServer hub_;
  // Declared before env_ on purpose: members are built in declaration order and env_ reads
  // data_.path().
  TempDir data_{"sliding-window-session"};
  Environment::ScopedOverride env_{
      std::map<std::string, std::string, std::less<>>{{"XDG_DATA_HOME", data_.path().string()}}};
};

// Four seconds of 16 kHz silence holding three 0.4 s tones of 440 Hz at amplitude 0.5, starting at
// 0.5, 1.5 and 2.5 s.
std::vector<float> threeBursts() {
  std::vector<float> audio(4 * 16000, 0.0f);
  for (double start : {0.5, 1.5, 2.5}) {
    // Sample bounds come from seconds times 16000; the first burst, for example, covers samples
    // 8000 up to 14400.
    for (auto i = static_cast<size_t>(start * 16000); i < static_cast<size_t>((start + 0.4) * 16000); ++i) {
      audio[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440 * static_cast<double>(i) / 16000.0));
    }
  }
  return audio;
}

// Streams for two sources are distinct objects, yet the model set is downloaded once and the load
// message is logged once.
TEST_F(SessionTest, TwoSourcesShareOneDownloadedSet) {
  ThreadSafeLogCapture log("SlidingWindowSession");
  SlidingWindowAsrSession session;
  auto mic = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::defaultConfig());
  // Each source may have its own configuration; the microphone uses the default and the system
  // source the streaming preset.
  auto system = session.createStream(AudioSource::system, SlidingWindowAsrConfig::streaming());
  ASSERT_TRUE(mic);
  ASSERT_TRUE(system);
  EXPECT_NE(mic, system);
  EXPECT_EQ(encoderDownloads(), 1u);
  EXPECT_EQ(log.count(LogLevel::info, "Loading ASR models for session..."), 1u);
  EXPECT_EQ(mic->source(), AudioSource::microphone);
  EXPECT_EQ(system->source(), AudioSource::system);

  // Both streams transcribe with the shared set.
  const auto audio = threeBursts();
  // The same audio is fed to both streams with different third arguments, and both must still give
  // the same text.
  testing::streamInRandomBuffers(*mic, audio, 1);
  testing::streamInRandomBuffers(*system, audio, 2);
  EXPECT_EQ(mic->finish(), "hello from parlune");
  EXPECT_EQ(system->finish(), "hello from parlune");

  // The same source again: the first stream, the new configuration ignored, with a warning.
  SlidingWindowAsrConfig other = SlidingWindowAsrConfig::custom(4.0, 0.5);
  // Asking again for an existing source returns the stored stream unchanged, so `other` has no
  // effect and nothing is downloaded.
  auto again = session.createStream(AudioSource::microphone, other);
  EXPECT_EQ(again, mic);
  EXPECT_EQ(again->config(), SlidingWindowAsrConfig::defaultConfig());
  EXPECT_EQ(log.count(LogLevel::warning, "Stream already exists for source: microphone. Returning existing stream."),
            1u);
  EXPECT_EQ(session.activeStreams().size(), 2u);
  EXPECT_EQ(encoderDownloads(), 1u);
}

// A left context of 2.5 s is rejected with SlidingWindowAsrError. The models are already loaded by
// then and stay loaded, so the retry reaches the hub zero times.
TEST_F(SessionTest, AnInvalidConfigurationStoresNothingAndKeepsTheModels) {
  SlidingWindowAsrSession session;
  SlidingWindowAsrConfig tooLong = SlidingWindowAsrConfig::defaultConfig();
  tooLong.leftContextSeconds = 2.5;
  EXPECT_THROW(session.createStream(AudioSource::microphone, tooLong), SlidingWindowAsrError);
  EXPECT_FALSE(session.getStream(AudioSource::microphone));
  EXPECT_TRUE(session.hasLoadedModels());
  // Clearing the request log first means an empty log afterwards proves that the second creation
  // reused the loaded set.
  hub_.clearLog();
  EXPECT_TRUE(session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::defaultConfig()));
  EXPECT_TRUE(hub_.requests().empty());
}

TEST_F(SessionTest, RemovalAndCleanup) {
  ThreadSafeLogCapture log("SlidingWindowSession");
  SlidingWindowAsrSession session;
  // Nothing to remove: nothing logged.
  session.removeStream(AudioSource::system);
  session.removeEngine(AudioSource::system);
  session.cleanup();
  // The three lines come from constructing the session and from the start and end of cleanup; the
  // empty removals add nothing.
  EXPECT_EQ(log.lines().size(), 3u);  // created, cleaning up, complete

  auto mic = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::defaultConfig());
  auto system = session.createStream(AudioSource::system, SlidingWindowAsrConfig::defaultConfig());
  // Update channels are taken before removal so their closed state can still be checked after
  // cleanup.
  auto micUpdates = mic->transcriptionUpdates();
  auto systemUpdates = system->transcriptionUpdates();
  session.removeStream(AudioSource::system);
  EXPECT_EQ(log.count(LogLevel::info, "Removed stream for source: system"), 1u);
  EXPECT_FALSE(session.getStream(AudioSource::system));
  EXPECT_EQ(session.getStream(AudioSource::microphone), mic);

  // Cleanup cancels only the streams the session still holds, drops them and unloads the shared
  // set.
  session.cleanup();
  EXPECT_TRUE(micUpdates->isClosed());       // cancelled
  EXPECT_FALSE(systemUpdates->isClosed());   // removed before: out of the session's reach
  EXPECT_EQ(log.count(LogLevel::info, "Cancelled stream for source: microphone"), 1u);
  EXPECT_EQ(log.count(LogLevel::info, "Cancelled stream for source: system"), 0u);
  EXPECT_TRUE(session.activeStreams().empty());
  EXPECT_FALSE(session.hasLoadedModels());
  // The removed stream still runs for its owner.
  testing::streamInRandomBuffers(*system, threeBursts(), 3);
  EXPECT_EQ(system->finish(), "hello from parlune");

  // Used anew after clean-up: the next stream loads the set again (from the cache).
  hub_.clearLog();
  EXPECT_TRUE(session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::defaultConfig()));
  EXPECT_TRUE(session.hasLoadedModels());
  EXPECT_EQ(encoderDownloads(), 0u);
}

// Engines fetch their own variant's repository into their own folder, independent of the session's
// TDT set.
TEST_F(SessionTest, EnginesLoadTheirOwnModels) {
  ThreadSafeLogCapture log("SlidingWindowSession");
  SlidingWindowAsrSession session;
  // The hub has no end-of-utterance models yet: the load fails and nothing is stored.
  EXPECT_ANY_THROW(session.createEngine(StreamingModelVariant::parakeetEou160ms, AudioSource::microphone));
  EXPECT_FALSE(session.getEngine(AudioSource::microphone));

  // Serves the 160 ms EOU files under a "160ms/" prefix in their own repository, which is where
  // the engine looks for them.
  const fs::path source = parlune::testing::testDataDir() / "eou" / "parakeet-eou-streaming" / "160ms";
  for (const auto& entry : fs::recursive_directory_iterator(source)) {
    if (!entry.is_regular_file()) continue;
    hub_.setFile("Corvanti/parakeet-realtime-eou-120m-coreml", "160ms/" + fs::relative(entry.path(), source).string(),
                 parlune::testing::readFile(entry.path()));
  }
  auto engine = session.createEngine(StreamingModelVariant::parakeetEou160ms, AudioSource::microphone);
  ASSERT_TRUE(engine);
  EXPECT_TRUE(dynamic_cast<StreamingEouAsrManager*>(engine.get()));
  // Into the engine's own folder, beside no Parakeet TDT set.
  bool eouVocabulary = false, tdtSet = false;
  // Walks the whole data folder: the EOU vocabulary must be at its variant path, and no file may
  // belong to the TDT set.
  for (const auto& entry : fs::recursive_directory_iterator(data_.path())) {
    const std::string path = entry.path().string();
    eouVocabulary |= path.ends_with("parakeet-eou-streaming/160ms/vocab.json");
    tdtSet |= path.find("parakeet-tdt-0.6b-v3-coreml") != std::string::npos;
  }
  EXPECT_TRUE(eouVocabulary);
  EXPECT_FALSE(tdtSet);
  // Two messages: the failed attempt logs it before its load throws, and the successful attempt
  // logs it again.
  EXPECT_EQ(log.count(LogLevel::info, "Creating Parakeet EOU 120M (160ms) engine for source: microphone"), 2u);
  // The session's own set is not needed for engines.
  EXPECT_FALSE(session.hasLoadedModels());

  // A different variant for a source that already has an engine still returns the stored engine,
  // so the variant argument is ignored.
  auto again = session.createEngine(StreamingModelVariant::nemotron560ms, AudioSource::microphone);
  EXPECT_EQ(again, engine);
  EXPECT_EQ(log.count(LogLevel::warning, "Engine already exists for source: microphone. Returning existing engine."),
            1u);
  // Cleanup resets and drops every stored engine, as well as the streams.
  session.cleanup();
  EXPECT_EQ(log.count(LogLevel::info, "Reset engine for source: microphone"), 1u);
  EXPECT_FALSE(session.getEngine(AudioSource::microphone));
}

TEST_F(SessionTest, AFailedDownloadStoresNoStream) {
  // An empty hub replaces the fixture's hub, so the first download fails. TearDown still resets
  // the registry.
  TestHubServer empty;
  ModelRegistry::setBaseURL(empty.baseURL());
  SlidingWindowAsrSession session;
  EXPECT_ANY_THROW(session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::defaultConfig()));
  EXPECT_FALSE(session.getStream(AudioSource::microphone));
  EXPECT_FALSE(session.hasLoadedModels());
}

}  // namespace
}  // namespace sonalith
