#include <gtest/gtest.h>

#include <QCoreApplication>

#include <fstream>

#include "Parlune/Pipeline/SpeechModel.hpp"
#include "Sonalith/Catalog/Repo.hpp"
#include "Base/Environment.hpp"
#include "tests/support/EventLoop.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/ScriptedTdtModels.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TestHubServer.hpp"

namespace parlune {
namespace {

using testing::processEventsUntil;

// Downloads and loads of a whole model set: more time than the usual wait.
constexpr int kWait = 120000;

// Puts the networks written in `source` and a vocabulary on the hub; how many files it serves.
size_t serveParakeet(testing::TestHubServer& hub, const testing::TempDir& source) {
  {
    std::ofstream vocab(source / "parakeet_vocab.json");
    vocab << "[";
    for (int i = 0; i < 8192; ++i) vocab << (i ? "," : "") << "\"t\"";
    vocab << "]";
  }
  return hub.setFolder(std::string(sonalith::Repo::parakeetV3.remotePath()), source.path());
}

// A loopback hub serving scripted Parakeet networks, with the speech package's folders in a
// fresh data folder for as long as it lives.
struct HubWithParakeet {
  testing::TempDir source, data;
  testing::ScriptedTdtModels networks{source.path()};
  testing::TestHubServer hub;
  size_t files = serveParakeet(hub, source);
  sonalith::Environment::ScopedOverride environment{
      {{"XDG_DATA_HOME", data.path().string()}, {"HOME", data.path().string()}}};
};

// The speech model against a loopback hub that serves scripted Parakeet networks.
TEST(SpeechModelHub, DownloadsLoadsAndRetriesAfterAFailedDownload) {
  int argc = 0;
  QCoreApplication app(argc, nullptr);
  HubWithParakeet served;
  ASSERT_GT(served.files, 0u);
  testing::TestHubServer& hub = served.hub;

  SpeechModel model(std::make_shared<ParakeetEngine>(hub.baseURL()));
  std::vector<SpeechModel::State::Kind> states;
  QObject::connect(&model, &SpeechModel::stateChanged, [&] { states.push_back(model.state().kind); });
  std::vector<bool> ready;
  model.onReady = [&](bool pending) { ready.push_back(pending); };

  // The first download fails on one file.
  hub.addFaults("resolve/main/parakeet_vocab.json", {testing::TestHubServer::Fault::httpStatus(404, "missing")});
  model.prepare();
  EXPECT_EQ(model.state().kind, SpeechModel::State::Kind::downloading);
  ASSERT_TRUE(processEventsUntil([&] { return !model.isPreparing(); }, kWait));
  EXPECT_EQ(model.state().kind, SpeechModel::State::Kind::failed);
  EXPECT_FALSE(model.state().message.empty());
  EXPECT_TRUE(model.isDownloadPending());

  model.prepare();
  ASSERT_TRUE(processEventsUntil([&] { return !model.isPreparing(); }, kWait)) ;
  ASSERT_EQ(model.state(), SpeechModel::State::ready()) << model.state().message;
  EXPECT_EQ(ready, std::vector<bool>{true});
  EXPECT_EQ(states.front(), SpeechModel::State::Kind::downloading);
  EXPECT_FALSE(model.isDownloadPending());

  std::optional<std::string> error;
  bool done = false;
  model.transcribe(Recording{std::vector<float>(16000, 0.0f)}, [&](std::string, std::exception_ptr e) {
    done = true;
    if (e) try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        error = x.what();
      }
  });
  ASSERT_TRUE(processEventsUntil([&] { return done; }, kWait));
  EXPECT_EQ(error, std::nullopt);

  // A second model finds the files and only loads.
  SpeechModel again(std::make_shared<ParakeetEngine>(hub.baseURL()));
  again.prepare();
  EXPECT_EQ(again.state().kind, SpeechModel::State::Kind::loading);
  ASSERT_TRUE(processEventsUntil([&] { return !again.isPreparing(); }, kWait));
  EXPECT_EQ(again.state(), SpeechModel::State::ready()) << again.state().message;
}

// Quitting cancels a preparation whose listing or file transfer has stalled with no bytes moving:
// it ends as a failure at once, where a retry after the network timeout would have succeeded.
TEST(SpeechModelHub, CancelEndsAStalledListingOrDownload) {
  using Fault = testing::TestHubServer::Fault;
  const struct {
    const char* name;
    std::string path;
    Fault fault;
  } cases[] = {
      {"listing", "tree/main", Fault::slowFirstByte()},
      {"download", "resolve/main/parakeet_vocab.json", Fault::stall(100)},
  };
  int argc = 0;
  QCoreApplication app(argc, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HubWithParakeet served;
    ASSERT_GT(served.files, 0u);
    testing::TestHubServer& hub = served.hub;
    hub.addFaults(c.path, {c.fault});

    SpeechModel model(std::make_shared<ParakeetEngine>(hub.baseURL()));
    model.prepare();
    ASSERT_TRUE(hub.waitForRequestsFor(c.path, 1));
    model.cancel();
    ASSERT_TRUE(processEventsUntil([&] { return !model.isPreparing(); }, kWait));
    EXPECT_EQ(model.state().kind, SpeechModel::State::Kind::failed);
    EXPECT_EQ(hub.requestsFor(c.path).size(), 1u) << "a cancelled transfer is not retried";
    hub.releaseStalls();
  }
}

}  // namespace
}  // namespace parlune
