// The Nano model set, synthesis road, stages and manager over the generated repository
// (tools/make_chatterbox_nano_models.py), through the loopback hub and ONNX Runtime.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <regex>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Platform/NeuralRuntime/MultiArray.hpp"
#include "Platform/NeuralRuntime/ScriptedBackend.hpp"
#include "Sonalith/Catalog/ModelRegistry.hpp"
#include "Sonalith/Download/AssetDownloader.hpp"
#include "Sonalith/Download/HFClient.hpp"
#include "Sonalith/Download/RetryPolicy.hpp"
#include "Base/Environment.hpp"
#include "Sonalith/TTS/Chatterbox/ChatterboxError.hpp"
#include "Sonalith/TTS/Chatterbox/Nano/ChatterboxNanoManager.hpp"
#include "Sonalith/TTS/Chatterbox/Nano/ChatterboxNanoSynthesizer.hpp"
#include "Sonalith/TTS/Chatterbox/Nano/ChatterboxNanoTokenizer.hpp"
#include "Sonalith/TTS/Chatterbox/Pipeline/ChatterboxSampling.hpp"
#include "tests/Sonalith/TTS/Chatterbox/ChatterboxTestSupport.hpp"
#include "tests/Sonalith/TTS/G2P/G2PTestSupport.hpp"

namespace {

namespace fs = std::filesystem;
using namespace sonalith;
using sonalith::testing::LogCapture;
using Fault = parlune::testing::TestHubServer::Fault;
using Kind = ChatterboxError::Kind;
using Cap = ChatterboxNanoOutputCapacity;

// The repository name the loopback hub serves the Nano files under; the loads in these tests fetch
// from it.
constexpr const char* kRepo = "Corvanti/chatterbox-nano-coreml";
// Five plain files beside the bundles, shared by both capacities. Tests address them by index: 0
// is the tables, 1 the voice, and 2 to 4 the tokenizer's vocabulary, merges and added tokens.
const std::vector<std::string> auxFiles{"tables/tables.safetensors", "tables/voice-default.safetensors",
                                        "tokenizer/vocab.json", "tokenizer/merges.txt",
                                        "tokenizer/added_tokens.json"};

// The generated repository, laid out as the hub serves it.
fs::path nanoHub() { return parlune::testing::testDataDir() / "chatterbox-nano" / "hub"; }

// Copies the generated repository without the other capacity's bundles: extended skips names
// containing N500 or T1000, standard skips N1000 or T2000. The plain files always come along, and
// regex_search matches anywhere in the file name.
fs::path copyNano(const fs::path& root, Cap capacity) {
  const auto target = root / "chatterbox-nano";
  fs::create_directories(target);
  const std::string skip = capacity == Cap::extended ? "N500|T1000" : "N1000|T2000";
  for (const auto& entry : fs::directory_iterator(nanoHub())) {
    if (std::regex_search(entry.path().filename().string(), std::regex(skip))) continue;
    fs::copy(entry.path(), target / entry.path().filename(), fs::copy_options::recursive);
  }
  return target;
}

// What the generated models speak for a text of ids: s = 0 and 2 … 2N − 1, then the silence.
std::vector<int32_t> expectedSpeech(const std::vector<int64_t>& ids) {
  // For n ids this gives 2n + 2 tokens: one for the first id, two for each of the others, then
  // three 4299s. For ids {a, b} that is 7a, 7b + 2 and 7b + 3, each taken mod 6561, followed by
  // 4299 three times.
  const int n = static_cast<int>(ids.size());
  std::vector<int32_t> out{static_cast<int32_t>(7 * ids[0] % 6561)};
  for (int s = 2; s < 2 * n; ++s) {
    out.push_back(static_cast<int32_t>((7 * ids[static_cast<size_t>(std::min(s / 2, n - 1))] + s) % 6561));
  }
  out.insert(out.end(), 3, 4299);
  return out;
}

// The same isolation as the other hub suite, but the hub is filled by walking the generated folder
// and publishing each regular file under kRepo at its relative path with forward slashes.
class NanoHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ModelRegistry::resetForTesting();
    ModelRegistry::setBaseURL(hub.baseURL());
    HFClient::setOfflineMode(false);
    RetryPolicy::setSleeperForTesting([](double, std::stop_token) {});
    for (const auto& entry : fs::recursive_directory_iterator(nanoHub())) {
      if (!entry.is_regular_file()) continue;
      hub.setFile(kRepo, fs::relative(entry.path(), nanoHub()).generic_string(),
                  parlune::testing::readFile(entry.path()));
    }
  }
  void TearDown() override {
    HFClient::setOfflineMode(false);
    RetryPolicy::setSleeperForTesting(nullptr);
    ModelRegistry::resetForTesting();
  }
  fs::path root() const { return temp / "Models"; }
  fs::path repoDir() const { return root() / "chatterbox-nano"; }
  size_t fetchesOf(const std::string& path) const { return hub.requestsFor("/" + path).size(); }

  parlune::testing::TempDir temp{"nano-hub"};
  Environment::ScopedOverride environment{{{"XDG_CACHE_HOME", (temp / "cache").string()}}};
  parlune::testing::TestHubServer hub;
};

// The standard set is loaded first into an empty folder and must download. The extended set then
// loads into the same folder and adds its larger bundles without deleting anything or downloading
// the shared files again.
TEST_F(NanoHubTest, BothCapacitiesShareTheFolderAndSpeakTheLoopsTokens) {
  int reports = 0;
  auto standard = ChatterboxNanoModels::load(root(), Cap::standard, [&](const DownloadProgress&) { ++reports; });
  EXPECT_GT(reports, 0);
  EXPECT_EQ(standard.capacity, Cap::standard);
  EXPECT_EQ(standard.vocoder->configuration().computeUnits, platform::ComputeUnits::cpuAndGPU);
  // Only the requested capacity's bundles are downloaded.
  EXPECT_FALSE(fs::exists(repoDir() / "FlowMean-N1000-fp16.mlmodelc"));
  for (const auto& f : auxFiles) EXPECT_EQ(fetchesOf("resolve/main/" + f), 1u) << f;

  // The extended set downloads its own bundles beside the standard ones, deleting none.
  hub.clearLog();
  LogCapture log("ChatterboxNanoModels");
  auto extended = ChatterboxNanoModels::load(root(), Cap::extended);
  // The extended load still logs a download because its own bundles are missing, yet the
  // vocabulary is not fetched again.
  EXPECT_EQ(log.lines().at(0).message, "Downloading Chatterbox Nano CoreML assets from HuggingFace\u2026");
  EXPECT_TRUE(fs::exists(repoDir() / "HiFT-T2000-fp16.mlmodelc"));
  EXPECT_TRUE(fs::exists(repoDir() / "HiFT-T1000-fp16.mlmodelc"));
  EXPECT_EQ(fetchesOf("resolve/main/tokenizer/vocab.json"), 0u);

  // Both capacities share one tokenizer file, so ids from the standard set also predict the
  // extended set's speech.
  const std::vector<int64_t> ids = standard.tokenizer->encode(ChatterboxNanoTokenizer::puncNorm("hello world"));
  ASSERT_GE(ids.size(), 2u);
  for (const auto* models : {&standard, &extended}) {
    const auto result = ChatterboxNanoSynthesizer{*models}.synthesize("hello world", 0.8f, 1000, 0.95f, 1.2f, 5);
    const auto expected = expectedSpeech(ids);
    EXPECT_EQ(result.speechTokens, expected);
    EXPECT_EQ(result.speechTokenCount, static_cast<int>(expected.size()));
    // The start token at step 1 is fed but not spoken; the stop ends the loop.
    EXPECT_EQ(result.decodeSteps, static_cast<int>(expected.size()) - 3 + 2);
    // One step fewer goes through the decode model: 4 calls for those 5 steps.
    EXPECT_EQ(result.decodeCalls, result.decodeSteps - 1);
    // 960 samples per speech token, the silence tokens included.
    ASSERT_EQ(result.samples.size(), 960 * expected.size());
    EXPECT_EQ(sonalith::testing::echoedTokens(result.samples), std::vector<int>(expected.begin(), expected.end()));
  }

  // A third load of the standard set hits the cache: no request is sent, and the first log line
  // names the folder.
  hub.clearLog();
  LogCapture again("ChatterboxNanoModels");
  ChatterboxNanoModels::load(root(), Cap::standard);
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_EQ(again.lines().at(0).message, "Chatterbox Nano assets found in cache at " + repoDir().string());
}

// Each case starts from a fresh standard copy and damages one plain file in a way that still reads
// as a file. Only that file may be downloaded again, and the bundles must stay untouched.
TEST_F(NanoHubTest, BrokenPlainFilesAreFetchedAgain) {
  struct Case {
    const char* name;
    std::string file;
    std::string content;
    std::string warning;
  };
  // A well-formed safetensors file with 50275 text rows, one fewer than the 50276 the loaded set
  // must have. It holds 8 bytes of little-endian header length, then the JSON header, then zeroed
  // data of exactly the declared size.
  const std::string shortTables = [] {
    // A valid tables file one text row short.
    const std::string header = R"({"text_emb":{"dtype":"F16","shape":[50275,768],"data_offsets":[0,77222400]},)"
                               R"("speech_emb":{"dtype":"F16","shape":[6563,768],"data_offsets":[77222400,87303168]}})";
    std::string out(8, '\0');
    // Byte i holds bits 8i to 8i + 7 of the header length, lowest byte first.
    for (int i = 0; i < 8; ++i) out[static_cast<size_t>(i)] = static_cast<char>((header.size() >> (8 * i)) & 0xff);
    return out + header + std::string(87303168, '\0');
  }();
  const Case cases[] = {
      {"merges", auxFiles[3], "a b\n\xff\xfe\n", "Chatterbox asset is malformed: merges.txt: not UTF-8"},
      {"rows", auxFiles[0], shortTables, "Chatterbox asset is malformed: tables dimensions mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Wiping the root keeps one case's repaired file from carrying over into the next.
    fs::remove_all(root());
    copyNano(root(), Cap::standard);
    parlune::testing::writeFile(repoDir() / c.file, c.content);
    const auto bundleTime = fs::last_write_time(repoDir() / "HiFT-T1000-fp16.mlmodelc" / "model.onnx");
    hub.clearLog();
    const auto models = ChatterboxNanoModels::load(root(), Cap::standard);
    // Only the file that differs from the hub's listing is fetched again.
    for (const auto& f : auxFiles) EXPECT_EQ(fetchesOf("resolve/main/" + f), f == c.file ? 1u : 0u) << f;
    EXPECT_EQ(fs::last_write_time(repoDir() / "HiFT-T1000-fp16.mlmodelc" / "model.onnx"), bundleTime);
    // 50276 rows prove that the hub's copy replaced the short file.
    EXPECT_EQ(models.tables->textEmb.rows, 50276);
  }
}

// Here the vocabulary is missing rather than broken, so the 404 surfaces as the downloader's own
// error, carrying the status and a description of the set and the file.
TEST_F(NanoHubTest, AFetchAnswered404NamesTheFile) {
  copyNano(root(), Cap::standard);
  fs::remove(repoDir() / auxFiles[2]);
  hub.addFaults("resolve/main/" + auxFiles[2], {Fault::httpStatus(404)});
  try {
    ChatterboxNanoModels::load(root(), Cap::standard);
    FAIL();
  } catch (const AssetDownloader::Error& e) {
    EXPECT_EQ(e.statusCode(), 404);
    EXPECT_EQ(e.description(), "chatterbox-nano tokenizer/vocab.json");
  }
}

// Loads the standard set once for the suite from a local copy. run can take another set, so a test
// can swap one model in a copy without touching the shared set.
class NanoSynthesisTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder = new parlune::testing::TempDir("nano-synthesis");
    copyNano(folder->path(), Cap::standard);
    models = new ChatterboxNanoModels(ChatterboxNanoModels::load(folder->path(), Cap::standard));
  }
  static void TearDownTestSuite() {
    delete models;
    delete folder;
  }
  // Fixed sampling: temperature 0.8, top-k 1000, top-p 0.95 and repetition penalty 1.2, in the
  // order of the settings test's struct. The seed is 1 unless given.
  static ChatterboxNanoSynthesizer::Result run(const std::string& text, uint64_t seed = 1,
                                               const ChatterboxNanoModels* set = nullptr) {
    return ChatterboxNanoSynthesizer{set ? *set : *models}.synthesize(text, 0.8f, 1000, 0.95f, 1.2f, seed);
  }
  // As in the other synthesis suite, this returns the thrown error, or records a failure and
  // returns a placeholder.
  static ChatterboxError failure(const std::string& text) {
    try {
      run(text);
    } catch (const ChatterboxError& e) {
      return e;
    }
    ADD_FAILURE() << "no error for " << text;
    return ChatterboxError::processingFailed("none");
  }
  static parlune::testing::TempDir* folder;
  static ChatterboxNanoModels* models;
};

parlune::testing::TempDir* NanoSynthesisTest::folder = nullptr;
ChatterboxNanoModels* NanoSynthesisTest::models = nullptr;

// Settings no sampler can work with are refused before any model runs.
TEST_F(NanoSynthesisTest, SamplingSettingsThatCannotWorkAreRefused) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    const char* what;
    float temperature;
    int topK;
    float topP, repetitionPenalty;
  } cases[] = {
      {"NaN temperature", nan, 1000, 0.95f, 1.2f},
      {"infinite temperature", inf, 1000, 0.95f, 1.2f},
      {"negative temperature", -1.0f, 1000, 0.95f, 1.2f},
      {"negative top-k", 0.8f, -1, 0.95f, 1.2f},
      {"NaN top-p", 0.8f, 1000, nan, 1.2f},
      {"top-p above 1", 0.8f, 1000, 1.01f, 1.2f},
      {"negative top-p", 0.8f, 1000, -0.1f, 1.2f},
      {"NaN repetition penalty", 0.8f, 1000, 0.95f, nan},
      {"zero repetition penalty", 0.8f, 1000, 0.95f, 0.0f},
      {"infinite repetition penalty", 0.8f, 1000, 0.95f, inf},
  };
  const ChatterboxNanoSynthesizer synthesizer{*models};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(synthesizer.synthesize("hello", c.temperature, c.topK, c.topP, c.repetitionPenalty, 1),
                 std::invalid_argument);
  }
  // Top-k 0 turns top-k off.
  EXPECT_NO_THROW(synthesizer.synthesize("hello", 0.8f, 0, 1.0f, 1.0f, 1));
}

// Nothing to speak is refused before anything else (the tokenizer would put a stock sentence of its
// own in its place); text with something in it is spoken.
TEST_F(NanoSynthesisTest, EmptyOrWhiteSpaceTextIsRefused) {
  // The same empty inputs as for the full model, with a message specific to Nano.
  for (const std::string text : {"", " ", " \t\r\n", "\u00A0\u3000\u2028"}) {
    SCOPED_TRACE(text);
    const auto error = failure(text);
    EXPECT_EQ(error.kind(), ChatterboxError::Kind::emptyText);
    EXPECT_STREQ(error.what(), "Chatterbox Nano received empty text");
  }
  EXPECT_FALSE(run(" hello ").samples.empty());
}

TEST_F(NanoSynthesisTest, LimitsOfThePrefillAndTheBudget) {
  // Digits are one id each, the final "." one more; 34 conditioning rows.
  const auto ones = [](int n) { return std::string(static_cast<size_t>(n), '1'); };
  // 477 ids is the largest text the prefill accepts, so 477 ones, which make 478 ids, are refused
  // with those two figures.
  ASSERT_EQ(models->tokenizer->encode(ChatterboxNanoTokenizer::puncNorm(ones(476))).size(), 477u);
  const auto tooLong = failure(ones(477));
  EXPECT_EQ(tooLong.kind(), Kind::textTooLong);
  EXPECT_EQ(tooLong.tokens(), 478);
  EXPECT_EQ(tooLong.max(), 477);
  // 512 positions exactly are accepted; that text then speaks past the budget.
  EXPECT_EQ(failure(ones(476)).kind(), Kind::generationTooLong);
  // 174 ids speak 347 tokens, the budget beside 150 prompt tokens; 175 fail at the 348th.
  EXPECT_EQ(run(ones(173)).speechTokenCount, 350);
  // ones(173) has 174 ids and speaks 2 × 174 − 1 = 347 tokens plus three silence tokens, hence the
  // 350 counted. ones(174) has 175 ids and would speak 349, but counting stops at 348, one past
  // the 347 allowed.
  const auto over = failure(ones(174));
  EXPECT_EQ(over.kind(), Kind::generationTooLong);
  EXPECT_EQ(over.tokens(), 348);
  EXPECT_EQ(over.max(), 347);
  // "~" makes the prefill choose the stop.
  const auto silent = failure("~");
  EXPECT_EQ(silent.kind(), Kind::processingFailed);
  EXPECT_STREQ(silent.what(), "Chatterbox synthesis failed: no speech tokens generated");
}

TEST_F(NanoSynthesisTest, TheSmallestOutputAndTheSeed) {
  // "." is a single id, so it yields one speech token and three silence tokens: 4 × 960 = 3840
  // samples.
  const auto one = run(".", 9);
  ASSERT_EQ(one.speechTokenCount, 4);
  ASSERT_EQ(one.samples.size(), 3840u);
  // As in the full model, 480 samples are zeroed, then a fade rises from 0 and is still rising at
  // sample 958.
  EXPECT_TRUE(std::all_of(one.samples.begin(), one.samples.begin() + 480, [](float v) { return v == 0.0f; }));
  EXPECT_EQ(one.samples[480], 0.0f);
  EXPECT_LT(one.samples[600], one.samples[958]);
  // 2880 samples as the vocoder gave them: the three silence tokens.
  EXPECT_NEAR(one.samples[959], one.speechTokens[0] / 8192.0f, 1e-4f);
  for (size_t i : {960u, 1919u, 3839u}) EXPECT_NEAR(one.samples[i], 4299 / 8192.0f, 1e-4f) << i;
  // A repeated seed reproduces the audio exactly.
  EXPECT_EQ(run(".", 9).samples, one.samples);
  const auto other = run(".", 10);
  EXPECT_EQ(other.speechTokens, one.speechTokens);
  EXPECT_NE(other.samples, one.samples);  // the noise differs
}

// A voice stripped of its prompt tokens and prompt features is installed in a copy of the set. The
// audio must echo exactly the generated tokens, with nothing from a prompt ahead of them.
TEST_F(NanoSynthesisTest, AVoiceWithoutPromptStartsAtColumnZero) {
  auto bare = *models;
  auto voice = *models->voice;
  voice.promptTokens.clear();
  voice.promptFeat.rows = 0;
  voice.promptFeat.values.clear();
  // The voice is held through a pointer to const, so it is edited as a copy and a new pointer is
  // installed.
  bare.voice = std::make_shared<const ChatterboxTables::Voice>(voice);
  const auto result = run("hello world", 3, &bare);
  EXPECT_EQ(sonalith::testing::echoedTokens(result.samples),
            std::vector<int>(result.speechTokens.begin(), result.speechTokens.end()));
}

// A scripted vocoder returns 500 samples of 1.0, fewer than the 960 one token needs. The result
// keeps all 500, zeroes the first 480 and fades in from 0 only over the samples that exist, so
// sample 499 is just above 0 and below 0.01.
TEST_F(NanoSynthesisTest, AShortVocoderOutputIsShapedWhereItExists) {
  platform::ScriptedModelRegistry::add("nano-short-vocoder", [](const platform::ScriptedCall&) {
    platform::MultiArray audio({1, 500}, platform::MultiArrayDataType::Float32);
    std::fill(audio.data<float>(), audio.data<float>() + 500, 1.0f);
    return std::map<std::string, platform::MultiArray>{{"audio", audio}};
  });
  const auto bundle = folder->path() / "ShortVocoder.mlmodelc";
  // A descriptor that routes the vocoder to the scripted backend with an audio output of 1 to
  // 480000 samples.
  parlune::testing::writeFile(bundle / "coremldata.bin",
                              "sonalith-model-bundle 1\nbackend scripted nano-short-vocoder\nfunction main -\n"
                              "input mel float32 1x80x1000\ninput phase_vec float32 1x9x1\n"
                              "input noise float32 1x9x480000\noutput audio float32 1x1..480000\n");
  auto broken = *models;
  broken.vocoder = platform::Model::load(bundle);
  const auto result = run("hello", 1, &broken);
  ASSERT_EQ(result.samples.size(), 500u);
  EXPECT_TRUE(std::all_of(result.samples.begin(), result.samples.begin() + 480, [](float v) { return v == 0.0f; }));
  EXPECT_EQ(result.samples[480], 0.0f);
  EXPECT_GT(result.samples[499], 0.0f);
  EXPECT_LT(result.samples[499], 0.01f);
}

// As for the full model, the text check comes before any load: no request is sent and the manager
// stays unloaded.
TEST_F(NanoHubTest, TheManagerRefusesEmptyTextWithoutLoading) {
  ChatterboxNanoManager manager;
  try {
    manager.synthesize("\t");
    ADD_FAILURE() << "spoke white space";
  } catch (const ChatterboxError& e) {
    EXPECT_EQ(e.kind(), ChatterboxError::Kind::emptyText);
  }
  EXPECT_FALSE(manager.isLoaded());
  EXPECT_TRUE(hub.requests().empty());
}

// For each capacity the cache is wiped and refilled with only that capacity's files. The manager
// built for it must find its own bundles there without a hub request, and its ready line names the
// capacity.
TEST_F(NanoHubTest, TheManagerLoadsOnFirstUseForEitherCapacity) {
  for (auto capacity : allChatterboxNanoOutputCapacities) {
    SCOPED_TRACE(std::string(rawValue(capacity)));
    fs::remove_all(temp / "cache");
    copyNano(temp / "cache" / "sonalith" / "Models", capacity);
    ChatterboxNanoManager manager(capacity);
    LogCapture log("ChatterboxNanoManager");
    const auto audio = manager.synthesize("hello");
    EXPECT_EQ(audio.sampleRate, 24000);
    EXPECT_FALSE(audio.samples.empty());
    EXPECT_TRUE(hub.requests().empty());
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].message, "Chatterbox Nano models ready (" + std::string(rawValue(capacity)) + " capacity)");
    EXPECT_TRUE(std::regex_match(lines[1].message,
                                 std::regex(R"(Synthesized \d+\.\d\ds \(\d+ tokens\): prefill \d+ms, )"
                                            R"(decode \d+\.\dms/token, flow \d+ms, vocoder \d+ms)")))
        << lines[1].message;
    // A second initialize on the loaded manager neither reports progress nor logs anything.
    int reports = 0;
    manager.initialize([&](const DownloadProgress&) { ++reports; });
    EXPECT_EQ(reports, 0);
    EXPECT_EQ(log.lines().size(), 2u);
  }
}

}  // namespace
