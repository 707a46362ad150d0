// The model set, the manager and the synthesis road over the generated repository, through the
// loopback hub and ONNX Runtime.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <regex>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Platform/NeuralRuntime/ScriptedBackend.hpp"
#include "Sonalith/Catalog/ModelRegistry.hpp"
#include "Sonalith/Download/AssetDownloader.hpp"
#include "Sonalith/Download/HFClient.hpp"
#include "Sonalith/Download/ModelHub.hpp"
#include "Sonalith/Download/RetryPolicy.hpp"
#include "Base/Environment.hpp"
#include "Sonalith/TTS/Chatterbox/ChatterboxError.hpp"
#include "Sonalith/TTS/Chatterbox/ChatterboxManager.hpp"
#include "Sonalith/TTS/Chatterbox/Pipeline/ChatterboxSynthesizer.hpp"
#include "Sonalith/TTS/Chatterbox/Tokenizer/ChatterboxTokenizer.hpp"
#include "tests/Sonalith/TTS/Chatterbox/ChatterboxTestSupport.hpp"
#include "tests/Sonalith/TTS/G2P/G2PTestSupport.hpp"

namespace {

namespace fs = std::filesystem;
using namespace sonalith;
using sonalith::testing::LogCapture;
using Fault = parlune::testing::TestHubServer::Fault;
using Kind = ChatterboxError::Kind;

// The three plain files of the repository beside its model bundles; the tests pick them by index:
// 0 is the tables, 1 the default voice, 2 the tokenizer JSON.
const std::vector<std::string> auxFiles{"tables/tables.safetensors", "tables/voice-default.safetensors",
                                        "tokenizer/grapheme_mtl_merged_expanded_v1.json"};

// Each test gets its own temporary folder, a loopback hub serving the generated Chatterbox
// repository and a registry aimed at that hub. Downloads, cache hits and faults can then be
// counted per test from the hub's request log.
class ChatterboxHubTest : public ::testing::Test {
 protected:
  // Registry, offline flag and retry sleeper are process-wide settings, so every test sets them
  // afresh. The no-op sleeper lets fault tests retry without real waits.
  void SetUp() override {
    ModelRegistry::resetForTesting();
    ModelRegistry::setBaseURL(hub.baseURL());
    HFClient::setOfflineMode(false);
    RetryPolicy::setSleeperForTesting([](double, std::stop_token) {});
    sonalith::testing::serveChatterbox(hub);
  }
  // Puts the shared settings back, so a test that turned offline mode on or installed the sleeper
  // leaves nothing behind for the next suite.
  void TearDown() override {
    HFClient::setOfflineMode(false);
    RetryPolicy::setSleeperForTesting(nullptr);
    ModelRegistry::resetForTesting();
  }
  fs::path root() const { return temp / "Models"; }
  fs::path repoDir() const { return root() / "chatterbox-multilingual"; }
  // Counts the hub requests for one repository path, such as
  // "resolve/main/tables/tables.safetensors"; the tests use it to prove exactly which files were
  // downloaded again.
  size_t fetchesOf(const std::string& path) const { return hub.requestsFor("/" + path).size(); }

  // Members are built in declaration order, so temp exists before environment reads its path to
  // aim XDG_CACHE_HOME inside it, and the override is undone before the folder is deleted.
  parlune::testing::TempDir temp{"chatterbox-hub"};
  Environment::ScopedOverride environment{{{"XDG_CACHE_HOME", (temp / "cache").string()}}};
  parlune::testing::TestHubServer hub;
};

// The first load into an empty folder downloads and so reports progress. A second load into the
// same folder must neither report progress nor send a request, and it logs a single cache line.
TEST_F(ChatterboxHubTest, DownloadsOnceThenFindsTheSetInTheCache) {
  int reports = 0;
  auto models = ChatterboxModels::load(root(), [&](const DownloadProgress&) { ++reports; });
  EXPECT_GT(reports, 0);
  EXPECT_EQ(models.repoDir, repoDir());
  EXPECT_EQ(models.prefill->configuration().computeUnits, platform::ComputeUnits::cpuAndGPU);
  EXPECT_EQ(models.voice->promptTokens.size(), 150u);
  // Shape checks on the loaded set: 150 prompt tokens in the default voice and 2454 text embedding
  // rows, the bound that tokenizer ids are held to in a later test.
  EXPECT_EQ(models.tables->textEmb.rows, 2454);

  // Clearing the log isolates the second load's requests, so an empty log proves that only the
  // cache was used.
  hub.clearLog();
  reports = 0;
  LogCapture log("ChatterboxModels");
  models = ChatterboxModels::load(root(), [&](const DownloadProgress&) { ++reports; });
  EXPECT_EQ(reports, 0);
  EXPECT_TRUE(hub.requests().empty());
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "Chatterbox assets found in cache at " + repoDir().string());
  // A caller's folder: the synthesis cache root is neither consulted nor created.
  EXPECT_FALSE(fs::exists(temp / "cache" / "sonalith"));
}

TEST_F(ChatterboxHubTest, ACutOffBundleIsDownloadedAgainAndAMissingTokenizerFetched) {
  sonalith::testing::copyChatterbox(root());
  fs::remove(repoDir() / auxFiles[2]);
  fs::remove(repoDir() / "Flow-N500-fp16.mlmodelc" / "coremldata.bin");
  parlune::testing::writeFile(repoDir() / "Flow-N500-fp16.mlmodelc" / "model.onnx.partial", "cut");
  auto models = ChatterboxModels::load(root());
  EXPECT_EQ(fetchesOf("resolve/main/" + auxFiles[2]), 1u);
  EXPECT_EQ(fetchesOf("resolve/main/Flow-N500-fp16.mlmodelc/coremldata.bin"), 1u);
  EXPECT_EQ(fetchesOf("resolve/main/" + auxFiles[0]), 0u);
  EXPECT_TRUE(fs::exists(repoDir() / auxFiles[2]));
}

// Seven bytes in place of the tables make them unreadable. Only that file is downloaded again, and
// the prefill bundle's unchanged write time shows the bundle was not rewritten.
TEST_F(ChatterboxHubTest, ATruncatedTablesFileAloneIsFetchedAgain) {
  sonalith::testing::copyChatterbox(root());
  parlune::testing::writeFile(repoDir() / auxFiles[0], "7 bytes");
  const auto bundleTime = fs::last_write_time(repoDir() / "T3-Prefill-T256-M1024-fp16.mlmodelc" / "model.onnx");
  auto models = ChatterboxModels::load(root());
  for (const auto& f : auxFiles) EXPECT_EQ(fetchesOf("resolve/main/" + f), f == auxFiles[0] ? 1u : 0u) << f;
  EXPECT_EQ(fs::last_write_time(repoDir() / "T3-Prefill-T256-M1024-fp16.mlmodelc" / "model.onnx"), bundleTime);
  // The 8194 speech embedding rows come from the refetched hub copy, so the repaired file is the
  // one that was loaded.
  EXPECT_EQ(models.tables->speechEmb.rows, 8194);
}

// With the hub unreachable, the parse error of the broken tables is reported together with the
// reason no fresh copy could be fetched, and every file, the broken one included, is kept.
TEST_F(ChatterboxHubTest, OfflineTheReadingErrorIsThrownAndNothingDeleted) {
  sonalith::testing::copyChatterbox(root());
  parlune::testing::writeFile(repoDir() / auxFiles[0], "7 bytes");
  HFClient::setOfflineMode(true);
  try {
    ChatterboxModels::load(root());
    FAIL();
  } catch (const ModelHub::ModelLoadError& e) {
    // The message names the file, its path and the parse failure in parentheses, then gives the
    // hub's reason, in that order.
    EXPECT_EQ(std::string(e.what()),
              "'tables.safetensors' at " + (repoDir() / auxFiles[0]).string() +
                  " failed to load (Chatterbox asset is malformed: tables.safetensors: truncated header); the hub "
                  "could not be reached (offline mode)");
  }
  for (const auto& f : auxFiles) EXPECT_TRUE(fs::exists(repoDir() / f)) << f;
  EXPECT_TRUE(hub.requests().empty());
}

// A broken voice file whose refetch is answered with 404. The error still starts with the file and
// its local path, and it adds which repository the single refetch went to.
TEST_F(ChatterboxHubTest, AFetchAnswered404NamesTheFile) {
  sonalith::testing::copyChatterbox(root());
  parlune::testing::writeFile(repoDir() / auxFiles[1], "7 bytes");
  hub.addFaults("resolve/main/" + auxFiles[1], {Fault::httpStatus(404)});
  try {
    ChatterboxModels::load(root());
    FAIL();
  } catch (const ModelHub::ModelLoadError& e) {
    const std::string text = e.what();
    // rfind with position 0 can only match at the start, so this is a prefix test on the message.
    EXPECT_EQ(text.rfind("'voice-default.safetensors' at " + (repoDir() / auxFiles[1]).string() + " failed to load (", 0),
              0u)
        << text;
    EXPECT_NE(text.find("re-fetched once from " + std::string(sonalith::testing::chatterboxHubRepo) +
                        ": the download failed ("),
              std::string::npos)
        << text;
  }
}

// Sets "hello" to 2454, one past the last row of the 2454-row text table, so the tokenizer is
// judged broken and fetched again. The revision override makes that fetch use "pinned v2" instead
// of main.
TEST_F(ChatterboxHubTest, AnOutOfRangeTokenizerIdLeadsToTheFetchFromThePinnedRevision) {
  sonalith::testing::copyChatterbox(root());
  auto json = parlune::testing::readFile(repoDir() / auxFiles[2]);
  const auto at = json.find("\"hello\": 63");
  ASSERT_NE(at, std::string::npos);
  // 11 is the length of the matched text, so only that one entry is rewritten.
  json.replace(at, 11, "\"hello\": 2454");
  parlune::testing::writeFile(repoDir() / auxFiles[2], json);
  ModelRegistry::setRevisionOverrides({{sonalith::testing::chatterboxHubRepo, "pinned v2"}});
  auto models = ChatterboxModels::load(root());
  // The catalogue's revision, percent-encoded like the path.
  const auto fetched = hub.requestsFor("/resolve/pinned v2/" + auxFiles[2]);
  ASSERT_EQ(fetched.size(), 1u);
  // requestsFor matches the decoded path, while the raw request target shows the space sent as
  // %20.
  EXPECT_NE(fetched[0].target.find("/resolve/pinned%20v2/"), std::string::npos);
  // The refetched tokenizer maps the word back to 63, after the leading 204 that also begins the
  // framed ids of "hello world".
  EXPECT_EQ(models.tokenizer->encode("hello", "en"), (std::vector<int64_t>{204, 63}));
}

// ---- synthesis ----

class ChatterboxSynthesisTest : public ::testing::Test {
 protected:
  // The model set is loaded once for the whole suite from a local copy and shared through raw
  // pointers. TearDownTestSuite frees the models before the folder they were loaded from.
  static void SetUpTestSuite() {
    folder = new parlune::testing::TempDir("chatterbox-synth");
    sonalith::testing::copyChatterbox(folder->path());
    models = new ChatterboxModels(ChatterboxModels::load(folder->path()));
  }
  static void TearDownTestSuite() {
    delete models;
    delete folder;
  }
  // Every run uses fixed sampling: temperature 0.8, repetition penalty 2.0, min-p 0.05 and top-p
  // 1.0, in the argument order the settings test below spells out. Only text, language, seed and
  // guidance weight vary.
  static ChatterboxSynthesizer::Result run(const std::string& text, const std::string& language = "en",
                                           uint64_t seed = 7, float cfgWeight = 0.5f) {
    const ChatterboxSynthesizer synthesizer{*models};
    return synthesizer.synthesize(text, language, cfgWeight, 0.8f, 2.0f, 0.05f, 1.0f, seed);
  }
  // Rebuilds the ids the synthesizer frames: 255 first, then the punctuation-normalized encoding,
  // then 0. For "hello world" that is 255, nine encoded ids and 0, eleven in all.
  static std::vector<int64_t> textIds(const std::string& text, const std::string& language = "en") {
    std::vector<int64_t> ids{255};
    const auto encoded = models->tokenizer->encode(ChatterboxTokenizer::puncNorm(text), language);
    ids.insert(ids.end(), encoded.begin(), encoded.end());
    ids.push_back(0);
    return ids;
  }
  // Returns the thrown ChatterboxError for inspection. If nothing is thrown, the test is marked
  // failed and a placeholder error is returned so the caller's checks still run.
  static ChatterboxError failure(const std::string& text, const std::string& language = "en") {
    try {
      run(text, language);
    } catch (const ChatterboxError& e) {
      return e;
    }
    ADD_FAILURE() << "no error for " << text;
    return ChatterboxError::processingFailed("none");
  }

  static parlune::testing::TempDir* folder;
  static ChatterboxModels* models;
};

parlune::testing::TempDir* ChatterboxSynthesisTest::folder = nullptr;
ChatterboxModels* ChatterboxSynthesisTest::models = nullptr;

// The generated models choose their tokens from the text ids, so the expected speech is computed
// from the same framed ids the synthesizer builds.
TEST_F(ChatterboxSynthesisTest, TheAudioCarriesTheTokensTheLoopProduced) {
  const auto result = run("hello world", "EN");
  const auto ids = textIds("hello world");
  ASSERT_EQ(ids, (std::vector<int64_t>{255, 204, 63, 2, 32, 24, 27, 21, 13, 40, 0}));
  const auto expected = sonalith::testing::expectedTokens(ids);
  EXPECT_EQ(std::vector<int>(result.speechTokens.begin(), result.speechTokens.end()), expected);
  EXPECT_EQ(result.speechTokenCount, static_cast<int>(expected.size()));
  // 6563 first (fed back, not spoken), then the speech, then the stop.
  EXPECT_EQ(result.generatedTokenCount, result.speechTokenCount + 2);
  // Each speech token becomes 960 output samples, so the length follows from the token count
  // alone.
  ASSERT_EQ(result.samples.size(), static_cast<size_t>(960 * result.speechTokenCount));
  // echoedTokens reads the tokens back out of the audio, showing that every token reached the
  // vocoder in order.
  EXPECT_EQ(sonalith::testing::echoedTokens(result.samples), expected);
  // The first 480 samples are zeroed, and a fade then rises from 0, so sample 600 stays below
  // sample 900.
  EXPECT_TRUE(std::all_of(result.samples.begin(), result.samples.begin() + 480, [](float v) { return v == 0.0f; }));
  EXPECT_EQ(result.samples[480], 0.0f);  // the fade starts at 0
  EXPECT_LT(result.samples[600], result.samples[900]);
  EXPECT_GE(result.prefillSeconds, 0.0);
  EXPECT_GT(result.decodeSeconds, 0.0);
}

// The same seed gives identical audio. Another seed keeps the tokens but changes the samples, so
// here the seed moves only the audio noise, not the token choice.
TEST_F(ChatterboxSynthesisTest, GuidanceDecidesAndTheSeedRepeats) {
  const auto guided = run("hi", "en", 11);
  const auto again = run("hi", "en", 11);
  EXPECT_EQ(guided.samples, again.samples);
  const auto other = run("hi", "en", 12);
  EXPECT_EQ(other.speechTokens, guided.speechTokens);
  EXPECT_NE(other.samples, guided.samples);  // the noise differs
  // Without guidance the conditional row alone speaks: its second peak, one above.
  const auto plain = run("hi", "en", 11, 0.0f);
  EXPECT_EQ(std::vector<int>(plain.speechTokens.begin(), plain.speechTokens.end()),
            sonalith::testing::expectedTokens(textIds("hi"), 1));
}

// Language codes are lowercased before the check: "EN" speaks in an earlier test, while "en-US" is
// refused with "en-us" as the detail, so a region tag is not dropped.
TEST_F(ChatterboxSynthesisTest, LanguagesAndLimits) {
  EXPECT_EQ(failure("hi", "zh").kind(), Kind::unsupportedLanguage);
  EXPECT_EQ(failure("hi", "zh").detail(), "zh");
  EXPECT_EQ(failure("hi", "en-US").detail(), "en-us");
  // "~" makes the models stop first.
  const auto silent = failure("~");
  EXPECT_EQ(silent.kind(), Kind::processingFailed);
  EXPECT_STREQ(silent.what(), "Chatterbox synthesis failed: no speech tokens generated");
  // 220 ids: N = 222, L = 258.
  const auto tooLong = failure("#" + std::string(217, 'x'));
  EXPECT_EQ(tooLong.kind(), Kind::textTooLong);
  EXPECT_EQ(tooLong.tokens(), 222);
  EXPECT_EQ(tooLong.max(), 220);
  // 218 ids fit exactly (L = 256); "#" makes the models repeat a token until the watch stops them.
  ASSERT_EQ(textIds("#" + std::string(215, 'x')).size(), 220u);
  // Two speech tokens plus the start token and the stop make the four generated tokens.
  const auto fits = run("#" + std::string(215, 'x'));
  EXPECT_EQ(fits.speechTokens, (std::vector<int32_t>{100, 100}));
  EXPECT_EQ(fits.generatedTokenCount, 4);
}

TEST_F(ChatterboxSynthesisTest, SpeechBeyondTheFlowBucketFails) {
  // 176 text ids speak 351 tokens beside the voice's 150 prompt tokens; longer texts would speak
  // more, but generation stops at the first token past the usable 350.
  for (const size_t length : {172u, 190u, 214u}) {
    // All three lengths fail with the same figures, because counting stops at the first token over
    // the limit however long the text is.
    SCOPED_TRACE(length);
    const std::string text(length, 'x');
    // The encoding of length x's holds length + 2 ids, and the framing adds 255 and 0.
    ASSERT_EQ(textIds(text).size(), length + 4);
    const auto e = failure(text);
    EXPECT_EQ(e.kind(), Kind::generationTooLong);
    EXPECT_EQ(e.tokens(), 351);
    EXPECT_EQ(e.max(), 350);
    // This engine has no larger output capacity to load.
    EXPECT_EQ(std::string(e.what()).find("Nano"), std::string::npos) << e.what();
  }
}

// Settings no sampler can work with are refused before any model runs.
TEST_F(ChatterboxSynthesisTest, SamplingSettingsThatCannotWorkAreRefused) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    const char* what;
    float cfgWeight, temperature, repetitionPenalty, minP, topP;
  } cases[] = {
      {"NaN temperature", 0.5f, nan, 2.0f, 0.05f, 1.0f},
      {"infinite temperature", 0.5f, inf, 2.0f, 0.05f, 1.0f},
      {"negative temperature", 0.5f, -0.5f, 2.0f, 0.05f, 1.0f},
      {"NaN CFG weight", nan, 0.8f, 2.0f, 0.05f, 1.0f},
      {"infinite CFG weight", inf, 0.8f, 2.0f, 0.05f, 1.0f},
      {"negative CFG weight", -1.0f, 0.8f, 2.0f, 0.05f, 1.0f},
      {"NaN repetition penalty", 0.5f, 0.8f, nan, 0.05f, 1.0f},
      {"zero repetition penalty", 0.5f, 0.8f, 0.0f, 0.05f, 1.0f},
      {"negative repetition penalty", 0.5f, 0.8f, -2.0f, 0.05f, 1.0f},
      {"infinite repetition penalty", 0.5f, 0.8f, inf, 0.05f, 1.0f},
      {"NaN min-p", 0.5f, 0.8f, 2.0f, nan, 1.0f},
      {"negative min-p", 0.5f, 0.8f, 2.0f, -0.1f, 1.0f},
      {"min-p above 1", 0.5f, 0.8f, 2.0f, 1.5f, 1.0f},
      {"NaN top-p", 0.5f, 0.8f, 2.0f, 0.05f, nan},
      {"negative top-p", 0.5f, 0.8f, 2.0f, 0.05f, -0.5f},
      {"top-p above 1", 0.5f, 0.8f, 2.0f, 0.05f, 1.5f},
  };
  // One synthesizer serves all cases, and the final call reuses it after all sixteen refusals.
  const ChatterboxSynthesizer synthesizer{*models};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The language is wrong too: the settings are checked first, before anything else.
    EXPECT_THROW(synthesizer.synthesize("hi", "zh", c.cfgWeight, c.temperature, c.repetitionPenalty, c.minP, c.topP, 1),
                 std::invalid_argument);
  }
  // The edges themselves are usable.
  EXPECT_NO_THROW(synthesizer.synthesize("hi", "en", 0.0f, 0.0f, 1.0f, 0.0f, 1.0f, 1));
}

// Nothing to speak is refused before anything else (the tokenizer would put a stock sentence of its
// own in its place); text with something in it is spoken.
TEST_F(ChatterboxSynthesisTest, EmptyOrWhiteSpaceTextIsRefused) {
  // The last string holds a no-break space, an ideographic space and a line separator, so Unicode
  // white space also counts as empty.
  for (const std::string text : {"", " ", " \t\r\n", "\u00A0\u3000\u2028"}) {
    SCOPED_TRACE(text);
    const auto error = failure(text, "zh");  // an unsupported language too: the text comes first
    EXPECT_EQ(error.kind(), Kind::emptyText);
    EXPECT_STREQ(error.what(), "Chatterbox received empty text");
  }
  // White space around real text does not make the text empty.
  EXPECT_FALSE(run(" hi ").samples.empty());
}

TEST_F(ChatterboxSynthesisTest, AShortOutputFailsNamingIt) {
  // A scripted flow that answers a mel of 1 x 80 x 10, that is 800 values, whatever its inputs.
  platform::ScriptedModelRegistry::add("chatterbox-short-flow", [](const platform::ScriptedCall&) {
    return std::map<std::string, platform::MultiArray>{
        {"mel", platform::MultiArray({1, 80, 10}, platform::MultiArrayDataType::Float16)}};
  });
  const auto bundle = folder->path() / "ShortFlow.mlmodelc";
  // A bundle descriptor that routes the model to the scripted backend and declares the flow's
  // inputs and a mel output of 1 to 1000 frames.
  parlune::testing::writeFile(bundle / "coremldata.bin",
                              "sonalith-model-bundle 1\nbackend scripted chatterbox-short-flow\nfunction main -\n"
                              "input tokens int32 1x500\ninput token_len int32 1\ninput prompt_len int32 1\n"
                              "input prompt_feat float32 1x1000x80\ninput embedding float32 1x192\n"
                              "input z float32 1x80x1000\noutput mel float16 1x80x1..1000\n");
  // A copy of the shared set with only the flow replaced, so the suite's models keep their real
  // flow for later tests.
  auto broken = *models;
  broken.flow = platform::Model::load(bundle);
  try {
    ChatterboxSynthesizer{broken}.synthesize("hi", "en", 0.5f, 0.8f, 2.0f, 0.05f, 1.0f, 1);
    FAIL();
  } catch (const ChatterboxError& e) {
    // The 80000 required equals 80 x 1000, the size of the flow's declared z input.
    EXPECT_STREQ(e.what(), "Chatterbox synthesis failed: output \"mel\" holds 800 values, fewer than 80000");
  }
}

// ---- manager ----

TEST_F(ChatterboxHubTest, TheManagerLoadsOnFirstUseAndLogsEachSynthesis) {
  // Placing the set at the manager's default root under XDG_CACHE_HOME lets it load without any
  // hub request.
  sonalith::testing::copyChatterbox(temp / "cache" / "sonalith" / "Models");
  ChatterboxManager manager;
  LogCapture log("ChatterboxManager");
  // The first synthesize call loads the models itself, and "EN" is accepted just as by the
  // synthesizer.
  const auto audio = manager.synthesize("hi", "EN");
  EXPECT_EQ(audio.sampleRate, 24000);
  EXPECT_FALSE(audio.samples.empty());
  EXPECT_TRUE(hub.requests().empty());
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "Chatterbox Multilingual models ready");
  EXPECT_TRUE(std::regex_match(lines[1].message,
                               std::regex(R"(Synthesized \d+\.\d\ds \(11 tokens\): prefill \d+ms, decode \d+\.\dms/token, )"
                                          R"(flow \d+ms, vocoder \d+ms)")))
      << lines[1].message;
  // initialize on a loaded manager returns without loading again: no progress report and no new
  // log line.
  int reports = 0;
  manager.initialize([&](const DownloadProgress&) { ++reports; });
  EXPECT_EQ(reports, 0);
  EXPECT_EQ(log.lines().size(), 2u);
}

// The text check runs before any load, so the manager stays unloaded and the hub sees no request.
TEST_F(ChatterboxHubTest, TheManagerRefusesEmptyTextWithoutLoading) {
  ChatterboxManager manager;
  try {
    manager.synthesize(" \n ");
    ADD_FAILURE() << "spoke white space";
  } catch (const ChatterboxError& e) {
    EXPECT_EQ(e.kind(), Kind::emptyText);
  }
  EXPECT_FALSE(manager.isLoaded());
  EXPECT_TRUE(hub.requests().empty());
}

// Offline with nothing in the cache, initialize must throw. The manager stays unloaded, so once
// back online a second call loads normally and logs the ready line once.
TEST_F(ChatterboxHubTest, AFailedLoadLeavesTheManagerUnloaded) {
  HFClient::setOfflineMode(true);
  ChatterboxManager manager;
  EXPECT_ANY_THROW(manager.initialize());
  EXPECT_FALSE(manager.isLoaded());
  HFClient::setOfflineMode(false);
  LogCapture log("ChatterboxManager");
  manager.initialize();
  EXPECT_TRUE(manager.isLoaded());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].message, "Chatterbox Multilingual models ready");
}

// The arguments are samples and speech tokens, then seconds for prefill and decode, the decode
// step count, then seconds for flow and vocoder. 48000 samples give 2.00s, and 1.0 s over 52 steps
// gives 19.2 ms per token. 0.0129, 0.2509 and 0.0999 s print as 12, 250 and 99 ms, so whole
// milliseconds are cut, not rounded.
TEST(ChatterboxManagerLine, TimingFigures) {
  EXPECT_EQ(ChatterboxManager::timingLine(48000, 50, 0.0129, 1.0, 52, 0.2509, 0.0999),
            "Synthesized 2.00s (50 tokens): prefill 12ms, decode 19.2ms/token, flow 250ms, vocoder 99ms");
  // With zero steps the decode time is shown as if divided by one, so 0.001 s prints as 1.0 ms per
  // token instead of dividing by zero.
  EXPECT_EQ(ChatterboxManager::timingLine(0, 0, 0, 0.001, 0, 0, 0),
            "Synthesized 0.00s (0 tokens): prefill 0ms, decode 1.0ms/token, flow 0ms, vocoder 0ms");
}

}  // namespace
