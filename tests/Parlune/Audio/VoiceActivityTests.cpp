/*
 * Tests three parts of voice activity handling. SpeechTrim turns per-chunk speech probabilities
 * into a sample range. SpeechTracker runs a detector over a ChunkStream, reports trailing silence
 * and hands back the probabilities. VoiceActivity loads a detector in the background, starting one
 * load at a time, with logging and cancellation. Background results reach the test only while it
 * pumps Qt events, so every test owns a QCoreApplication and waits with processEventsUntil.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <atomic>
#include <cmath>
#include <mutex>

#include "Parlune/Shared/Log.hpp"
#include "Parlune/Audio/SpeechTracker.hpp"
#include "Parlune/Audio/SpeechTrim.hpp"
#include "Parlune/Audio/VoiceActivity.hpp"
#include "tests/support/EventLoop.hpp"
#include "Base/Environment.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TestHubServer.hpp"
#include "tests/support/VadTestModels.hpp"

namespace parlune {
namespace {

using testing::ScriptedSileroModel;
using testing::vadChunk;
using testing::processEventsUntil;

// Each expected range fits 4096 samples per probability, a probability of at least 0.5 counting as
// speech, 4800 samples kept before the first speech chunk and 6400 after the last, clamped to 0
// and to the sample count. In the first case, chunks 2 and 3 are speech: 8192 − 4800 = 3392 and
// 16384 + 6400 = 22784.
TEST(SpeechTrim, Ranges) {
  // NaN never counts as speech: two NaNs give no range, and a NaN beside 0.5 leaves the range that
  // 0.5 alone gives.
  const float nan = std::nanf("");
  struct Case {
    std::vector<float> probabilities;
    size_t samples;
    std::optional<SpeechTrim::Range> expected;
  };
  const std::vector<Case> cases = {
      {{0.1f, 0.2f, 0.9f, 0.95f, 0.3f, 0.1f}, 25000, SpeechTrim::Range{3392, 22784}},
      {{0.9f, 0.1f}, 8192, SpeechTrim::Range{0, 8192}},
      {{0.2f, 0.7f}, 9000, SpeechTrim::Range{0, 9000}},
      {{0.1f, 0.49f, 0.2f}, 12288, std::nullopt},
      {{}, 1000, std::nullopt},
      {{nan, nan}, 8192, std::nullopt},
      {{nan, 0.5f, nan, 0.1f, 0.1f, 0.1f}, 24576, SpeechTrim::Range{0, 14592}},
      // Exactly 0.5 is speech; a start at one chunk in keeps 0.3 s before it.
      {{0.1f, 0.1f, 0.5f, 0.1f, 0.1f, 0.1f}, 24576, SpeechTrim::Range{3392, 18688}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // Labels a failing expectation with the index of its case.
    SCOPED_TRACE(i);
    EXPECT_EQ(SpeechTrim::range(cases[i].probabilities, cases[i].samples), cases[i].expected);
  }
}

// Gives each test its own Qt application, temporary folder and scripted models. The models stay
// alive in the fixture so a test can inspect their calls after the tracker is done.
class SpeechTrackerTest : public ::testing::Test {
 protected:
  // Each call writes a fresh scripted model into a subfolder named by the current model count, so
  // no two managers share files.
  std::shared_ptr<sonalith::VadManager> manager(ScriptedSileroModel::Options options = {}) {
    models.push_back(std::make_unique<ScriptedSileroModel>(dir.path() / std::to_string(models.size()), options));
    return std::make_shared<sonalith::VadManager>(
        sonalith::VadConfig{0.85f, false, platform::ComputeUnits::cpuOnly}, models.back()->load());
  }
  // Waits by pumping events until the tracker's finish callback has run. It returns nullopt both
  // when the tracker gives none and when the wait times out; the EXPECT marks the timeout.
  std::optional<std::vector<float>> finish(SpeechTracker& tracker) {
    bool done = false;
    std::optional<std::vector<float>> result;
    tracker.finish([&](std::optional<std::vector<float>> p) {
      done = true;
      result = std::move(p);
    });
    EXPECT_TRUE(processEventsUntil([&] { return done; }));
    return result;
  }

  // Declared before app so it is built first: QCoreApplication needs argc to stay valid for as
  // long as the application exists.
  int argc = 0;
  QCoreApplication app{argc, nullptr};
  testing::TempDir dir;
  std::vector<std::unique_ptr<ScriptedSileroModel>> models;
};

TEST_F(SpeechTrackerTest, ReportsTrailingSilenceAfterEveryChunkAndReturnsTheProbabilities) {
  auto [producer, stream] = ChunkProducer::make();
  SpeechTracker tracker(manager(), stream);
  std::vector<double> silences;
  tracker.onSilence = [&](double s) { silences.push_back(s); };
  const std::vector<float> probabilities = {0.9f, 0.8f, 0.2f, 0.1f, 0.34f, 0.35f};
  for (float p : probabilities) producer.yield(vadChunk(p));
  producer.finish();
  auto result = finish(tracker);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->size(), probabilities.size());
  for (size_t i = 0; i < probabilities.size(); ++i) EXPECT_NEAR((*result)[i], probabilities[i], 1e-6);
  ASSERT_EQ(silences.size(), probabilities.size());
  // Three chunks in a row below 0.35, each 0.256 s long (4096 samples), give 3 × 0.256 = 0.768 s
  // of trailing silence.
  EXPECT_NEAR(silences[4], 0.768, 1e-9);  // ..., 0.8, 0.2, 0.1, 0.34
  EXPECT_EQ(silences[5], 0.0);           // a final 0.35 is not silence
  // After finish the handler is empty, so the lambda that captures the local vector is no longer
  // held.
  EXPECT_FALSE(tracker.onSilence);
}

TEST_F(SpeechTrackerTest, ChunksRunInOrderEachWithThePreviousState) {
  auto [producer, stream] = ChunkProducer::make();
  // Builds its own model in a named folder, with the same VadConfig values that manager() uses.
  models.push_back(std::make_unique<ScriptedSileroModel>(dir.path() / "ordered"));
  auto detector = std::make_shared<sonalith::VadManager>(
      sonalith::VadConfig{0.85f, false, platform::ComputeUnits::cpuOnly}, models.back()->load());
  SpeechTracker tracker(detector, stream);
  // The second argument differs for every chunk, which lets the context check below tell chunk
  // 18's tail apart from any other chunk's.
  for (int i = 0; i < 20; ++i) producer.yield(vadChunk(float(i % 10) / 10.0f, 1000.0f + float(i) * 5000.0f));
  producer.finish();
  auto result = finish(tracker);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_NEAR((*result)[size_t(i)], float(i % 10) / 10.0f, 1e-6);
  // The model saw, as context of the last chunk, the tail of the chunk before it.
  const auto previous = vadChunk(0.8f, 1000.0f + 18 * 5000.0f);
  // The first 64 values of the model's last input must be the last 64 samples of chunk 18, so each
  // chunk is run after its predecessor and with that predecessor's tail as context.
  const auto context = models.back()->lastAudioInput();
  EXPECT_EQ(std::vector<float>(context.begin(), context.begin() + 64),
            std::vector<float>(previous.end() - 64, previous.end()));
}

TEST_F(SpeechTrackerTest, DetectorFailureMeansNoProbabilitiesAndNoMoreSilenceReports) {
  auto [producer, stream] = ChunkProducer::make();
  ScriptedSileroModel::Options broken;
  // An empty output name breaks every model run.
  broken.probabilityOutput = "";
  SpeechTracker tracker(manager(broken), stream);
  int reports = 0;
  tracker.onSilence = [&](double) { ++reports; };
  producer.yield(vadChunk(0.1f));
  producer.yield(vadChunk(0.1f));
  producer.finish();
  EXPECT_EQ(finish(tracker), std::nullopt);
  EXPECT_TRUE(tracker.failed());
  // Not even the first chunk is reported once the detector has failed.
  EXPECT_EQ(reports, 0);
}

TEST_F(SpeechTrackerTest, FinishWaitsForTheEndOfTheStream) {
  auto [producer, stream] = ChunkProducer::make();
  SpeechTracker tracker(manager(), stream);
  bool done = false;
  // Registered before any chunk arrives: the callback must still wait for producer.finish, even
  // after a chunk has been processed.
  tracker.finish([&](std::optional<std::vector<float>>) { done = true; });
  producer.yield(vadChunk(0.9f));
  ASSERT_TRUE(processEventsUntil([&] { return tracker.probabilities().size() == 1; }));
  EXPECT_FALSE(done);
  producer.finish();
  ASSERT_TRUE(processEventsUntil([&] { return done; }));
}

TEST_F(SpeechTrackerTest, DroppedTrackerEndsItsThreadWhichLetsGoOfTheStream) {
  auto [producer, stream] = ChunkProducer::make();
  auto detector = manager();
  auto tracker = std::make_unique<SpeechTracker>(detector, stream);
  // Drops the test's own copy of the stream, so the tracker's thread is its only reader.
  stream = ChunkStream();
  int reports = 0;
  tracker->onSilence = [&](double) { ++reports; };
  producer.yield(vadChunk(0.1f));
  ASSERT_TRUE(processEventsUntil([&] { return reports == 1; }));
  // The thread now waits for the next chunk of a stream that has not ended.
  tracker.reset();
  // Nobody reads any more: the thread has ended and the recorder makes no more chunks.
  EXPECT_FALSE(producer.wantsChunks());
  for (int i = 0; i < 3; ++i) producer.yield(vadChunk(0.9f));
  producer.finish();
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  // The chunks yielded after the reset reach no model: only the single chunk processed before it
  // was run.
  EXPECT_EQ(models.back()->callCount(), 1);
  EXPECT_EQ(reports, 1);
}

// The loader below spins until release is set, which keeps a load in progress while prepare is
// called again.
TEST(VoiceActivity, OneLoadAtATimeAndNoneOnceLoaded) {
  int argc = 0;
  QCoreApplication app(argc, nullptr);
  testing::TempDir dir;
  ScriptedSileroModel silero(dir.path());
  std::atomic<int> loads{0};
  std::atomic<bool> release{false};
  // prepare returns while this loader is still spinning, so the loader runs off the calling
  // thread.
  VoiceActivity activity([&](std::stop_token) {
    ++loads;
    while (!release) std::this_thread::yield();
    return std::make_shared<sonalith::VadManager>(sonalith::VadConfig{}, silero.load());
  });
  activity.prepare();
  activity.prepare();
  EXPECT_TRUE(activity.isLoading());
  // A recording that starts now finds no detector, even if loading ends during it.
  EXPECT_FALSE(activity.manager());
  release = true;
  ASSERT_TRUE(processEventsUntil([&] { return activity.manager() != nullptr; }));
  // With a detector already loaded, prepare starts nothing: the count below stays at 1.
  activity.prepare();
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(loads, 1);
  EXPECT_FALSE(activity.isLoading());
}

TEST(VoiceActivity, FailedLoadIsLoggedAndALaterPrepareTriesAgain) {
  int argc = 0;
  QCoreApplication app(argc, nullptr);
  std::mutex mutex;
  std::vector<std::string> logged;
  // The sink can be called from the loader's thread, so access to the log goes through the mutex.
  Logger::setSinkForTesting([&](const Logger::Record& r) {
    std::lock_guard lock(mutex);
    if (r.category == "VoiceActivity") logged.push_back(r.message);
  });
  std::atomic<int> loads{0};
  VoiceActivity activity([&](std::stop_token) -> std::shared_ptr<sonalith::VadManager> {
    ++loads;
    throw std::runtime_error("offline");
  });
  activity.prepare();
  ASSERT_TRUE(processEventsUntil([&] { return !activity.isLoading(); }));
  activity.prepare();
  // A second prepare after a failure starts a new load, which fails in the same way.
  ASSERT_TRUE(processEventsUntil([&] { return !activity.isLoading() && loads == 2; }));
  // Cleared before the captured locals go out of scope.
  Logger::setSinkForTesting({});
  EXPECT_FALSE(activity.manager());
  std::lock_guard lock(mutex);
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.front(), "VAD failed to load: offline");
}

// Quitting cancels the detector's download: a listing the hub never answers, or the wait before a
// retry after the hub failed, ends at once as a failed load, with no further request.
TEST(VoiceActivity, CancelEndsAStalledListingOrARetryWait) {
  using Fault = testing::TestHubServer::Fault;
  // The first case stalls the listing request. The second answers it with 503 three times, which
  // leaves the loader waiting to retry.
  const struct {
    const char* name;
    std::vector<Fault> faults;
  } cases[] = {
      {"listing never answered", {Fault::slowFirstByte()}},
      {"waiting to retry", {Fault::httpStatus(503), Fault::httpStatus(503), Fault::httpStatus(503)}},
  };
  int argc = 0;
  QCoreApplication app(argc, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir data;
    testing::TestHubServer hub;
    hub.addFaults("tree/main", c.faults);
    // Points the data locations at this case's fresh temporary folder.
    sonalith::Environment::ScopedOverride environment({{"XDG_DATA_HOME", data.path().string()},
                                                        {"HOME", data.path().string()}});
    VoiceActivity activity(VoiceActivity::packageLoader(hub.baseURL()));
    activity.prepare();
    // Cancels only after the first listing request has reached the hub, so the cancel hits the
    // stall or the retry wait.
    ASSERT_TRUE(hub.waitForRequestsFor("tree/main", 1));
    activity.cancel();
    ASSERT_TRUE(processEventsUntil([&] { return !activity.isLoading(); }));
    EXPECT_FALSE(activity.manager());
    EXPECT_EQ(hub.requestsFor("tree/main").size(), 1u) << "a cancelled load is not retried";
    // Lets a stalled response go before the hub is destroyed at the end of the iteration.
    hub.releaseStalls();
  }
}

}  // namespace
}  // namespace parlune
