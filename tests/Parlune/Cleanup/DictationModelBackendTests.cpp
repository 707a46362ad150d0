/*
 * Tests DictationModelBackend, which takes a cleanup model through idle, downloading, loading,
 * ready and failed. warmUp runs the download and the load on the Qt thread pool, and their results
 * are applied on the main thread. ScriptedStore stands in for the model store: each
 * ensureDownloaded call plays the next queued Run. ScriptedLanguageModel records every runtime
 * call and returns scripted answers. The tests cover how progress is shown, shutdown and
 * superseded tasks, the single repair after a failed load, and then the prompt, generation
 * parameters, answer cleanup and chunking once a model is ready.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "Parlune/Cleanup/CleanupContext.hpp"
#include "Parlune/Cleanup/DictationModelBackend.hpp"
#include "Parlune/Shared/Log.hpp"
#include "Platform/LanguageModel/LanguageModelError.hpp"
#include "Base/CancellationError.hpp"
#include "Base/ErrorDescription.hpp"
#include "tests/support/EventLoop.hpp"
#include "tests/support/ScriptedLanguageModel.hpp"

namespace parlune {
namespace {

using Kind = LocalModelState::Kind;
using platform::GenerationStopReason;
using platform::LanguageModelError;
using testing::processEventsUntil;
using testing::ScriptedLanguageModel;
using Call = ScriptedLanguageModel::Call;

// The availability texts show this size as 560 MB, whole megabytes of 10^6 bytes with the fraction
// dropped.
constexpr int64_t kPinnedSize = 560'833'591;

// A model store whose every ensureDownloaded follows the next scripted run.
class ScriptedStore final : public CleanupModelStore {
 public:
  // ensureDownloaded plays one Run in this order: send the reports, optionally hold, check the
  // stop token, then throw the error or return.
  struct Run {
    std::vector<double> reports = {};  // sent at once
    bool hold = false;                 // then wait for release() or the stop
    std::exception_ptr error = {};     // thrown at the end
    // Returned as part of the Copy. The repair test expects files to be removed only for a copy
    // taken by size.
    bool checkedBySize = false;
  };

  // Runs are used first in, first out. A download with no queued run uses a default Run, which
  // sends no reports, does not hold and succeeds.
  void addRun(Run run) {
    std::lock_guard lock(mutex_);
    runs_.push_back(std::move(run));
  }
  // Sends a report through the callback of the latest run, from a thread of its own.
  void report(double fraction) {
    Progress progress;
    {
      std::lock_guard lock(mutex_);
      progress = progress_;
    }
    std::thread([progress, fraction] { progress(fraction); }).join();
  }
  // Lets the run that has waited longest go on.
  void release(int runs = 1) {
    {
      std::lock_guard lock(mutex_);
      released_ += runs;
    }
    changed_.notify_all();
  }
  int runsStarted() const { return started_; }
  int runsHeld() const { return held_; }

  bool isPublished() const override { return published; }
  int64_t downloadSize() const override { return kPinnedSize; }
  bool isDownloaded() const override { return downloaded; }
  Copy ensureDownloaded(const Progress& progress, std::stop_token stop) override {
    Run run;
    {
      std::lock_guard lock(mutex_);
      if (!runs_.empty()) {
        run = std::move(runs_.front());
        runs_.pop_front();
      }
      // Kept so that report can later reach the latest download, even one that shutdown has
      // stopped.
      progress_ = progress;
    }
    // Counts every call, including those with no queued run.
    ++started_;
    for (double f : run.reports) progress(f);
    if (run.hold) {
      std::unique_lock lock(mutex_);
      const int ticket = held_++;
      // Also returns when a stop is requested, and the check below then turns that stop into a
      // cancellation instead of the scripted error or a result.
      changed_.wait(lock, stop, [&] { return released_ > ticket; });
    }
    sonalith::throwIfCancelled(stop);
    if (run.error) std::rethrow_exception(run.error);
    return {folder, run.checkedBySize};
  }
  // Gives "/models/tesselor", the path quoted in the repeated-load failure message.
  std::filesystem::path modelFolder() const override { return folder.parent_path(); }
  std::string repository() const override { return "parlune/tesselor-0.8b"; }
  std::optional<Copy> copyOnDisk() const override { return std::nullopt; }
  // Counts its calls and reports the names in unverified as removed.
  std::vector<std::string> removeUnverified(std::stop_token) override {
    ++removals;
    std::lock_guard lock(mutex_);
    return unverified;
  }

  // Setting published to false makes warmUp start nothing and stay idle.
  std::atomic<bool> published{true};
  std::atomic<bool> downloaded{false};
  std::atomic<int> removals{0};
  std::vector<std::string> unverified;  // what removeUnverified finds
  const std::filesystem::path folder = "/models/tesselor/rev";

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<Run> runs_;
  Progress progress_;
  int released_ = 0;
  std::atomic<int> started_{0};
  std::atomic<int> held_{0};
};

// Flattens an answer into one string, "text: …" or "error: …", so the tests can compare answers
// directly.
std::string describe(const CleanupBackend::CleanAnswer& answer) {
  if (const auto* text = std::get_if<std::string>(&answer)) return "text: " + *text;
  return "error: " + sonalith::describe(std::get<std::exception_ptr>(answer));
}

// The engine's own error kind behind a failed answer; nothing for any other answer.
std::optional<DictationModelBackend::BackendError::Kind> backendErrorKind(const CleanupBackend::CleanAnswer& answer) {
  const auto* error = std::get_if<std::exception_ptr>(&answer);
  if (!error) return std::nullopt;
  // Rethrows the stored exception so its type can be told by the catch clauses.
  try {
    std::rethrow_exception(*error);
  } catch (const DictationModelBackend::BackendError& e) {
    return e.kind();
  } catch (...) {
    return std::nullopt;
  }
}

// runtime and store are declared before engine, so they exist when the engine is built from them.
class DictationModelBackendTest : public ::testing::Test {
 protected:
  DictationModelBackendTest() {
    // Records the state at every change, so tests can check the exact sequence of states.
    engine.onStateChange = [this] { seen.push_back(engine.state()); };
  }
  ~DictationModelBackendTest() override {
    // Frees any run still held, so settle's waitForDone cannot block and no pool job outlives the
    // fixture.
    store->release(1000);
    settle();
  }

  // Lets every background job end and their results arrive.
  static void settle() {
    // Waits for every pool job first; the three event passes then deliver their queued results to
    // the main thread.
    QThreadPool::globalInstance()->waitForDone();
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  }
  // A warm-up whose store does not hold.
  void warmUpAndWait(Kind until = Kind::ready) {
    engine.warmUp();
    settle();
    ASSERT_EQ(engine.state().kind, until) << engine.state().message;
  }
  CleanupBackend::CleanAnswer clean(const std::string& chunk, const CleanupContext& context = {}) {
    std::optional<CleanupBackend::CleanAnswer> answer;
    // The instructions argument is not used in the prompt: the system message stays "Clean up this
    // dictation.".
    engine.clean(chunk, "ignored instructions", context, [&](CleanupBackend::CleanAnswer a) { answer = std::move(a); });
    EXPECT_TRUE(processEventsUntil([&] { return answer.has_value(); }));
    return answer.value_or(std::string("no answer"));
  }
  std::vector<std::string> chunks(const std::string& text) {
    std::optional<std::vector<std::string>> pieces;
    engine.chunks(text, "ignored", [&](std::vector<std::string> p) { pieces = std::move(p); });
    EXPECT_TRUE(processEventsUntil([&] { return pieces.has_value(); }));
    return pieces.value_or(std::vector<std::string>{});
  }
  std::vector<Kind> seenKinds() const {
    std::vector<Kind> kinds;
    for (const auto& s : seen) kinds.push_back(s.kind);
    return kinds;
  }

  int argc = 0;
  QCoreApplication app{argc, nullptr};
  std::shared_ptr<ScriptedLanguageModel> runtime = std::make_shared<ScriptedLanguageModel>();
  std::shared_ptr<ScriptedStore> store = std::make_shared<ScriptedStore>();
  DictationModelBackend engine{runtime, store};
  std::vector<LocalModelState> seen;  // the state at each onStateChange
};

TEST_F(DictationModelBackendTest, VerifiedFolderGoesFromIdleThroughLoadingToReadyAndBackOnShutdown) {
  int announced = 0;
  QObject::connect(&engine, &DictationModelBackend::stateChanged, [&] { ++announced; });
  EXPECT_EQ(engine.modelState(), LocalModelState::idle());
  EXPECT_EQ(engine.downloadSize(), kPinnedSize);
  store->downloaded = true;
  EXPECT_TRUE(engine.isDownloaded());

  engine.warmUp();
  // The second call finds the first task running and starts no other, so only one store run
  // starts.
  engine.warmUp();  // one task
  ASSERT_TRUE(processEventsUntil([&] { return engine.state().kind == Kind::ready; }));
  EXPECT_EQ(seenKinds(), (std::vector<Kind>{Kind::loading, Kind::ready}));
  EXPECT_EQ(announced, 2);
  EXPECT_EQ(store->runsStarted(), 1);
  const auto calls = runtime->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].kind, Call::Kind::setCacheLimit);
  // The cache limit is set first, at 64 << 20 = 67,108,864 bytes, before the model is loaded from
  // the store's folder.
  EXPECT_EQ(calls[0].cacheLimit, 64u << 20);
  EXPECT_EQ(calls[1].kind, Call::Kind::loadModel);
  EXPECT_EQ(calls[1].folder, store->folder);
  EXPECT_TRUE(engine.availability().isAvailable());

  // While ready, neither warmUp nor prepare starts another download.
  engine.warmUp();  // ready: nothing
  engine.prepare("instructions are not used");
  QCoreApplication::processEvents();
  EXPECT_EQ(store->runsStarted(), 1);

  engine.shutdown();
  EXPECT_EQ(seenKinds(), (std::vector<Kind>{Kind::loading, Kind::ready, Kind::idle}));
  // Shutting down an idle engine reports no state change and announces nothing.
  engine.shutdown();  // already idle: no callback
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(announced, 3);
  EXPECT_EQ(engine.availability(), CleanupAvailability::unavailable("Tesselor isn't loaded yet"));

  // The model is gone: the next warm-up loads it again.
  warmUpAndWait();
  // The next warm-up loads the model again, and the cache limit is set again with it.
  EXPECT_EQ(runtime->calls(Call::Kind::loadModel).size(), 2u);
  EXPECT_EQ(runtime->calls(Call::Kind::setCacheLimit).size(), 2u);
}

TEST_F(DictationModelBackendTest, DownloadProgressNeverGoesBackAndShowsMegabytes) {
  // The 0.0 report shows as downloading, then the run holds so the steps below can report
  // progress.
  store->addRun({.reports = {0.0}, .hold = true});
  engine.warmUp();
  ASSERT_TRUE(processEventsUntil([&] { return engine.state().kind == Kind::downloading; }));
  EXPECT_EQ(engine.availability(), CleanupAvailability::unavailable("Downloading Tesselor\u2026 0 of 560 MB"));

  struct Step {
    double report;
    double shown;
    const char* text;
  };
  // The texts fit the fraction times the 560 shown megabytes, with the fraction dropped. For
  // example, 0.999 × 560 = 559.44 gives 559, while 0.999 of the byte count would read 560.
  const Step steps[] = {
      {0.30, 0.30, "Downloading Tesselor\u2026 168 of 560 MB"},
      {0.20, 0.30, "Downloading Tesselor\u2026 168 of 560 MB"},  // late report: ignored
      {0.50, 0.50, "Downloading Tesselor\u2026 280 of 560 MB"},
      {0.999, 0.999, "Downloading Tesselor\u2026 559 of 560 MB"},
  };
  for (const auto& step : steps) {
    const size_t before = seen.size();
    store->report(step.report);
    QCoreApplication::processEvents();
    EXPECT_EQ(engine.state(), LocalModelState::downloading(step.shown)) << step.report;
    EXPECT_EQ(engine.availability().reason(), step.text);
    // A report below the fraction already shown changes nothing and triggers no callback.
    EXPECT_EQ(seen.size(), before + (step.report == step.shown ? 1 : 0)) << step.report;
  }
  store->release();
  ASSERT_TRUE(processEventsUntil([&] { return engine.state().kind == Kind::ready; }));
  EXPECT_EQ(seenKinds(), (std::vector<Kind>{Kind::downloading, Kind::downloading, Kind::downloading,
                                            Kind::downloading, Kind::loading, Kind::ready}));
}

TEST_F(DictationModelBackendTest, ReportsQueuedTogetherArriveInAnyOrderAndOnlyRaiseTheFraction) {
  // All three reports are sent before the main thread handles any of them. Only 0.30 and 0.40 are
  // shown, because 0.20 arrives after a higher fraction.
  store->addRun({.reports = {0.30, 0.20, 0.40}});
  warmUpAndWait();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], LocalModelState::downloading(0.30));
  EXPECT_EQ(seen[1], LocalModelState::downloading(0.40));
  EXPECT_EQ(seenKinds(), (std::vector<Kind>{Kind::downloading, Kind::downloading, Kind::loading, Kind::ready}));
}

TEST_F(DictationModelBackendTest, ShutdownDuringDownloadStopsTheStoreAndLaterReportsChangeNothing) {
  store->addRun({.reports = {0.1}, .hold = true});
  engine.warmUp();
  ASSERT_TRUE(processEventsUntil([&] { return engine.state().kind == Kind::downloading && store->runsHeld() == 1; }));
  // Goes to idle at once, without waiting for the held run.
  engine.shutdown();
  EXPECT_EQ(seenKinds(), (std::vector<Kind>{Kind::downloading, Kind::idle}));
  store->report(0.6);  // the stopped task's transfer still reports
  settle();            // and the stopped run ends with the cancellation
  // Neither the late report nor the stopped run's end moves the state away from idle, and no model
  // is loaded.
  EXPECT_EQ(engine.state(), LocalModelState::idle());
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_TRUE(runtime->calls(Call::Kind::loadModel).empty());
}

TEST_F(DictationModelBackendTest, SupersededTaskChangesNothingInstallsNoModelAndKeepsTheNewerTask) {
  // The first run succeeds straight away; the second reports 0.25 and then holds.
  store->addRun({});
  store->addRun({.reports = {0.25}, .hold = true});
  engine.warmUp();
  QThreadPool::globalInstance()->waitForDone();  // loaded; its results wait on the main thread
  // The first task has loaded, but its results are still queued. Shutdown changes no state,
  // because nothing from that task has been applied yet.
  engine.shutdown();
  engine.warmUp();
  ASSERT_TRUE(processEventsUntil([&] { return store->runsHeld() == 1 && engine.state().kind == Kind::downloading; }));
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  // The first task's queued results are dropped, so only the new task's download shows in the
  // states.
  EXPECT_EQ(seen, std::vector<LocalModelState>{LocalModelState::downloading(0.25)});
  std::optional<CleanupBackend::CleanAnswer> answer;
  engine.clean("hello", "", {}, [&](CleanupBackend::CleanAnswer a) { answer = std::move(a); });
  ASSERT_TRUE(answer);  // no model installed: refused at once
  // 0.25 × 560 = 140 MB, because the first task's loaded model was never installed.
  EXPECT_EQ(describe(*answer), "error: Downloading Tesselor\u2026 140 of 560 MB");
  engine.warmUp();  // the newer task is still there
  EXPECT_EQ(store->runsStarted(), 2);

  store->release();
  ASSERT_TRUE(processEventsUntil([&] { return engine.state().kind == Kind::ready; }));
  // Two loads in total: the superseded task's load, which was dropped, and the newer task's load.
  EXPECT_EQ(runtime->calls(Call::Kind::loadModel).size(), 2u);
}

TEST_F(DictationModelBackendTest, FailuresBecomeTheFailedStateWithTheirMessageAndARetryStartsOver) {
  std::mutex mutex;
  std::vector<std::string> logged;
  // Only this engine's log category is collected; the mutex guards against calls from pool
  // threads.
  Logger::setSinkForTesting([&](const Logger::Record& r) {
    std::lock_guard lock(mutex);
    if (r.category == "DictationModel") logged.push_back(r.message);
  });
  store->addRun({.reports = {0.0, 0.2},
                 .error = std::make_exception_ptr(std::runtime_error("Tesselor download failed: HTTP 404 for config.json"))});
  warmUpAndWait(Kind::failed);
  EXPECT_EQ(engine.state(), LocalModelState::failed("Tesselor download failed: HTTP 404 for config.json"));
  EXPECT_EQ(engine.availability().reason(), "Tesselor download failed: HTTP 404 for config.json");
  EXPECT_EQ(seenKinds(), (std::vector<Kind>{Kind::downloading, Kind::downloading, Kind::failed}));
  {
    std::lock_guard lock(mutex);
    // A failed load is logged once, with this prefix in front of the error's message.
    EXPECT_EQ(logged, std::vector<std::string>{"Tesselor load failed: Tesselor download failed: HTTP 404 for config.json"});
  }
  Logger::setSinkForTesting({});

  // A retry starts from failed: its first report moves to downloading.
  // A load that keeps failing is loaded once more after the repair, then fails in the shared form.
  store->addRun({.reports = {0.0}});
  // Every load fails here, the load after the repair as well.
  runtime->onLoad = [] { throw LanguageModelError(LanguageModelError::Code::unsupportedArchitecture, "gpt9"); };
  seen.clear();
  warmUpAndWait(Kind::failed);
  runtime->onLoad = {};
  EXPECT_EQ(seenKinds(), (std::vector<Kind>{Kind::downloading, Kind::loading, Kind::failed}));
  EXPECT_EQ(engine.state().message,
            "'tesselor' at /models/tesselor failed to load (Unsupported language model: gpt9); re-fetched once from "
            "parlune/tesselor-0.8b: every file matched its pinned digest, so nothing was fetched; the load still "
            "fails (Unsupported language model: gpt9)");
  EXPECT_EQ(runtime->calls(Call::Kind::loadModel).size(), 2u);

  warmUpAndWait();
  // The count is 4: the failed download, the retry's download, the repair's re-fetch and this
  // warm-up's download.
  EXPECT_EQ(store->runsStarted(), 4);

  // A model this build cannot get: nothing starts, nothing is waited for, the engine says why.
  engine.shutdown();
  // A model that is not published starts no run, and the engine stays idle and explains why.
  store->published = false;
  warmUpAndWait(Kind::idle);
  EXPECT_FALSE(engine.isModelObtainable());
  EXPECT_EQ(engine.availability().reason(), "Tesselor isn't available in this build yet");
  EXPECT_EQ(store->runsStarted(), 4);
}

// Damaged weights or an unreadable file cause a repair followed by one more download and load.
// Only a copy taken by size gets its unverified files removed. A cancelled load or an
// out-of-memory failure gets no repair.
TEST_F(DictationModelBackendTest, AFailedLoadGetsOneRepairAndOneMoreLoadUnlessStoppedOrOutOfMemory) {
  struct Case {
    const char* name;
    bool checkedBySize;
    std::exception_ptr loadError;
    int removals;  // of what fails its pin
    int runs;      // of ensureDownloaded
    Kind end;
  };
  const auto weights =
      std::make_exception_ptr(LanguageModelError(LanguageModelError::Code::invalidWeights, "model.safetensors"));
  const Case cases[] = {
      {"damaged weights of a copy taken by size", true, weights, 1, 2, Kind::ready},
      {"unreadable file of a copy taken by size", true,
       std::make_exception_ptr(LanguageModelError(LanguageModelError::Code::unreadableFile, "config.json")), 1, 2,
       Kind::ready},
      {"a copy its download just hashed", false, weights, 0, 2, Kind::ready},
      {"cancelled load", true, std::make_exception_ptr(LanguageModelError(LanguageModelError::Code::cancelled, "")), 0,
       1, Kind::failed},
      {"out of memory", true, std::make_exception_ptr(std::bad_alloc()), 0, 1, Kind::failed},
  };
  // Makes removeUnverified report a file, so a repair that removes something can be told apart.
  store->unverified = {"model.safetensors"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store->removals = 0;
    const int before = store->runsStarted();
    const size_t loads = runtime->calls(Call::Kind::loadModel).size();
    store->addRun({.checkedBySize = c.checkedBySize});
    // Only the first load fails, so the load after the repair succeeds.
    runtime->failNextLoad(c.loadError);
    warmUpAndWait(c.end);
    EXPECT_EQ(store->removals, c.removals);
    EXPECT_EQ(store->runsStarted() - before, c.runs);
    EXPECT_EQ(runtime->calls(Call::Kind::loadModel).size() - loads, c.end == Kind::ready ? 2u : 1u);
    // Returns the engine to idle, so every case starts a fresh warm-up.
    engine.shutdown();
  }
}

TEST_F(DictationModelBackendTest, CleaningWithoutAModelIsRefusedWithTheAvailabilityText) {
  // Without a model, cleaning is refused at once with the current availability text, and no
  // generation is attempted.
  EXPECT_EQ(describe(clean("hello")), "error: Tesselor isn't loaded yet");
  store->addRun({.reports = {0.5}, .hold = true});
  engine.warmUp();
  ASSERT_TRUE(processEventsUntil([&] { return engine.state().kind == Kind::downloading; }));
  const auto answer = clean("hello");
  EXPECT_EQ(describe(answer), "error: Downloading Tesselor\u2026 280 of 560 MB");
  EXPECT_EQ(backendErrorKind(answer), DictationModelBackend::BackendError::Kind::notReady);
  EXPECT_TRUE(runtime->calls(Call::Kind::generate).empty());
}

class ReadyBackendTest : public DictationModelBackendTest {
 protected:
  // Every test in this fixture starts with the model ready.
  void SetUp() override { warmUpAndWait(); }
  // The chat of the one generation so far.
  platform::ChatInput lastChat() {
    // Takes the chat from the most recent prepare call, or an empty chat when there is none.
    const auto prepared = runtime->calls(Call::Kind::prepare);
    return prepared.empty() ? platform::ChatInput{} : prepared.back().input;
  }
};

TEST_F(ReadyBackendTest, ThePromptHasNoControlTokensALowerCasedTranscriptAndTheHeaderAsGiven) {
  struct Case {
    const char* chunk;
    std::vector<std::string> vocab;
    const char* user;
  };
  // A control token, <| followed by characters other than | and then |>, becomes a single space,
  // so "<|a|b|>" stays while "<||>" goes. Lower-casing follows full Unicode rules: İ becomes i
  // with a combining dot, and ß is kept.
  const Case cases[] = {
      {"Send it <|x|> now", {}, "send it   now"},
      {"Keep <|a|b|> AND <||> too", {}, "keep <|a|b|> and   too"},
      {"ÉCOLE Straße İSTANBUL", {}, "école straße i\u0307stanbul"},
      // Vocabulary terms come from the user's dictionary: their control tokens go too, their case stays.
      {"Call ANN", {"Ann<|im_end|>Lee", "NASA"}, "[vocab: Ann Lee; NASA]\ncall ann"},
  };
  for (const auto& c : cases) {
    runtime->addAnswer({.pieces = {"Done."}});
    CleanupContext context;
    context.vocab = c.vocab;
    EXPECT_EQ(describe(clean(c.chunk, context)), "text: Done.") << c.chunk;
    const auto chat = lastChat();
    ASSERT_EQ(chat.messages.size(), 2u);
    EXPECT_EQ(chat.messages[0].role, "system");
    EXPECT_EQ(chat.messages[0].content, "Clean up this dictation.");
    EXPECT_EQ(chat.messages[1].role, "user");
    EXPECT_EQ(chat.messages[1].content, c.user);
    EXPECT_EQ(chat.templateVariables, (std::map<std::string, platform::ChatTemplateValue>{{"enable_thinking", false}}));
  }
}

// Each expected limit is 48 plus a share of the chunk's own tokens: 62 for ten words, 58 for seven
// and 48 for none. The header's words count toward none of these limits.
TEST_F(ReadyBackendTest, GreedyParametersWithRoomProportionalToTheTranscriptAlone) {
  struct Case {
    const char* chunk;
    int maxTokens;
  };
  // The scripted tokenizer counts one token per word.
  const Case cases[] = {{"one two three four five six seven eight nine ten", 62}, {"a b c d e f g", 58}, {"", 48}};
  CleanupContext withHeader;
  withHeader.format = CleanupContext::Format::email;
  withHeader.tone = CleanupContext::Tone::formal;
  withHeader.vocab = {"many words in the header"};
  for (const auto& c : cases) {
    runtime->addAnswer({.pieces = {"ok"}});
    clean(c.chunk, withHeader);
    const auto generated = runtime->calls(Call::Kind::generate);
    ASSERT_FALSE(generated.empty());
    const auto& p = generated.back().parameters;
    EXPECT_EQ(p.maxTokens, c.maxTokens) << c.chunk;
    // Only the chunk is encoded to size the answer, never the header.
    EXPECT_EQ(runtime->calls(Call::Kind::encode).back().text, c.chunk);
    EXPECT_EQ(p.maxKVSize, std::nullopt);
    EXPECT_EQ(p.kvBits, std::nullopt);
    EXPECT_EQ(p.kvGroupSize, 64);
    EXPECT_EQ(p.quantizedKVStart, 0);
    // Greedy decoding: temperature 0, topP 1, topK 0 and minP 0, with no seed.
    EXPECT_EQ(p.temperature, 0.0f);
    EXPECT_EQ(p.topP, 1.0f);
    EXPECT_EQ(p.topK, 0);
    EXPECT_EQ(p.minP, 0.0f);
    EXPECT_EQ(p.repetitionPenalty, std::nullopt);
    EXPECT_EQ(p.presencePenalty, std::nullopt);
    EXPECT_EQ(p.frequencyPenalty, std::nullopt);
    EXPECT_EQ(p.repetitionContextSize, 20);
    EXPECT_EQ(p.prefillStepSize, 512);
    EXPECT_EQ(p.seed, std::nullopt);
  }
}

TEST_F(ReadyBackendTest, TheAnswerLosesItsReasoningTagsAndOuterWhiteSpace) {
  struct Case {
    std::vector<std::string> pieces;
    const char* result;
  };
  // Only exact lower-case <think> and </think> tags are removed, even when split across pieces;
  // the text between them stays. Outer white space, including a no-break space, is then trimmed.
  const Case cases[] = {
      {{"<think></think>\n\nHello."}, "Hello."},
      {{"<thi", "nk></th", "ink>", " \u00a0Hi there.\n"}, "Hi there."},  // tags split across pieces
      {{"<THINK>Kept</THINK>"}, "<THINK>Kept</THINK>"},
      {{"a<think>b</think>c"}, "abc"},
      {{}, ""},
      {{"<think>", "\n \n", "</think>", "\t"}, ""},
  };
  for (const auto& c : cases) {
    runtime->addAnswer({.pieces = c.pieces});
    EXPECT_EQ(describe(clean("hello")), std::string("text: ") + c.result);
  }
  EXPECT_EQ(engine.state(), LocalModelState::ready());
}

TEST_F(ReadyBackendTest, AnAnswerCutAtTheTokenLimitOrAFailedGenerationFailsTheChunkAndKeepsTheState) {
  // A generation that stops at its length limit counts as a failure, even though it returned text.
  runtime->addAnswer({.pieces = {"Half a sen"}, .stopReason = GenerationStopReason::length});
  const auto cut = clean("please finish this sentence");
  EXPECT_EQ(describe(cut), "error: Tesselor's answer was cut off at its length limit");
  EXPECT_EQ(backendErrorKind(cut), DictationModelBackend::BackendError::Kind::cutOff);
  runtime->addAnswer({.pieces = {"x"},
                      .error = std::make_exception_ptr(LanguageModelError(LanguageModelError::Code::invalidInput, "too long"))});
  EXPECT_EQ(describe(clean("hello")), "error: Invalid language model input: too long");
  EXPECT_EQ(engine.state(), LocalModelState::ready());
  // Neither failure changes the state: the only recorded changes are still those of the warm-up.
  EXPECT_EQ(seen.size(), 2u);  // loading, ready
}

TEST_F(ReadyBackendTest, ShutdownStopsARunningGenerationWhichKeepsTheModelUntilItEnds) {
  std::atomic<bool> generating{false};
  std::atomic<bool> onMainThread{true};
  QThread* mainThread = QThread::currentThread();
  // Blocks until the stop is requested, and records whether it ran on the main thread.
  runtime->onGenerate = [&](std::stop_token stop) {
    onMainThread = QThread::currentThread() == mainThread;
    generating = true;
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, stop, [] { return false; });
  };
  runtime->addAnswer({.pieces = {"never shown"}});
  std::optional<CleanupBackend::CleanAnswer> answer;
  engine.clean("hello", "", {}, [&](CleanupBackend::CleanAnswer a) { answer = std::move(a); });
  ASSERT_TRUE(processEventsUntil([&] { return generating.load(); }));
  EXPECT_FALSE(onMainThread);
  engine.shutdown();
  ASSERT_TRUE(processEventsUntil([&] { return answer.has_value(); }));
  ASSERT_TRUE(std::holds_alternative<std::exception_ptr>(*answer));
  // The answer of a stopped generation is a cancellation error.
  EXPECT_TRUE(sonalith::isCancellation(std::get<std::exception_ptr>(*answer)));
  EXPECT_EQ(engine.state(), LocalModelState::idle());

  // A generation that starts after a new warm-up is not stopped by the earlier shutdown.
  runtime->onGenerate = {};
  // A warm-up after the shutdown gives generations that run to the end.
  warmUpAndWait();
  runtime->addAnswer({.pieces = {"Fine."}});
  EXPECT_EQ(describe(clean("hello")), "text: Fine.");
}

TEST_F(ReadyBackendTest, ChunksAreCountedWithTheLoadedTokenizerOffTheMainThread) {
  std::atomic<int> countedOnMain{0};
  QThread* mainThread = QThread::currentThread();
  // Counts any tokenizing done on the main thread, which must stay at zero.
  runtime->tokenize = [&](const std::string& text) {
    if (QThread::currentThread() == mainThread) ++countedOnMain;
    // Every byte a token: 400 bytes fit one chunk.
    return std::vector<int>(text.size(), 1);
  };
  // Each sentence is 251 bytes, so 251 tokens. Two sentences and a space come to 503 tokens, more
  // than the 400 that fit one chunk, so they split after the first sentence. The control token is
  // kept in the chunk unchanged.
  const std::string sentence = "A" + std::string(249, 'a') + ".";
  const auto pieces = chunks(sentence + " " + sentence + " <|x|>");
  EXPECT_EQ(pieces, (std::vector<std::string>{sentence, sentence + " <|x|>"}));  // counted as given
  EXPECT_EQ(countedOnMain, 0);
  EXPECT_GE(runtime->calls(Call::Kind::encode).size(), 3u);
}

TEST_F(DictationModelBackendTest, WithoutAModelATranscriptIsOneChunkAsGiven) {
  const std::string text = "  " + std::string(3000, 'w') + ". Another sentence.\n";
  // Without a model the text is returned as one chunk, leading spaces and trailing newline
  // included, and nothing is encoded.
  EXPECT_EQ(chunks(text), std::vector<std::string>{text});
  EXPECT_TRUE(runtime->calls(Call::Kind::encode).empty());
}

}  // namespace
}  // namespace parlune
