// The resource downloader, the model store and the manager against the loopback hub serving the
// generated repository, through ONNX Runtime.
#include <gtest/gtest.h>

#include <atomic>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Sonalith/Catalog/ModelRegistry.hpp"
#include "Sonalith/Download/HFClient.hpp"
#include "Sonalith/Download/RetryPolicy.hpp"
#include "Base/Environment.hpp"
#include "Sonalith/TTS/LuxTts/G2p/LuxTtsG2p.hpp"
#include "Sonalith/TTS/LuxTts/LuxTtsError.hpp"
#include "Sonalith/TTS/LuxTts/LuxTtsManager.hpp"
#include "Sonalith/TTS/LuxTts/LuxTtsModelStore.hpp"
#include "Sonalith/TTS/LuxTts/LuxTtsResourceDownloader.hpp"
#include "Sonalith/TTS/LuxTts/LuxTtsSolver.hpp"
#include "Sonalith/TTS/LuxTts/LuxTtsTokenizer.hpp"
#include "tests/Sonalith/TTS/G2P/G2PTestSupport.hpp"
#include "tests/Sonalith/TTS/LuxTts/LuxTtsTestSupport.hpp"

namespace {

namespace fs = std::filesystem;
using namespace sonalith;
using platform::ComputeUnits;
using sonalith::testing::LogCapture;
using sonalith::testing::LuxFrame;
using Kind = LuxTtsError::Kind;

// Runs f and returns what() of any std::exception it throws, or an empty string when it returns
// normally; exceptions not derived from std::exception pass through.
std::string failureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Each test starts with a fresh registry pointed at its own loopback hub, online mode, and a retry
// sleeper that returns at once so retries do not wait.
class LuxTtsHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ModelRegistry::resetForTesting();
    ModelRegistry::setBaseURL(hub.baseURL());
    HFClient::setOfflineMode(false);
    RetryPolicy::setSleeperForTesting([](double, std::stop_token) {});
  }
  void TearDown() override {
    // Restoring the sleeper and the registry keeps this fixture's settings from reaching the next
    // test.
    RetryPolicy::setSleeperForTesting(nullptr);
    ModelRegistry::resetForTesting();
  }
  fs::path root() const { return temp / "Models"; }
  fs::path repo() const { return root() / "luxtts"; }
  // Substring match against every captured line's message.
  static bool contains(const LogCapture& log, const std::string& text) {
    for (const auto& l : log.lines()) {
      if (l.message.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Members are built in declaration order, so temp exists before environment points the cache and
  // the resources directory at it, and before the hub starts.
  parlune::testing::TempDir temp{"luxtts-hub"};
  Environment::ScopedOverride environment{{{"XDG_CACHE_HOME", (temp / "cache").string()},
                                           {"SONALITH_RESOURCES_DIR",
                                            (sonalith::testing::luxData() / "resources").string()}}};
  parlune::testing::TestHubServer hub;
};

// ---- downloads and store ----

TEST_F(LuxTtsHubTest, ACompleteCacheIsUsedWithoutTheHub) {
  // Pre-copying the whole repository must satisfy ensureModels: it returns the repo folder without
  // any request, any progress callback, or anything but the cache log line.
  sonalith::testing::copyLuxRepository(root());
  LogCapture log("LuxTtsResourceDownloader");
  int progress = 0;
  EXPECT_EQ(LuxTtsResourceDownloader::ensureModels(root(), "gpu", [&](const DownloadProgress&) { ++progress; }),
            repo());
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_EQ(progress, 0);
  EXPECT_TRUE(contains(log, "LuxTTS assets found in cache at " + repo().string()));
}

TEST_F(LuxTtsHubTest, AMissingOrCutFileIsFetchedAgain) {
  sonalith::testing::serveLuxRepository(hub);
  sonalith::testing::copyLuxRepository(root());
  struct Case {
    const char* removed;
  } cases[] = {{"config.json"}, {"gpu/FmDecoder.mlmodelc/coremldata.bin"}};
  for (const auto& c : cases) {
    fs::remove(repo() / c.removed);
    // Clearing the log keeps the previous case's requests out of this case's check.
    hub.clearLog();
    LogCapture log("LuxTtsResourceDownloader");
    std::atomic<int> progress = 0;
    LuxTtsResourceDownloader::ensureModels(root(), "gpu", [&](const DownloadProgress&) { ++progress; });
    EXPECT_TRUE(fs::exists(repo() / c.removed)) << c.removed;
    EXPECT_FALSE(hub.requests().empty()) << c.removed;
    EXPECT_GT(progress.load(), 0) << c.removed;
    EXPECT_TRUE(contains(log, "Downloading LuxTTS CoreML assets (gpu/) from HuggingFace\u2026")) << c.removed;
  }
}

TEST_F(LuxTtsHubTest, TheStoreLoadsFromTheHubIntoTheCallersRoot) {
  sonalith::testing::serveLuxRepository(hub);
  LogCapture log("LuxTtsModelStore");
  LuxTtsModelStore store(root(), "gpu");
  // Any accessor called before loadIfNeeded throws the not-initialized message.
  EXPECT_EQ(failureOf([&] { store.vocoder(282); }), "LuxTTS is not initialized. Call initialize() first.");
  store.loadIfNeeded();
  EXPECT_EQ(store.repoDirectory(), repo());
  EXPECT_TRUE(fs::exists(repo() / "gpu" / "TextEncoder.mlmodelc" / "model.onnx"));
  // Only the requested variant is downloaded; the ane folder never appears.
  EXPECT_FALSE(fs::exists(repo() / "ane"));
  EXPECT_EQ(store.tokenizer()->padId(), 0);
  EXPECT_TRUE(contains(log, "Loaded gpu/FmDecoder.mlmodelc"));
  EXPECT_TRUE(contains(log, "LuxTTS models loaded in "));
  const auto vocoder = store.vocoder(555);
  // Asking again for the same vocoder size returns the same pointer, so vocoders are cached per
  // size.
  EXPECT_EQ(store.vocoder(555), vocoder);
  EXPECT_TRUE(contains(log, "Loaded vocoder/Vocoder555.mlmodelc"));

  // After unload the main models and the tokenizer refuse again, but a vocoder still loads from
  // the files left on disk.
  store.unload();
  for (const auto& f : std::vector<std::function<void()>>{[&] { store.textEncoder(); }, [&] { store.fmDecoder(); },
                                                          [&] { store.tokenizer(); }}) {
    EXPECT_EQ(failureOf(f), "LuxTTS is not initialized. Call initialize() first.");
  }
  // The folder stays: a vocoder loads again from it.
  EXPECT_NE(store.vocoder(282), nullptr);
}

TEST_F(LuxTtsHubTest, ComputeUnitsAndFoldersByVariant) {
  const auto folder = sonalith::testing::copyLuxRepository(root());
  // An uppercase copy of the ane folder lets the "ANE" case load from disk without the hub.
  fs::copy(folder / "ane", folder / "ANE", fs::copy_options::recursive);
  struct Case {
    const char* variant;
    std::optional<ComputeUnits> override;
    ComputeUnits models, vocoders;
  } cases[] = {
      {"gpu", std::nullopt, ComputeUnits::cpuAndGPU, ComputeUnits::cpuAndGPU},
      {"ane", std::nullopt, ComputeUnits::cpuAndNeuralEngine, ComputeUnits::cpuAndGPU},
      {"ANE", std::nullopt, ComputeUnits::cpuAndGPU, ComputeUnits::cpuAndGPU},
      {"ane", ComputeUnits::cpuOnly, ComputeUnits::cpuOnly, ComputeUnits::cpuOnly},
  };
  for (const auto& c : cases) {
    LogCapture log("LuxTtsModelStore");
    LuxTtsModelStore store(root(), c.variant, c.override);
    store.loadIfNeeded();
    EXPECT_EQ(store.textEncoder()->configuration().computeUnits, c.models) << c.variant;
    EXPECT_EQ(store.fmDecoder()->configuration().computeUnits, c.models) << c.variant;
    EXPECT_EQ(store.vocoder(282)->configuration().computeUnits, c.vocoders) << c.variant;
    EXPECT_TRUE(contains(log, "Loaded " + std::string(c.variant) + "/TextEncoder.mlmodelc")) << c.variant;
  }
  EXPECT_TRUE(hub.requests().empty());
}

TEST_F(LuxTtsHubTest, LoadFailuresNameTheFile) {
  // Nothing on the hub: the download fails.
  LuxTtsModelStore nothing(root(), "gpu");
  // rfind(prefix, 0) == 0 is a starts-with check; the download error detail after the prefix
  // varies.
  EXPECT_EQ(failureOf([&] { nothing.loadIfNeeded(); }).rfind("LuxTTS model download failed: ", 0), 0u);

  const auto folder = sonalith::testing::copyLuxRepository(root());
  parlune::testing::writeFile(folder / "gpu" / "FmDecoder.mlmodelc" / "model.onnx", "not a network");
  LuxTtsModelStore broken(root(), "gpu");
  const auto message = failureOf([&] { broken.loadIfNeeded(); });
  // A corrupt network yields a message naming the bundle, its full path, and the inner load error.
  EXPECT_EQ(message.rfind("bundle 'FmDecoder.mlmodelc' at " + (folder / "gpu" / "FmDecoder.mlmodelc").string() +
                              " failed to load (LuxTTS model gpu/FmDecoder.mlmodelc failed to load: ",
                          0),
            0u)
      << message;
  // A load failure keeps the models loaded before it, while the failed one and every later
  // accessor refuse.
  EXPECT_NE(broken.textEncoder(), nullptr);  // kept as it loaded
  EXPECT_EQ(failureOf([&] { broken.fmDecoder(); }), "LuxTTS is not initialized. Call initialize() first.");

  fs::remove_all(folder / "vocoder" / "Vocoder282.mlmodelc");
  // The missing-file detail is the path relative to the repo, not the absolute one.
  EXPECT_EQ(failureOf([&] { broken.vocoder(282); }), "LuxTTS model file not found: vocoder/Vocoder282.mlmodelc");
}

TEST_F(LuxTtsHubTest, AnUnsafeVariantIsRefusedBeforeAnyFolderOrRequest) {
  sonalith::testing::serveLuxRepository(hub);
  // A parent reference, an empty name and an absolute path are each refused as a missing
  // TextEncoder under that variant.
  for (const char* variant : {"../gpu", "", "/abs"}) {
    LuxTtsManager manager(root(), variant);
    try {
      manager.initialize();
      ADD_FAILURE() << variant;
    } catch (const LuxTtsError& e) {
      EXPECT_EQ(e.kind(), Kind::modelFileNotFound) << variant;
      EXPECT_EQ(e.detail(), std::string(variant) + "/TextEncoder.mlmodelc");
    }
    EXPECT_FALSE(manager.isAvailable());
  }
  // The refusal comes before the models root is created or the hub is asked for anything.
  EXPECT_FALSE(fs::exists(root()));
  EXPECT_TRUE(hub.requests().empty());
}

// ---- manager ----

TEST_F(LuxTtsHubTest, ManagerLifecycle) {
  sonalith::testing::serveLuxRepository(hub);
  LuxTtsManager manager(root(), "gpu");
  const auto prompt = sonalith::testing::luxPrompt("speech-24k.wav");
  const std::vector<int32_t> some{3, 4};
  // All three synthesis entry points refuse before initialize.
  for (const auto& road : std::vector<std::function<void()>>{
           [&] { manager.synthesize("hello", prompt, "hi"); },
           [&] { manager.synthesizePhonemes("ab", prompt, "ab"); },
           [&] { manager.synthesizeTokenIds(some, prompt, some); },
       }) {
    EXPECT_EQ(failureOf(road), "LuxTTS is not initialized. Call initialize() first.");
  }
  EXPECT_FALSE(manager.isAvailable());

  std::atomic<int> progress = 0;
  LogCapture log("LuxTtsManager");
  manager.initialize([&](const DownloadProgress&) { ++progress; });
  EXPECT_TRUE(manager.isAvailable());
  EXPECT_GT(progress.load(), 0);
  EXPECT_TRUE(contains(log, "LuxTTS ready (variant: gpu)"));

  // Again: nothing is touched.
  hub.clearLog();
  progress = 0;
  LogCapture storeLog("LuxTtsModelStore");
  // A second initialize on a ready manager does nothing: no progress, no store log lines, no
  // requests.
  manager.initialize([&](const DownloadProgress&) { ++progress; });
  EXPECT_EQ(progress.load(), 0);
  EXPECT_TRUE(storeLog.lines().empty());
  EXPECT_TRUE(hub.requests().empty());

  manager.cleanup();
  EXPECT_FALSE(manager.isAvailable());
  EXPECT_EQ(failureOf([&] { manager.synthesizeTokenIds(some, prompt, some); }),
            "LuxTTS is not initialized. Call initialize() first.");
  // After cleanup the files remain, so initialize works again without the hub.
  manager.initialize();  // from the cache
  EXPECT_TRUE(manager.isAvailable());
  EXPECT_TRUE(hub.requests().empty());
}

TEST_F(LuxTtsHubTest, AMissingConverterIsTriedAgainOnTheNextCall) {
  // No hub repository is served here; only the bundled G2P resources matter.
  LuxTtsManager manager(root());
  {
    // The override lasts only until the end of this block, so the next englishG2p call sees the
    // real resources.
    Environment::ScopedOverride empty{{{"SONALITH_RESOURCES_DIR", (temp / "none").string()}}};
    EXPECT_EQ(failureOf([&] { manager.englishG2p(); }), "LuxTTS tokenizer failure: bundled G2P resources missing");
  }
  // The failed first call is not remembered: this call builds the converter, and later calls
  // return the same pointer.
  const auto g2p = manager.englishG2p();
  ASSERT_NE(g2p, nullptr);
  EXPECT_EQ(manager.englishG2p(), g2p);
}

// All three roads through the loopback hub and ONNX Runtime: the frame map, the pad frames and
// the trimming, for prompts at three rates.
TEST_F(LuxTtsHubTest, TheRoadsSpeakTheFrameMap) {
  sonalith::testing::serveLuxRepository(hub);
  auto manager = LuxTtsManager::downloadAndCreate(root(), "gpu");
  ASSERT_TRUE(manager->isAvailable());

  const std::vector<int32_t> promptIds{3, 4, 5, 6, 7, 8, 9}, textIds{20, 21, 22, 23, 24};
  std::vector<float> first;
  for (const char* file : {"speech-24k.wav", "speech-16k.wav", "speech-48k.wav"}) {
    const auto r = manager->synthesizeTokenIds(textIds, sonalith::testing::luxPrompt(file), promptIds, 1.0f, 7);
    // 94 prompt frames with 7 prompt and 5 text tokens give featuresLength(94, 7, 5, 1.0) = 94 +
    // ceil(94 * 5 / 7) = 162, so 68 frames are generated; the samples are 67 frames of 512 each.
    ASSERT_EQ(r.promptFrames, 94) << file;
    ASSERT_EQ(r.generatedFrames, 68) << file;
    ASSERT_EQ(r.samples.size(), 67u * 512u) << file;
    const auto frames = sonalith::testing::decodeLuxFrames(r.samples);
    // tokensIndex(12, 162) gives each of the 12 tokens 13 frames (156 frames), and the last 6
    // frames get index 12, one past the last token.
    const auto map = LuxTtsSolver::tokensIndex(12, 162);
    for (size_t j = 0; j < frames.size(); ++j) {
      const int64_t token = map[94 + j];
      // Frames mapped to index 12 expect the pad form; any other index t is a text token, since
      // indices 0 to 6 belong to the prompt, so its id is textIds[t - 7].
      const LuxFrame want = token == 12 ? LuxFrame{0, 1, 12, 3, 0, 0.0f, 0.0f}
                                        : LuxFrame{textIds[size_t(token - 7)], 0, int(token), 3, 0, 1.0f, -1.0f};
      ASSERT_EQ(frames[j], want) << file << " " << j;
    }
  }

  // The text road gives what its phonemes' identifiers give on the identifier road.
  const auto tokenizer = LuxTtsTokenizer(repo() / "tokens.txt");
  const auto g2p = manager->englishG2p();
  EXPECT_EQ(manager->englishG2p(), g2p);
  const std::string text = "good morning", transcript = "hello there";
  const auto prompt = sonalith::testing::luxPrompt("speech-24k.wav");
  // All three roads use speed 1.0 and seed 9, so their samples must match exactly.
  const auto byText = manager->synthesize(text, prompt, transcript, 1.0f, 9);
  const auto byPhonemes = manager->synthesizePhonemes(g2p->phonemize(text), prompt, g2p->phonemize(transcript), 1.0f, 9);
  const auto byIds = manager->synthesizeTokenIds(tokenizer.tokenIds(g2p->phonemize(text)), prompt,
                                                 tokenizer.tokenIds(g2p->phonemize(transcript)), 1.0f, 9);
  EXPECT_FALSE(byText.samples.empty());
  EXPECT_EQ(byText.samples, byIds.samples);
  EXPECT_EQ(byPhonemes.samples, byIds.samples);
}

TEST_F(LuxTtsHubTest, PromptRecordingsAndTranscripts) {
  sonalith::testing::copyLuxRepository(root());
  LuxTtsManager manager(root());
  manager.initialize();
  const auto missing = temp / "absent.wav";
  const auto message = failureOf([&] { manager.synthesizePhonemes("ab", missing, "ab"); });
  EXPECT_EQ(message.rfind("LuxTTS prompt audio invalid: cannot load " + missing.string() + ": ", 0), 0u) << message;
  // The message carries a reason after the prefix, not just the prefix.
  EXPECT_GT(message.size(), ("LuxTTS prompt audio invalid: cannot load " + missing.string() + ": ").size());

  const auto speech = sonalith::testing::luxPrompt("speech-24k.wav");
  struct Case {
    const char* text;
    const char* transcript;
    std::string prompt;
    const char* message;
  } cases[] = {
      {"", "", "speech-24k.wav", "LuxTTS tokenizer failure: prompt produced no tokens"},
      {"hello", "", "speech-24k.wav", "LuxTTS tokenizer failure: prompt produced no tokens"},
      {"", "hello", "speech-24k.wav", "LuxTTS tokenizer failure: text produced no tokens"},
      {"hello there", "hello", "silent-24k.wav", "LuxTTS prompt audio invalid: prompt audio is silent"},
      {"hello there", "hello", "short-24k.wav", "LuxTTS prompt audio invalid: prompt too short for one mel frame"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failureOf([&] { manager.synthesize(c.text, sonalith::testing::luxPrompt(c.prompt), c.transcript); }),
              c.message)
        << c.text << "|" << c.transcript;
  }

  // A quiet recording (level 0.05) speaks the same frames at half the level.
  const std::vector<int32_t> promptIds{3, 4, 5, 6, 7, 8, 9}, textIds{20, 21, 22, 23, 24};
  const auto loud = manager.synthesizeTokenIds(textIds, speech, promptIds);
  const auto quiet = manager.synthesizeTokenIds(textIds, sonalith::testing::luxPrompt("quiet-24k.wav"), promptIds);
  EXPECT_EQ(sonalith::testing::decodeLuxFrames(quiet.samples, 0.5f),
            sonalith::testing::decodeLuxFrames(loud.samples, 1.0f, 0.5f));
  // Sample 100 of the quiet result is expected to sit at 0.5 within 1e-4.
  EXPECT_NEAR(quiet.samples[100], 0.5f, 1e-4f);
}

}  // namespace
