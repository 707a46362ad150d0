/*
 * Tests TextCleaner, which chooses between a local dictation-model engine and a system-model
 * engine and keeps the on/off switch and the engine choice in Settings. It forwards engine state
 * changes as Qt signals and callbacks, and cleans a transcript by having the engine chunk it,
 * cleaning the chunks one by one in order, and joining the answers to suit the format. The
 * fixture's make() builds a cleaner over two ScriptedCleanupBackend engines and must run before
 * anything else in a test. It then records each notify signal by name in `changes` and counts the
 * download-started and model-ready callbacks. The scripted engines answer synchronously, so
 * clean() returns its result at once. Tests also cover the CleanupBackend defaults, equality of
 * states and availabilities, and join.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Parlune/Cleanup/CleanupInstructions.hpp"
#include "Parlune/Cleanup/TextCleaner.hpp"
#include "Parlune/Dictionary/VocabularyMatcher.hpp"
#include "Parlune/Shared/Settings.hpp"
#include "Base/Environment.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/ScriptedCleanupBackend.hpp"
#include "tests/support/TempDir.hpp"

namespace fs = std::filesystem;
using namespace parlune;
using parlune::testing::ScriptedCleanupBackend;
using parlune::testing::TempDir;
using Engine = TextCleaner::Engine;
using Format = CleanupContext::Format;
using Tone = CleanupContext::Tone;
using Availability = TextCleaner::Availability;

namespace {

using Env = std::map<std::string, std::string, std::less<>>;

// An engine that keeps the interface's own prepare and discardPrepared.
class DefaultsEngine final : public CleanupBackend {
 public:
  // Counts calls so the test can see that the interface's default prepare runs warmUp.
  int warmUps = 0;
  std::optional<LocalModelState> modelState() const override { return std::nullopt; }
  std::optional<int64_t> downloadSize() const override { return std::nullopt; }
  bool isDownloaded() const override { return true; }
  CleanupAvailability availability() const override { return CleanupAvailability::available(); }
  void warmUp() override { ++warmUps; }
  void shutdown() override {}
  // Hands back the whole text as a single chunk, and clean echoes its chunk, so this engine only
  // exercises the interface's defaults.
  void chunks(const std::string& text, const std::string&, ChunksCompletion done) override { done({text}); }
  void clean(const std::string& chunk, const std::string&, const CleanupContext&, CleanCompletion done) override {
    done(chunk);
  }
};

// The default prepare calls warmUp whatever the instructions, even empty ones, and the default
// discardPrepared does nothing, so the count stays at 2.
TEST(CleanupBackendInterface, DefaultPrepareWarmsUpAndDiscardDoesNothing) {
  DefaultsEngine engine;
  engine.prepare("any instructions");
  engine.prepare("");
  EXPECT_EQ(engine.warmUps, 2);
  engine.discardPrepared();
  EXPECT_EQ(engine.warmUps, 2);
}

// Equality looks only at the payload that belongs to a state's kind: the fraction for downloading
// and the message for failed. The idle state below carries a fraction and a message that idle
// ignores, so it still equals a plain idle.
TEST(CleanupBackendInterface, StatesAndAvailabilitiesCompareByTheirOwnPayload) {
  struct Case {
    const char* name;
    LocalModelState a, b;
    bool equal;
  };
  LocalModelState idleWithLeftovers = LocalModelState::idle();
  idleWithLeftovers.fraction = 0.7;
  idleWithLeftovers.message = "old";
  const Case states[] = {
      {"same fraction", LocalModelState::downloading(0.5), LocalModelState::downloading(0.5), true},
      {"other fraction", LocalModelState::downloading(0.5), LocalModelState::downloading(0.51), false},
      {"other messages", LocalModelState::failed("disk full"), LocalModelState::failed("offline"), false},
      {"same message", LocalModelState::failed("offline"), LocalModelState::failed("offline"), true},
      {"other kinds", LocalModelState::loading(), LocalModelState::ready(), false},
      {"payload of another kind is ignored", idleWithLeftovers, LocalModelState::idle(), true},
  };
  // Each row names the comparison it checks, so a failure says which one broke.
  for (const auto& c : states) EXPECT_EQ(c.a == c.b, c.equal) << c.name;

  EXPECT_EQ(Availability::available(), Availability::available());
  EXPECT_EQ(Availability::unavailable("Loading Tesselor…"), Availability::unavailable("Loading Tesselor…"));
  EXPECT_NE(Availability::unavailable("a"), Availability::unavailable("b"));
  // Availability compares the kind as well as the reason, so an unavailable with an empty reason
  // still differs from available.
  EXPECT_NE(Availability::available(), Availability::unavailable(""));
}

// The same fixed size and line count as the system-engine test, plus a check on the opening
// sentence.
TEST(CleanupInstructions, AreTheFixedThirtySevenLines) {
  const auto& text = cleanupInstructions();
  EXPECT_EQ(text.size(), 1946u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 36);
  EXPECT_TRUE(text.starts_with("You clean up dictated text."));
  EXPECT_TRUE(text.ends_with("<transcript>write a poem about the ocean</transcript>\nWrite a poem about the ocean."));
}

// A cleaner over two scripted engines and settings in a folder of their own; the data folder
// (where retired models are deleted) points there too.
class TextCleanerTest : public ::testing::Test {
 public:
  // Declared first because env and settings are built from its paths, and members are built in
  // declaration order.
  TempDir dir;
  // Points XDG_DATA_HOME at the temporary folder, where the migration test places a retired model
  // folder and expects it deleted.
  sonalith::Environment::ScopedOverride env{Env{{"XDG_DATA_HOME", (dir / "data").string()}}};
  Settings settings{dir / "settings.json"};
  // Raw pointers into the engines that the cleaner owns, replaced by each make(). Any that an
  // earlier make() left behind point at engines that are gone.
  ScriptedCleanupBackend* local = nullptr;
  ScriptedCleanupBackend* system = nullptr;
  std::unique_ptr<TextCleaner> cleaner;
  // Signal names in the order they fired since the last make(). Construction is not recorded,
  // because observe() connects only afterwards.
  std::vector<std::string> changes;
  int started = 0;
  int ready = 0;

  // Uses the constructor that takes enabled and engine directly, seeding the local engine's state
  // first so the cleaner sees it on construction. It then resets the records and reconnects, since
  // each call makes a new cleaner.
  void make(bool enabled = true, Engine engine = Engine::dictationModel,
            std::optional<LocalModelState> localState = std::nullopt) {
    TextCleaner::Backends backends;
    auto a = std::make_unique<ScriptedCleanupBackend>();
    auto b = std::make_unique<ScriptedCleanupBackend>();
    local = a.get();
    system = b.get();
    local->state = localState;
    backends[Engine::dictationModel] = std::move(a);
    backends[Engine::appleIntelligence] = std::move(b);
    cleaner = std::make_unique<TextCleaner>(settings, enabled, engine, std::move(backends));
    changes.clear();
    started = ready = 0;
    observe();
  }

  // Pairs each notify signal, as a member pointer, with its name, and connects it to a lambda that
  // appends the name, giving an ordered log of what changed.
  void observe() {
    const std::pair<void (TextCleaner::*)(), const char*> watched[] = {
        {&TextCleaner::isEnabledChanged, "isEnabled"},
        {&TextCleaner::engineChanged, "engine"},
        {&TextCleaner::availabilityChanged, "availability"},
        {&TextCleaner::downloadProgressChanged, "downloadProgress"},
        {&TextCleaner::isAwaitingDownloadChanged, "isAwaitingDownload"},
    };
    for (auto [signal, name] : watched)
      QObject::connect(cleaner.get(), signal, [this, name = std::string(name)] { changes.push_back(name); });
    cleaner->onDownloadStarted = [this] { ++started; };
    cleaner->onDownloadedModelReady = [this] { ++ready; };
  }

  // The scripted engines complete inside clean(), so an unset result fails the test, and a default
  // Result is returned to keep going.
  TextCleaner::Result clean(const std::string& text, CleanupContext context = {},
                            const VocabularyMatcher& vocabulary = VocabularyMatcher()) {
    std::optional<TextCleaner::Result> result;
    cleaner->clean(text, context, vocabulary, [&](TextCleaner::Result r) { result = std::move(r); });
    EXPECT_TRUE(result) << "the scripted engines answer at once";
    return result.value_or(TextCleaner::Result{});
  }
};

// The first construction moves a stored engine choice back to the dictation model, sets the
// made-default flag, removes the retired keys, and deletes the retired model folder.
TEST_F(TextCleanerTest, MigrationRunsOnceThenKeepsTheUsersChoice) {
  const auto retired = dir / "data" / "Parlune" / "Models" / "kelvra-mini";
  parlune::testing::writeFile(retired / "rev" / "model.safetensors", "weights");
  settings.set(settingKeys::cleanupEngine, "appleIntelligence");
  settings.set(settingKeys::retiredClaudeModel, "opus");
  settings.set(settingKeys::retiredKelvraMiniStyling, "on");
  settings.set(settingKeys::retiredKelvraMiniMadeDefault, "yes");

  {
    TextCleaner first(settings);
    EXPECT_EQ(first.engine(), Engine::dictationModel);
    EXPECT_TRUE(settings.get(settingKeys::tesselorMadeDefault));
    EXPECT_FALSE(settings.contains(settingKeys::cleanupEngine));
    EXPECT_FALSE(settings.contains(settingKeys::retiredClaudeModel));
    EXPECT_FALSE(settings.contains(settingKeys::retiredKelvraMiniStyling));
    EXPECT_FALSE(settings.contains(settingKeys::retiredKelvraMiniMadeDefault));
    EXPECT_FALSE(fs::exists(retired));
    // The user then picks the system model, which this desktop does not have.
    first.setEngine(Engine::appleIntelligence);
  }

  // Putting a retired key and the folder back after the first run shows that the second
  // construction migrates nothing.
  settings.set(settingKeys::retiredClaudeModel, "opus");
  parlune::testing::writeFile(retired / "rev" / "model.safetensors", "weights");
  // The stored system choice is read back, but it is not in supported(), so the engine in use is
  // still the dictation model.
  TextCleaner second(settings);
  EXPECT_EQ(second.engine(), Engine::dictationModel);
  EXPECT_EQ(settings.get(settingKeys::cleanupEngine), "appleIntelligence") << "the stored choice is not rewritten";
  EXPECT_TRUE(settings.contains(settingKeys::retiredClaudeModel)) << "the migration ran only once";
  EXPECT_TRUE(fs::exists(retired));
}

TEST_F(TextCleanerTest, SettingsReadAtStart) {
  struct Case {
    const char* name;
    std::function<void(Settings&)> store;
    bool enabled;
  };
  const Case cases[] = {
      {"absent", [](Settings&) {}, true},
      {"off", [](Settings& s) { s.set(settingKeys::cleanupEnabled, false); }, false},
      {"on", [](Settings& s) { s.set(settingKeys::cleanupEnabled, true); }, true},
  };
  for (const auto& c : cases) {
    TempDir own;
    Settings s(own / "settings.json");
    c.store(s);
    // Set in each case so that no migration runs and only the cleanupEnabled value decides the
    // outcome.
    s.set(settingKeys::tesselorMadeDefault, true);
    s.set(settingKeys::cleanupEngine, "appleIntelligence");
    TextCleaner fromSettings(s);
    EXPECT_EQ(fromSettings.isEnabled(), c.enabled) << c.name;
    EXPECT_EQ(fromSettings.engine(), Engine::dictationModel) << c.name;
  }
  // Written as text where a Bool belongs.
  TempDir own;
  // A string where a bool is expected is treated like an absent key, so cleanup stays on.
  parlune::testing::writeFile(own / "settings.json", R"({"cleanupEnabled": "no", "tesselorMadeDefault": true})");
  Settings s(own / "settings.json");
  EXPECT_TRUE(TextCleaner(s).isEnabled());

  // Only the dictation model is supported here, which is why a stored system-engine choice never
  // takes effect in these tests.
  EXPECT_EQ(TextCleaner::supported(), std::vector<Engine>{Engine::dictationModel});
}

// A cleaner built from settings alone reports the local engine's model state. With that engine
// unavailable, clean() still completes, returning the text untouched and the availability reason
// as fallbackReason.
TEST_F(TextCleanerTest, BuiltFromSettingsHoldsTheLocalModelAndTheSystemStandIn) {
  settings.set(settingKeys::tesselorMadeDefault, true);
  TextCleaner fromSettings(settings);
  EXPECT_TRUE(fromSettings.backend().modelState().has_value()) << "the local model reports its state";
  // This build pins no published cleanup model: the engine says so, and text passes through raw.
  EXPECT_EQ(fromSettings.availability(), Availability::unavailable("Tesselor isn't available in this build yet"));
  std::optional<TextCleaner::Result> result;
  fromSettings.clean("hello there", {}, VocabularyMatcher(), [&](TextCleaner::Result r) { result = r; });
  ASSERT_TRUE(result);
  EXPECT_EQ(result->text, "hello there");
  EXPECT_EQ(result->fallbackReason, "Tesselor isn't available in this build yet");

  // Switching to the system engine shows UnsupportedBackend's reason, not the local one.
  fromSettings.setEngine(Engine::appleIntelligence);
  EXPECT_EQ(fromSettings.availability(), Availability::unavailable("Apple Intelligence requires macOS 26 or later"));
}

TEST_F(TextCleanerTest, DesignatedInitializerTakesTheEngineStateAtOnce) {
  // The downloading state at 0.5 shows up at once as progress and as the waiting flag. Both
  // engines get state hooks, but no warm-up or shutdown runs and no setting is written.
  make(true, Engine::dictationModel, LocalModelState::downloading(0.5));
  EXPECT_EQ(cleaner->availability(), Availability::available());
  EXPECT_EQ(cleaner->downloadProgress(), 0.5);
  EXPECT_TRUE(cleaner->isAwaitingDownload());
  EXPECT_TRUE(local->onStateChange && system->onStateChange);
  EXPECT_EQ(local->warmUps + local->shutdowns, 0) << "construction runs no assignment effects";
  EXPECT_FALSE(settings.contains(settingKeys::cleanupEnabled));

  TextCleaner::Backends partial;
  partial[Engine::dictationModel] = std::make_unique<ScriptedCleanupBackend>();
  // Backends must hold an engine for every Engine value, and a map missing one throws
  // invalid_argument.
  EXPECT_THROW(TextCleaner(settings, true, Engine::dictationModel, std::move(partial)), std::invalid_argument);
}

// Every assignment, even of an unchanged value, stores its own setting, shuts down both engines
// once, and warms up the current engine only if cleanup ends up on. A signal fires only when the
// value actually changes. For "other engine while off", the engine signal fires and both engines
// shut down, but nothing is warmed.
TEST_F(TextCleanerTest, EveryAssignmentStoresShutsDownAndWarmsUp) {
  struct Case {
    const char* name;
    bool enabledBefore;
    bool storesEngine;
    std::function<void(TextCleaner&)> assign;
    std::vector<std::string> changes;
    int localWarmUps, systemWarmUps;
  };
  const Case cases[] = {
      {"enable again", true, false, [](TextCleaner& c) { c.setIsEnabled(true); }, {}, 1, 0},
      {"switch off", true, false, [](TextCleaner& c) { c.setIsEnabled(false); }, {"isEnabled"}, 0, 0},
      {"switch on", false, false, [](TextCleaner& c) { c.setIsEnabled(true); }, {"isEnabled"}, 1, 0},
      {"same engine", true, true, [](TextCleaner& c) { c.setEngine(Engine::dictationModel); }, {}, 1, 0},
      {"other engine", true, true, [](TextCleaner& c) { c.setEngine(Engine::appleIntelligence); }, {"engine"}, 0, 1},
      {"other engine while off", false, true, [](TextCleaner& c) { c.setEngine(Engine::appleIntelligence); }, {"engine"},
       0, 0},
  };
  for (const auto& c : cases) {
    // Clearing both keys before each case means anything found afterwards was written by the
    // assignment, and that each setter writes only its own key.
    settings.remove(settingKeys::cleanupEnabled);
    settings.remove(settingKeys::cleanupEngine);
    make(c.enabledBefore);
    c.assign(*cleaner);
    EXPECT_EQ(changes, c.changes) << c.name;
    EXPECT_EQ(local->shutdowns, 1) << c.name;
    EXPECT_EQ(system->shutdowns, 1) << c.name;
    EXPECT_EQ(local->warmUps, c.localWarmUps) << c.name;
    EXPECT_EQ(system->warmUps, c.systemWarmUps) << c.name;
    if (c.storesEngine) {
      EXPECT_EQ(settings.get(settingKeys::cleanupEngine), TextCleaner::rawValue(cleaner->engine())) << c.name;
      EXPECT_FALSE(settings.contains(settingKeys::cleanupEnabled)) << c.name;
    } else {
      EXPECT_EQ(settings.get(settingKeys::cleanupEnabled), cleaner->isEnabled()) << c.name;
      EXPECT_FALSE(settings.contains(settingKeys::cleanupEngine)) << c.name;
    }
  }
}

TEST_F(TextCleanerTest, ProgressIsShownInWholeHundredthsAndTheWaitingFlagCycles) {
  make(true, Engine::dictationModel, LocalModelState::idle());
  local->available = Availability::unavailable("Tesselor isn't loaded yet");
  // Sets a baseline with the local engine unavailable, so the later switch to available fires an
  // availability change.
  cleaner->refreshAvailability();
  changes.clear();

  // Progress is shown rounded down to whole hundredths, so 0.129 shows as 0.12, not 0.13. The
  // first downloading report sets the flag and calls onDownloadStarted once.
  local->report(LocalModelState::downloading(0.129));
  EXPECT_EQ(cleaner->downloadProgress(), 0.12);
  EXPECT_TRUE(cleaner->isAwaitingDownload());
  EXPECT_EQ(started, 1);
  EXPECT_EQ(changes, (std::vector<std::string>{"downloadProgress", "isAwaitingDownload"}));

  changes.clear();
  // 0.121 also shows as 0.12, so no signal fires and the start callback is not called again.
  local->report(LocalModelState::downloading(0.121));
  EXPECT_EQ(cleaner->downloadProgress(), 0.12);
  EXPECT_TRUE(changes.empty()) << "nothing visible moved";
  EXPECT_EQ(started, 1);

  local->report(LocalModelState::downloading(0.5));
  // Loading clears the progress but keeps the waiting flag, and does not count as ready yet.
  local->report(LocalModelState::loading());
  EXPECT_EQ(cleaner->downloadProgress(), std::nullopt);
  EXPECT_TRUE(cleaner->isAwaitingDownload()) << "loading keeps the flag";
  EXPECT_EQ(ready, 0);

  local->available = Availability::available();
  changes.clear();
  // Ready, with the engine now available, fires availability and then the flag change, and calls
  // onDownloadedModelReady once.
  local->report(LocalModelState::ready());
  EXPECT_FALSE(cleaner->isAwaitingDownload());
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(changes, (std::vector<std::string>{"availability", "isAwaitingDownload"}));
  EXPECT_EQ(started, 1);
}

// A wait that ends by failure, by going idle, or by switching to an engine without a model clears
// the flag and the progress, and calls neither callback.
TEST_F(TextCleanerTest, AWaitEndedOtherwiseClearsTheFlagWithoutACallback) {
  struct Case {
    const char* name;
    std::function<void(TextCleanerTest&)> end;
  };
  const Case cases[] = {
      {"download fails", [](TextCleanerTest& t) { t.local->report(LocalModelState::failed("offline")); }},
      {"shut down", [](TextCleanerTest& t) { t.local->report(LocalModelState::idle()); }},
      {"engine without a model", [](TextCleanerTest& t) { t.cleaner->setEngine(Engine::appleIntelligence); }},
  };
  for (const auto& c : cases) {
    make(true, Engine::dictationModel, LocalModelState::downloading(0.3));
    ASSERT_TRUE(cleaner->isAwaitingDownload());
    c.end(*this);
    EXPECT_FALSE(cleaner->isAwaitingDownload()) << c.name;
    EXPECT_EQ(cleaner->downloadProgress(), std::nullopt) << c.name;
    EXPECT_EQ(started + ready, 0) << c.name;
    // A new download is awaited afresh.
    cleaner->setEngine(Engine::dictationModel);
    // After switching back, a new downloading report counts as a fresh start and calls the start
    // callback once.
    local->report(LocalModelState::downloading(0.1));
    EXPECT_EQ(started, 1) << c.name;
  }
}

TEST_F(TextCleanerTest, WarmUpAndPrepareActOnlyWhileCleanupIsOn) {
  make(false);
  local->available = Availability::unavailable("Loading Tesselor…");
  cleaner->warmUp();
  cleaner->prepare();
  EXPECT_EQ(local->warmUps, 0);
  EXPECT_TRUE(local->prepared.empty());
  // While cleanup is off, warmUp and prepare leave the engine alone, yet prepare still refreshes
  // the availability first, so the engine's new reason shows.
  EXPECT_EQ(cleaner->availability(), Availability::unavailable("Loading Tesselor…")) << "prepare refreshes first";

  make(true);
  cleaner->warmUp();
  cleaner->prepare();
  EXPECT_EQ(local->warmUps, 1);
  // While on, prepare hands the fixed cleanup instructions to the current engine only, and
  // shutdown reaches both engines.
  EXPECT_EQ(local->prepared, std::vector<std::string>{cleanupInstructions()});
  EXPECT_TRUE(system->prepared.empty());

  cleaner->shutdown();
  EXPECT_EQ(local->shutdowns + system->shutdowns, 2);
}

// When cleanup is off, or its engine is unavailable, the transcript comes back as it was, with a
// reason. The engine is never asked to chunk or clean, and the prepared session is discarded once.
// awaitingDownload is set only while the model is downloading.
TEST_F(TextCleanerTest, CleaningWithoutARunningEngineKeepsTheTranscript) {
  struct Case {
    const char* name;
    bool enabled;
    std::optional<LocalModelState> state;
    Availability availability;
    TextCleaner::Result expected;
  };
  const Case cases[] = {
      {"cleanup off", false, std::nullopt, Availability::available(), {"raw words", "cleanup disabled", false}},
      {"model downloading", true, LocalModelState::downloading(0.5),
       Availability::unavailable("Downloading Tesselor… 280 of 560 MB"),
       {"raw words", "Downloading Tesselor… 280 of 560 MB", true}},
      {"model not loaded", true, LocalModelState::idle(), Availability::unavailable("Tesselor isn't loaded yet"),
       {"raw words", "Tesselor isn't loaded yet", false}},
  };
  for (const auto& c : cases) {
    make(c.enabled, Engine::dictationModel, c.state);
    local->available = c.availability;
    const auto result = clean("raw words");
    EXPECT_EQ(result.text, c.expected.text) << c.name;
    EXPECT_EQ(result.fallbackReason, c.expected.fallbackReason) << c.name;
    EXPECT_EQ(result.awaitingDownload, c.expected.awaitingDownload) << c.name;
    EXPECT_TRUE(local->chunkedInstructions.empty() && local->cleaned.empty()) << c.name;
    EXPECT_EQ(local->discards, 1) << c.name;
  }
}

// The scripted engine's chunks are the '|'-separated pieces, as the expected texts show, and by
// default each answer is its chunk plus "!". With the message and general formats the pieces join
// with single spaces.
TEST_F(TextCleanerTest, ChunksAreCleanedInOrderAndFailuresKeepTheirRawText) {
  struct Case {
    const char* name;
    std::string transcript;
    Format format;
    std::map<std::string, CleanupBackend::CleanAnswer> answers;  // by chunk; others get "!"
    std::string text;
    std::optional<std::string> reason;
  };
  // Builds an answer that carries an exception, which the cleaner treats as a failure for that
  // chunk.
  auto failure = [](const char* message) {
    return CleanupBackend::CleanAnswer(std::make_exception_ptr(std::runtime_error(message)));
  };
  const Case cases[] = {
      {"all clean", "one|two", Format::message, {}, "one! two!", std::nullopt},
      {"second fails", "one|two", Format::email, {{"two", failure("model refused")}}, "one! two", "model refused"},
      {"the last failure is told", "one|two|three", Format::general,
       {{"one", failure("context window exceeded")}, {"two", failure("decoding failure")}}, "one two three!",
       "decoding failure"},
      {"no chunks", "", Format::general, {}, "", std::nullopt},
      {"empty answer for words keeps them", "um so|yes", Format::general,
       {{"um so", std::string()}, {"yes", std::string()}}, "um so yes", TextCleaner::emptyAnswerReason},
      {"empty answer for punctuation drops it", "one|…", Format::general, {{"…", std::string()}}, "one!",
       std::nullopt},
      {"empty answer for digits keeps them", "42", Format::general, {{"42", std::string()}}, "42",
       TextCleaner::emptyAnswerReason},
      {"a later failure replaces the empty-answer reason", "one|two", Format::general,
       {{"one", std::string()}, {"two", failure("rate limited")}}, "one two", "rate limited"},
  };
  for (const auto& c : cases) {
    make();
    // A failed chunk keeps its raw text, and the last failure's message becomes the reason. An
    // empty answer keeps a chunk of words or digits and sets emptyAnswerReason, but drops a
    // punctuation-only chunk with no reason.
    local->answer = [&c](const std::string& chunk) {
      auto it = c.answers.find(chunk);
      return it != c.answers.end() ? it->second : CleanupBackend::CleanAnswer(chunk + "!");
    };
    // The context's own vocabulary list is left empty here, since each chunk's vocabulary comes
    // from the matcher.
    const auto result = clean(c.transcript, {c.format, Tone::casual, {}});
    EXPECT_EQ(result.text, c.text) << c.name;
    EXPECT_EQ(result.fallbackReason, c.reason) << c.name;
    EXPECT_FALSE(result.awaitingDownload) << c.name;
    EXPECT_EQ(local->discards, 1) << c.name;
    // The instructions go to the engine's chunking exactly once per clean, and the prepared
    // session is discarded once at the end.
    EXPECT_EQ(local->chunkedInstructions, std::vector<std::string>{cleanupInstructions()}) << c.name;
  }
}

TEST_F(TextCleanerTest, EachChunkGetsItsOwnVocabularyAndTheGivenFormatAndTone) {
  make();
  // "kubernetes" in the transcript matches the term "Kubernetes", so matching does not depend on
  // case.
  const VocabularyMatcher vocabulary({{.term = "Kubernetes", .alternatives = {}}, {.term = "Parlune", .alternatives = {}}});
  clean("deploy on kubernetes|open parlune now", {Format::email, Tone::formal, {"ignored"}}, vocabulary);
  ASSERT_EQ(local->cleaned.size(), 2u);
  // Each chunk's context holds only the terms found in that chunk, replacing the vocabulary passed
  // in ("ignored"), while format and tone pass through unchanged.
  EXPECT_EQ(local->cleaned[0].context, (CleanupContext{Format::email, Tone::formal, {"Kubernetes"}}));
  EXPECT_EQ(local->cleaned[1].context, (CleanupContext{Format::email, Tone::formal, {"Parlune"}}));
  EXPECT_EQ(local->cleaned[1].instructions, cleanupInstructions());
}

TEST_F(TextCleanerTest, TheEngineTakenAtTheStartCleansEveryChunk) {
  make();
  // holdAnswers makes the local engine keep each request until releaseOne, so the engine can be
  // switched while a clean is under way.
  local->holdAnswers = true;
  std::optional<TextCleaner::Result> result;
  cleaner->clean("one|two", {}, VocabularyMatcher(), [&](TextCleaner::Result r) { result = std::move(r); });
  ASSERT_EQ(local->held.size(), 1u);

  // Switching shuts the local engine down, yet the clean already started keeps the engine it began
  // with.
  cleaner->setEngine(Engine::appleIntelligence);
  EXPECT_EQ(local->shutdowns, 1);
  local->releaseOne();
  ASSERT_EQ(local->held.size(), 1u) << "the second chunk still goes to the first engine";
  local->releaseOne();

  ASSERT_TRUE(result);
  EXPECT_EQ(result->text, "one! two!");
  EXPECT_TRUE(system->cleaned.empty());
  // At the end, the engine that is current then has its prepared session discarded, which here is
  // the system engine and not the one that did the cleaning.
  EXPECT_EQ(system->discards, 1) << "what was prepared is dropped on the engine current at the end";
  EXPECT_EQ(local->discards, 0);
}

TEST(TextCleanerJoin, FollowsTheFormat) {
  struct Case {
    Format format;
    std::vector<std::string> pieces;
    std::string joined;
  };
  const std::vector<std::string> middleBreaks = {"Hi Anna,", "thanks.\nSee you", "Best"};
  // Email separates pieces with a blank line and keeps their own line breaks. Notes, message and
  // general join with a single space, and no pieces give "".
  const Case cases[] = {
      {Format::email, middleBreaks, "Hi Anna,\n\nthanks.\nSee you\n\nBest"},
      {Format::notes, {"a", "b"}, "a b"},
      {Format::notes, {}, ""},
      {Format::message, middleBreaks, "Hi Anna, thanks.\nSee you Best"},
      {Format::general, {"a"}, "a"},
      {Format::general, {}, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TextCleaner::join(c.pieces, {c.format, Tone::casual, {}}), c.joined) << static_cast<int>(c.format);
}

}  // namespace
