// The model set, the manager and the synthesis road over the generated repository, through the
// loopback hub and ONNX Runtime.
#include <gtest/gtest.h>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Sonalith/Catalog/ModelRegistry.hpp"
#include "Sonalith/Download/AssetDownloader.hpp"
#include "Sonalith/Download/HFClient.hpp"
#include "Sonalith/Download/RetryPolicy.hpp"
#include "Base/Environment.hpp"
#include "Sonalith/TTS/NeuTts/NeuTtsManager.hpp"
#include "Sonalith/TTS/NeuTts/NeuTtsPrompt.hpp"
#include "Sonalith/TTS/NeuTts/NeuTtsSynthesizer.hpp"
#include "Sonalith/TTS/NeuTts/Tokenizer/NeuTtsBpeTokenizer.hpp"
#include "tests/Sonalith/TTS/G2P/G2PTestSupport.hpp"
#include "tests/Sonalith/TTS/NeuTts/NeuTtsTestSupport.hpp"

namespace {

namespace fs = std::filesystem;
using namespace sonalith;
using sonalith::testing::LogCapture;

// Fixture that points the model registry at a loopback hub serving every regular file of the
// generated NeuTTS repository, and makes retry sleeps return at once so failed fetches don't stall
// the tests.
class NeuTtsHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The registry is reset before its base URL is set, so nothing from an earlier test survives;
    // offline mode is turned off so missing files really go out to the hub.
    ModelRegistry::resetForTesting();
    ModelRegistry::setBaseURL(hub.baseURL());
    HFClient::setOfflineMode(false);
    RetryPolicy::setSleeperForTesting([](double, std::stop_token) {});
    sonalith::testing::serveNeuTts(hub);
  }
  void TearDown() override {
    // Puts the real sleeper back and resets the registry again, so later tests start from default
    // state.
    RetryPolicy::setSleeperForTesting(nullptr);
    ModelRegistry::resetForTesting();
  }
  fs::path root() const { return temp / "Models"; }
  fs::path repoDir() const { return root() / "neutts-2e"; }
  // Counts the hub requests for one path, with the leading slash added: fetchesOf("a/b") looks up
  // "/a/b".
  size_t fetchesOf(const std::string& path) const { return hub.requestsFor("/" + path).size(); }

  parlune::testing::TempDir temp{"neutts-hub"};
  // Declared after `temp` because its initializer reads `temp`; members build in declaration
  // order. The cache variable moves the default cache root into the temp folder, so the manager
  // test finds it under temp/cache/sonalith.
  Environment::ScopedOverride environment{{{"XDG_CACHE_HOME", (temp / "cache").string()}}};
  parlune::testing::TestHubServer hub;
};

TEST_F(NeuTtsHubTest, DownloadsOnceThenFindsTheSetInTheCache) {
  int reports = 0;
  // The first load has to download, so at least one progress report must arrive.
  auto models = NeuTtsModels::load(root(), [&](const DownloadProgress&) { ++reports; });
  EXPECT_GT(reports, 0);
  EXPECT_EQ(models.repoDir, repoDir());
  // Each of the three models is expected with its own compute units, so a mix-up between them
  // shows here.
  EXPECT_EQ(models.prefill->configuration().computeUnits, platform::ComputeUnits::all);
  EXPECT_EQ(models.decode->configuration().computeUnits, platform::ComputeUnits::cpuAndGPU);
  EXPECT_EQ(models.codec->configuration().computeUnits, platform::ComputeUnits::cpuAndNeuralEngine);
  for (const char* s : {"emily", "paul", "sophie", "steven"}) {
    EXPECT_TRUE(fs::exists(repoDir() / "samples" / (std::string(s) + ".json")));
  }

  // The log is cleared so the second load's requests are counted alone; with everything cached it
  // must make none.
  hub.clearLog();
  LogCapture log("NeuTtsModels");
  models = NeuTtsModels::load(root());
  EXPECT_TRUE(hub.requests().empty());
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "NeuTTS-2E assets found in cache at " + repoDir().string());
  // A caller's folder: the synthesis cache root is neither consulted nor created.
  EXPECT_FALSE(fs::exists(temp / "cache" / "sonalith"));
}

// Deleting one sample must fetch only that file. Once the hub lacks it too, the load throws an
// error naming the status and the path, and leaves no file behind.
TEST_F(NeuTtsHubTest, AMissingReferenceIsFetchedAloneAndA404Named) {
  NeuTtsModels::load(root());
  fs::remove(repoDir() / "samples" / "steven.json");
  hub.clearLog();
  NeuTtsModels::load(root());
  EXPECT_EQ(fetchesOf("Corvanti/neutts-2e-coreml/resolve/main/samples/steven.json"), 1u);
  EXPECT_EQ(fetchesOf("Corvanti/neutts-2e-coreml/resolve/main/samples/emily.json"), 0u);
  EXPECT_TRUE(fs::exists(repoDir() / "samples" / "steven.json"));

  fs::remove(repoDir() / "samples" / "paul.json");
  hub.removeFile(sonalith::testing::neuTtsHubRepo, "samples/paul.json");
  try {
    NeuTtsModels::load(root());
    ADD_FAILURE() << "no failure";
  } catch (const AssetDownloader::Error& e) {
    EXPECT_EQ(std::string(e.what()), "Unexpected response (status 404) while downloading neutts samples/paul.json");
  }
  EXPECT_FALSE(fs::exists(repoDir() / "samples" / "paul.json"));
}

TEST_F(NeuTtsHubTest, TheManagerLoadsOnceAndSpeaksEverySpeakerAndEmotion) {
  // The default root, under the test's cache folder.
  NeuTtsManager manager;
  // An unknown speaker throws PromptError even though the models load first.
  EXPECT_THROW(manager.synthesize("hi", "bob"), NeuTtsPrompt::PromptError);
  EXPECT_TRUE(manager.isLoaded());  // the load came first; bob was refused before any model ran
  const fs::path cacheRepo = temp / "cache" / "sonalith" / "Models" / "neutts-2e";
  ASSERT_TRUE(fs::exists(cacheRepo / "tokenizer.json"));
  const NeuTtsBpeTokenizer tokenizer(cacheRepo / "tokenizer.json");
  hub.clearLog();
  LogCapture log("NeuTtsModels");
  struct Case {
    std::string speaker, emotion;
  };
  // Ten cases: the four speakers with neutral, then paul with each of the six other emotions.
  std::vector<Case> cases;
  for (const char* s : {"emily", "paul", "sophie", "steven"}) cases.push_back({s, "neutral"});
  for (const char* e : {"angry", "disgusted", "fearful", "happy", "sad", "surprised"}) cases.push_back({"paul", e});
  const std::string text = "The sun is out and the weather is fine.";
  for (const auto& c : cases) {
    // Each result is checked against expectedCodes for the prompt rebuilt from the cached
    // reference, since the generated models give a fixed code for each token and position.
    const auto audio = manager.synthesize(text, c.speaker, c.emotion, 1.0f, 50, 5);
    EXPECT_EQ(audio.sampleRate, 24000);
    const auto reference =
        NeuTtsPrompt::readSpeakerReference(cacheRepo / "samples" / (c.speaker + ".json"));
    const auto prompt = NeuTtsPrompt::buildIds(tokenizer, text, reference, c.emotion);
    EXPECT_EQ(sonalith::testing::echoedCodes(audio.samples), sonalith::testing::expectedCodes(prompt))
        << c.speaker << " " << c.emotion;
  }
  // No hub request and no log line across all ten syntheses: the set is loaded once and then
  // reused.
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_TRUE(log.lines().empty());  // loaded once
}

}  // namespace
