/*
 * Tests SpeechModel, which gets a speech engine ready (a download when files are missing, then a
 * load) and reports state kinds, download progress, readiness and download starts through signals
 * and hooks. ScriptedEngine stands in for the engine: the test chooses whether files are present,
 * when a load may proceed, what progress it reports and how it fails. The fixture records every
 * state kind, progress value and onReady argument. Its helpers spin the Qt event loop until a
 * preparation or a transcription ends.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <atomic>
#include <mutex>
#include <utility>

#include "Parlune/Shared/Log.hpp"
#include "Parlune/Pipeline/SpeechModel.hpp"
#include "Sonalith/Download/HttpClient.hpp"
#include "tests/support/EventLoop.hpp"

namespace parlune {
namespace {

using Kind = SpeechModel::State::Kind;
using sonalith::DownloadPhase;
using sonalith::DownloadProgress;
using testing::processEventsUntil;

// A recognizer whose files, progress reports and failures the test scripts.
class ScriptedEngine final : public SpeechEngine {
 public:
  bool modelsPresent() const override { return present; }
  // Spins until `release` is true, so a test can hold a preparation open. It then sends the
  // scripted reports and throws a set exception or failure once. Each is cleared as it is thrown,
  // so the next load succeeds.
  void load(const sonalith::DownloadProgressHandler& progress, std::stop_token) override {
    ++loads;
    while (!release) std::this_thread::yield();
    for (const auto& report : reports) progress(report);
    std::lock_guard lock(mutex);
    if (thrown) std::rethrow_exception(std::exchange(thrown, nullptr));
    if (!failure.empty()) {
      std::string message = failure;
      failure.clear();
      throw std::runtime_error(message);
    }
    loaded = true;
    present = true;
  }
  std::string transcribe(std::span<const float> samples) override {
    // Refuses until a load has finished without throwing.
    if (!loaded) throw TranscriberError::modelNotReady();
    return "heard " + std::to_string(samples.size());
  }

  std::atomic<bool> present{false};
  // True by default, so a load runs straight through unless a test holds it.
  std::atomic<bool> release{true};
  std::atomic<bool> loaded{false};
  std::atomic<int> loads{0};
  std::vector<DownloadProgress> reports;
  std::mutex mutex;
  std::string failure;
  std::exception_ptr thrown;
};

DownloadProgress downloading(double fraction) { return {fraction, DownloadPhase::downloading(1, 4)}; }
DownloadProgress compiling(double fraction) { return {fraction, DownloadPhase::compiling("Encoder")}; }

class SpeechModelTest : public ::testing::Test {
 protected:
  SpeechModelTest() {
    // Connected before any prepare, so the first state change is recorded too.
    QObject::connect(&model, &SpeechModel::stateChanged, [this] { states.push_back(model.state().kind); });
    QObject::connect(&model, &SpeechModel::downloadProgressChanged,
                     [this] { progress.push_back(model.downloadProgress()); });
    model.onReady = [this](bool pending) { ready.push_back(pending); };
    model.onDownloadStarted = [this] { ++downloadStarts; };
  }
  void prepareAndWait() {
    model.prepare();
    // This ASSERT returns only from the helper; the calling test carries on after a timeout.
    ASSERT_TRUE(processEventsUntil([&] { return !model.isPreparing(); }));
  }
  // Returns the text and the error message; an empty message means no error.
  std::pair<std::string, std::string> transcribe(size_t samples) {
    std::optional<std::pair<std::string, std::string>> result;
    model.transcribe(Recording{std::vector<float>(samples, 0.0f)}, [&](std::string text, std::exception_ptr error) {
      std::string message;
      if (error) try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          message = e.what();
        }
      result.emplace(text, message);
    });
    EXPECT_TRUE(processEventsUntil([&] { return result.has_value(); }));
    return *result;
  }

  int argc = 0;
  // Declared before `model`, so the application outlives the model, which is destroyed first.
  QCoreApplication app{argc, nullptr};
  std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
  SpeechModel model{engine};
  std::vector<Kind> states;
  std::vector<std::optional<double>> progress;
  std::vector<bool> ready;
  int downloadStarts = 0;
};

TEST_F(SpeechModelTest, FilesPresentGoStraightToLoadingThenReady) {
  engine->present = true;
  prepareAndWait();
  EXPECT_EQ(states, (std::vector<Kind>{Kind::loading, Kind::ready}));
  // onReady gets false here, where no download took place.
  EXPECT_EQ(ready, std::vector<bool>{false});
  EXPECT_EQ(downloadStarts, 0);
  EXPECT_FALSE(model.downloadProgress());
  // Ready: a further prepare does nothing.
  model.prepare();
  EXPECT_FALSE(model.isPreparing());
  // A second prepare on a ready model does not load again.
  EXPECT_EQ(engine->loads, 1);
}

TEST_F(SpeechModelTest, MissingFilesDownloadWithProgressThatNeverGoesDown) {
  // The expected values show each download fraction doubled and never lowered. 0.05 and 0.15 give
  // 0.1 and 0.3, after the 0.0 at the start. 0.10 would give 0.2, below 0.3, so nothing is sent.
  // The first compiling report hides the value, and 0.8 changes nothing more.
  engine->reports = {downloading(0.05), downloading(0.15), downloading(0.10), compiling(0.6), compiling(0.8)};
  prepareAndWait();
  EXPECT_EQ(states, (std::vector<Kind>{Kind::downloading, Kind::loading, Kind::ready}));
  EXPECT_EQ(downloadStarts, 1);
  ASSERT_EQ(progress.size(), 4u);
  EXPECT_EQ(progress[0], 0.0);
  EXPECT_DOUBLE_EQ(*progress[1], 0.1);
  EXPECT_DOUBLE_EQ(*progress[2], 0.3);
  EXPECT_EQ(progress[3], std::nullopt);  // compiling hides it
  EXPECT_EQ(ready, std::vector<bool>{true});
  EXPECT_FALSE(model.isDownloadPending());
}

TEST_F(SpeechModelTest, DownloadHalfReportedBeforeCompilingShowsFull) {
  // Holding the load makes the second prepare arrive while the first still runs.
  engine->release = false;
  engine->reports = {downloading(0.6)};
  model.prepare();
  model.prepare();  // one preparation, one download notice
  EXPECT_EQ(downloadStarts, 1);
  engine->release = true;
  ASSERT_TRUE(processEventsUntil([&] { return !model.isPreparing(); }));
  EXPECT_EQ(engine->loads, 1);
  ASSERT_GE(progress.size(), 2u);
  // 0.6 doubled is 1.2, which shows as 1.0.
  EXPECT_EQ(progress[1], 1.0);
}

TEST_F(SpeechModelTest, FailedDownloadKeepsItsProgressAndALaterPrepareSucceeds) {
  std::mutex mutex;
  std::vector<std::string> logged;
  Logger::setSinkForTesting([&](const Logger::Record& r) {
    std::lock_guard lock(mutex);
    if (r.category == "SpeechModel") logged.push_back(r.message);
  });
  engine->reports = {downloading(0.2)};
  engine->failure = "The network connection was lost.";
  prepareAndWait();
  // The sink is removed before the locals it writes to go out of scope.
  Logger::setSinkForTesting({});
  EXPECT_EQ(model.state(), SpeechModel::State::failed("The network connection was lost."));
  EXPECT_TRUE(model.isDownloadPending());
  // The failed download keeps its last value, 0.2 doubled.
  EXPECT_DOUBLE_EQ(model.downloadProgress().value_or(-1), 0.4);
  EXPECT_EQ(logged, std::vector<std::string>{"Speech model failed to load: The network connection was lost."});
  EXPECT_EQ(transcribe(16000).second, "Speech model is not loaded yet");

  engine->reports = {downloading(0.5)};
  prepareAndWait();
  EXPECT_EQ(model.state(), SpeechModel::State::ready());
  EXPECT_EQ(ready, std::vector<bool>{true});
  // Files become present only on a successful load, so the second prepare downloads again. onReady
  // fires once, for the success.
  EXPECT_EQ(downloadStarts, 2);
}

// The user reads the network failure's own sentence; the transfer library's words go to the log.
TEST_F(SpeechModelTest, ANetworkFailureShowsItsSentenceAndLogsTheDetail) {
  std::mutex mutex;
  std::vector<std::string> logged;
  Logger::setSinkForTesting([&](const Logger::Record& r) {
    std::lock_guard lock(mutex);
    if (r.category == "SpeechModel") logged.push_back(r.message);
  });
  engine->thrown = std::make_exception_ptr(
      sonalith::URLError(sonalith::URLError::Code::cannotConnectToHost, "Couldn't connect to server"));
  prepareAndWait();
  Logger::setSinkForTesting({});
  // The state shows the model's own sentence; the log adds the transfer library's text in
  // parentheses.
  EXPECT_EQ(model.state(), SpeechModel::State::failed("Could not connect to the server."));
  EXPECT_EQ(logged, std::vector<std::string>{
                        "Speech model failed to load: Could not connect to the server. (Couldn't connect to server)"});
}

TEST_F(SpeechModelTest, TranscribesOnlyWhenReady) {
  EXPECT_EQ(transcribe(8000), (std::pair<std::string, std::string>{"", "Speech model is not loaded yet"}));
  engine->release = false;
  model.prepare();
  // Still preparing, because the load is held, so the model refuses.
  EXPECT_EQ(transcribe(8000).second, "Speech model is not loaded yet");  // still downloading
  engine->release = true;
  ASSERT_TRUE(processEventsUntil([&] { return model.state() == SpeechModel::State::ready(); }));
  EXPECT_EQ(transcribe(8000), (std::pair<std::string, std::string>{"heard 8000", ""}));
}

TEST(ParakeetEngine, RefusesToTranscribeBeforeLoading) {
  // A folder without model files, so modelsPresent is false and transcribe must throw.
  ParakeetEngine engine("http://127.0.0.1:9", std::filesystem::temp_directory_path() / "parlune-no-models");
  EXPECT_FALSE(engine.modelsPresent());
  try {
    engine.transcribe(std::vector<float>(16000, 0.0f));
    FAIL() << "transcribed without models";
  } catch (const TranscriberError& e) {
    EXPECT_EQ(std::string(e.what()), "Speech model is not loaded yet");
  }
}

}  // namespace
}  // namespace parlune
