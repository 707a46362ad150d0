/*
 * Runs the dictation cleaner end to end against a loopback hub. A pinned model is published there,
 * and the real CPU runtime and pinned store download, verify and load it; a formal email
 * transcript must then come back as the answer recorded beside the model files. GeneratedModel
 * reads the revision, file table and expected answer from a JSON table. Start builds one
 * TextCleaner over that engine and records every state kind the backend reports. Each test
 * publishes first, then calls warmUp before clean. Settings and the data folder live in one
 * temporary directory, so a later Start in the same test sees what an earlier one left on disk.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThreadPool>

#include <filesystem>
#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "Parlune/Cleanup/DictationModelBackend.hpp"
#include "Parlune/Cleanup/PinnedModelStore.hpp"
#include "Parlune/Cleanup/TextCleaner.hpp"
#include "Parlune/Dictionary/VocabularyMatcher.hpp"
#include "Parlune/Shared/Settings.hpp"
#include "Platform/LanguageModel/CpuLanguageModelRuntime.hpp"
#include "Base/Environment.hpp"
#include "tests/support/EventLoop.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/PinnedModelFiles.hpp"
#include "tests/support/ScriptedCleanupBackend.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TestHubServer.hpp"

namespace parlune {
namespace {

namespace fs = std::filesystem;
using Kind = LocalModelState::Kind;
using testing::processEventsUntil;
using testing::TempDir;
using testing::TestHubServer;

// Folder of the model files the hub serves; its parent also holds tesselor.json, the table
// GeneratedModel reads.
const fs::path kSource = testing::testDataDir() / "cleanup" / "tesselor";

// The generated model pinned as the application pins its own: revision and digests written
// down ahead, files served by the loopback hub.
struct GeneratedModel {
  // Starts from the built-in Tesselor entry, so fields the constructor does not overwrite, such as
  // the repository used in request paths, keep their built-in values.
  PinnedModel model = PinnedModel::tesselor();
  // The exact text the cleaner must return for the email request in cleanEmail, taken from the
  // table.
  std::string answer;

  explicit GeneratedModel(const std::string& hubURL) {
    const auto table = nlohmann::json::parse(testing::readFile(kSource.parent_path() / "tesselor.json"));
    model.revision = table["revision"];
    // The built-in file list is cleared so the pinned files are exactly those named in the table,
    // with the sizes and digests written there.
    model.files.clear();
    for (const auto& f : table["files"]) model.files.push_back({f["name"], f["size"], f["sha256"]});
    // Kept with a trailing slash, the same form the built-in entry's hubURL has.
    model.hubURL = hubURL + "/";
    answer = table["answer"];
  }
};

// One application start: a cleaner over the real engine, runtime and store.
struct Start {
  Start(Settings& settings, const PinnedModel& model) {
    // The engine gets its own runtime limited to two threads and a store pinned to this model.
    // Ownership moves into the cleaner below, so the raw pointer is taken first.
    auto engine = std::make_unique<DictationModelBackend>(
        std::make_shared<platform::CpuLanguageModelRuntime>(platform::CpuLanguageModelRuntimeOptions{.threads = 2}),
        std::make_shared<PinnedModelStore>(model));
    backend = engine.get();
    // Every state change is appended to kinds, and warmUp and the tests read that history. The
    // lambda captures this, so a Start must stay where it was constructed.
    QObject::connect(backend, &DictationModelBackend::stateChanged, [this] { kinds.push_back(backend->state().kind); });
    TextCleaner::Backends backends;
    backends[TextCleaner::Engine::dictationModel] = std::move(engine);
    // The other engine slot is filled with a scripted backend so both entries exist; the dictation
    // model is the one selected when the cleaner is built.
    backends[TextCleaner::Engine::appleIntelligence] = std::make_unique<testing::ScriptedCleanupBackend>();
    cleaner = std::make_unique<TextCleaner>(settings, true, TextCleaner::Engine::dictationModel, std::move(backends));
  }
  ~Start() {
    // Shuts the cleaner down, then waits for every task on the global thread pool, so no
    // background work still runs when backend and kinds are destroyed.
    cleaner->shutdown();
    QThreadPool::globalInstance()->waitForDone();
  }
  // Returns true only if warm-up ended in ready or failed within the limit and the final kind
  // equals until; passing Kind::failed lets a test expect a failure. Only kinds appended after
  // this call count, so a second warmUp on the same Start waits for new states.
  bool warmUp(Kind until = Kind::ready) {
    const size_t before = kinds.size();
    cleaner->warmUp();
    const bool ended = processEventsUntil(
        [&] { return kinds.size() > before && (kinds.back() == Kind::ready || kinds.back() == Kind::failed); }, 120000);
    return ended && backend->state().kind == until;
  }
  TextCleaner::Result clean(const std::string& transcript, const CleanupContext& context,
                            const VocabularyMatcher& vocabulary) {
    // clean answers through a callback, so events are pumped until it fires. On timeout the
    // failure is recorded and an empty Result comes back, and the caller's checks fail instead of
    // the optional being read empty.
    std::optional<TextCleaner::Result> result;
    cleaner->clean(transcript, context, vocabulary, [&](TextCleaner::Result r) { result = std::move(r); });
    EXPECT_TRUE(processEventsUntil([&] { return result.has_value(); }, 120000));
    return result.value_or(TextCleaner::Result{});
  }

  DictationModelBackend* backend = nullptr;
  std::unique_ptr<TextCleaner> cleaner;
  std::vector<Kind> kinds;
};

class DictationModelEndToEndTest : public ::testing::Test {
 protected:
  // Both tests send the same request: a formal email, with Tuesday in the personal dictionary and
  // a lowercase transcript full of fillers. Its cleaned text must equal generated.answer.
  TextCleaner::Result cleanEmail(Start& start) {
    CleanupContext email;
    email.format = CleanupContext::Format::email;
    email.tone = CleanupContext::Tone::formal;
    PersonalDictionaryEntry tuesday;
    tuesday.term = "Tuesday";
    const VocabularyMatcher vocabulary({tuesday});
    return start.clean("so um lets meet on tuesday at three i think", email, vocabulary);
  }

  // QCoreApplication keeps a reference to argc, so argc is a member declared before app and
  // outlives it.
  int argc = 0;
  QCoreApplication app{argc, nullptr};
  TempDir dir;
  // Points XDG_DATA_HOME into the temporary directory so the store writes there. Because it is
  // declared after dir, the override is dropped before the directory is removed.
  sonalith::Environment::ScopedOverride env{
      std::map<std::string, std::string, std::less<>>{{"XDG_DATA_HOME", (dir / "data").string()}}};
  Settings settings{dir / "settings.json"};
  TestHubServer hub;
  // Needs hub to be constructed first, which holds because members initialize in declaration
  // order.
  GeneratedModel generated{hub.baseURL()};
  const PinnedModel& model = generated.model;
};

TEST_F(DictationModelEndToEndTest, DownloadsVerifiesLoadsAndCleansThenStartsAgainFromDisk) {
  // The hub must serve the files before any Start warms up.
  testing::publish(hub, model, kSource);
  {
    Start first(settings, model);
    ASSERT_TRUE(first.warmUp()) << first.backend->state().message;
    // A first start goes from downloading through loading to ready, and the state just before the
    // last must be loading.
    EXPECT_EQ(first.kinds.front(), Kind::downloading);
    EXPECT_EQ(first.kinds.back(), Kind::ready);
    EXPECT_EQ(first.kinds[first.kinds.size() - 2], Kind::loading);
    const auto fetched = hub.requests();
    // Exactly one request per listed file, in table order, each at
    // /<repository>/resolve/<revision>/<name>.
    ASSERT_EQ(fetched.size(), model.files.size());
    for (size_t i = 0; i < fetched.size(); ++i)
      EXPECT_EQ(fetched[i].path, "/" + model.repository + "/resolve/" + model.revision + "/" + model.files[i].name);
    EXPECT_TRUE(first.backend->isDownloaded());

    const auto result = cleanEmail(first);
    EXPECT_EQ(result.text, generated.answer);
    EXPECT_EQ(result.fallbackReason, std::nullopt);
  }

  // The next start takes the copy on its marker and sizes: no hub request, no download state.
  hub.clearLog();
  Start second(settings, model);
  ASSERT_TRUE(second.warmUp()) << second.backend->state().message;
  EXPECT_EQ(second.kinds, (std::vector<Kind>{Kind::loading, Kind::ready}));
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_EQ(cleanEmail(second).text, generated.answer);
}

TEST_F(DictationModelEndToEndTest, ACopyThatDoesNotLoadIsHashedMendedAndLoadedInTheSameStart) {
  testing::publish(hub, model, kSource);
  // Installs the whole copy with its marker, so without the damage below the start would accept it
  // by marker and sizes.
  const auto folder = testing::installVerifiedCopy(model, kSource);
  // Same size, other bytes: only the load sees it.
  const auto size = fs::file_size(folder / "config.json");
  testing::writeFile(folder / "config.json", std::string(size, 'x'));

  Start start(settings, model);
  ASSERT_TRUE(start.warmUp()) << start.backend->state().message;
  const auto fetched = hub.requests();
  // Only the damaged file is fetched again, and the copy ends up downloaded and able to clean, all
  // within one warmUp.
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].path, "/" + model.repository + "/resolve/" + model.revision + "/config.json");
  EXPECT_TRUE(start.backend->isDownloaded());
  EXPECT_EQ(cleanEmail(start).text, generated.answer);
}

}  // namespace
}  // namespace parlune
