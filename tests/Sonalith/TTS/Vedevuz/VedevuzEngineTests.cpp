// The Vedevuz store, synthesizer and manager on the generated models (tools/make_vedevuz_models.py)
// served by the loopback hub, with the generated G2P pair for the words the lexicon lacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>
#include <string>
#include <vector>

#include "Sonalith/Catalog/ModelRegistry.hpp"
#include "Sonalith/Download/HFClient.hpp"
#include "Sonalith/Download/RetryPolicy.hpp"
#include "Base/CancellationError.hpp"
#include "Base/Environment.hpp"
#include "Sonalith/TTS/Vedevuz/Assets/VedevuzModelStore.hpp"
#include "Sonalith/TTS/Vedevuz/Pipeline/VedevuzSynthesizer.hpp"
#include "Sonalith/TTS/Vedevuz/VedevuzError.hpp"
#include "Sonalith/TTS/Vedevuz/VedevuzManager.hpp"
#include "tests/Sonalith/TTS/G2P/G2PTestSupport.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TestHubServer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace sonalith;
using Kind = VedevuzError::Kind;
using Units = platform::ComputeUnits;
using Ids = std::vector<int32_t>;

// Root of the Vedevuz test data; its hub folder holds the generated repository.
fs::path data() { return parlune::testing::testDataDir() / "vedevuz"; }

// Each test gets a fresh temp folder, a cache redirected into it and its own loopback hub, with
// the registry pointed at that hub.
class VedevuzTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ModelRegistry::resetForTesting();
    ModelRegistry::setBaseURL(hub.baseURL());
    HFClient::setOfflineMode(false);
    // The no-op sleeper makes failed requests retry at once instead of waiting.
    RetryPolicy::setSleeperForTesting([](double, std::stop_token) {});
    // Only the Vedevuz repository is served by default. Tests that need the English front end call
    // serveFrontEnd as well.
    serve(data() / "hub", "Corvanti/vedevuz-v2-coreml", "");
  }
  void TearDown() override {
    // Restores the real sleeper and resets the registry so later tests see neither this hub nor
    // the no-op sleeper.
    RetryPolicy::setSleeperForTesting(nullptr);
    ModelRegistry::resetForTesting();
  }
  void serve(const fs::path& folder, const std::string& repo, const std::string& prefix) {
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      hub.setFile(repo, prefix + fs::relative(entry.path(), folder).generic_string(),
                  parlune::testing::readFile(entry.path()));
    }
  }
  void serveFrontEnd() {
    // Serves the G2P models plus the lexicon cache. Without them, initialize logs a warning and
    // still succeeds.
    serve(sonalith::testing::generatedModels(), "Corvanti/kokoro-82m-coreml", "");
    hub.setFile("Corvanti/kokoro-82m-coreml", "us_lexicon_cache.json",
                parlune::testing::readFile(data() / "us_lexicon_cache.json"));
  }
  fs::path root() const { return temp / "Models"; }

  std::shared_ptr<VedevuzModelStore> loadedStore(VedevuzVariant variant = VedevuzVariant::micro) {
    auto store = std::make_shared<VedevuzModelStore>(variant, root(), Units::cpuOnly);
    store->loadIfNeeded();
    return store;
  }

  // Returns the VedevuzError that work throws. If nothing is thrown, it marks the test failed and
  // returns notInitialized.
  static VedevuzError failure(const std::function<void()>& work) {
    try {
      work();
    } catch (const VedevuzError& e) {
      return e;
    }
    ADD_FAILURE() << "no VedevuzError";
    return VedevuzError::notInitialized();
  }

  // Declaration order matters. The temp folder exists before the cache override points into it,
  // and on destruction the hub stops before the override is lifted and the folder is removed.
  parlune::testing::TempDir temp{"vedevuz"};
  Environment::ScopedOverride environment{{{"XDG_CACHE_HOME", (temp / "cache").string()}}};
  parlune::testing::TestHubServer hub;
};

// The generated encoder: token id i lasts i mod 4 + 1 frames with prior mean i / 1000.
int64_t frames(const Ids& ids, float speed = 1.0f) {
  // Token 50 lasts 50 % 4 + 1 = 3 units: 0.99 x 3 = 2.97, rounded up to 3 frames. At speed 0.5,
  // token 3 gives 7.92, rounded up to 8.
  int64_t total = 0;
  for (const auto id : ids) total += static_cast<int64_t>(std::ceil((1.0f / speed) * 0.99f * float(id % 4 + 1) - 1e-4f));
  return total;
}

TEST_F(VedevuzTest, StoreFetchesOnceAndLoadsBucketsOnNeed) {
  auto store = std::make_shared<VedevuzModelStore>(VedevuzVariant::nano, root(), Units::cpuOnly);
  // Before loading, an ordinary bucket request is notInitialized, but one above 2048 frames is
  // already an overflow.
  EXPECT_EQ(failure([&] { store->synthesizer(100); }).kind(), Kind::notInitialized);
  EXPECT_EQ(failure([&] { store->synthesizer(2049); }).kind(), Kind::durationOverflow);
  store->loadIfNeeded();
  const auto folder = root() / "vedevuz-v2-coreml" / "nano";
  EXPECT_TRUE(fs::exists(folder / "synthesizer_f2048.mlmodelc"));
  // Once the bundle is complete, neither a repeat load nor a second store on the same root sends
  // new requests.
  const size_t requests = hub.requests().size();
  store->loadIfNeeded();
  VedevuzModelStore again(VedevuzVariant::nano, root(), Units::cpuOnly);
  again.loadIfNeeded();
  EXPECT_EQ(hub.requests().size(), requests) << "complete bundles are not fetched again";

  // 257 frames round up to the 384 bucket.
  EXPECT_EQ(store->synthesizer(257).second, 384);
  // Buckets load lazily. Removing the 512 bucket's files shows only when 400 frames need it, while
  // the 384 bucket loaded above still serves 300 frames.
  fs::remove_all(folder / "synthesizer_f512.mlmodelc");
  const auto missing = failure([&] { store->synthesizer(400); });
  EXPECT_EQ(missing.kind(), Kind::modelFileNotFound);
  EXPECT_EQ(missing.detail(), "synthesizer_f512.mlmodelc");
  EXPECT_EQ(store->synthesizer(300).second, 384) << "a loaded bucket stays";
  store->unload();
  EXPECT_EQ(failure([&] { store->encoder(); }).kind(), Kind::notInitialized);
}

TEST_F(VedevuzTest, SynthesizerDurationsMeansAndNoise) {
  VedevuzSynthesizer synth(loadedStore(), VedevuzVariant::micro);
  // 10 frames in all, so 2560 samples at 256 per frame.
  const Ids ids = {0, 50, 0, 83, 0};  // 1, 3, 1, 4, 1 frames
  const auto quiet = synth.synthesize(ids, 0.0f, 1.0f, 9);
  ASSERT_EQ(static_cast<int64_t>(quiet.size()), frames(ids) * 256);
  // Mid-frame samples carry the token's prior mean when there is no noise.
  const std::vector<float> perFrame = {0, 0.05f, 0.05f, 0.05f, 0, 0.083f, 0.083f, 0.083f, 0.083f, 0};
  for (size_t f = 0; f < perFrame.size(); ++f) EXPECT_NEAR(quiet[f * 256 + 128], perFrame[f], 1e-6f) << f;
  EXPECT_EQ(quiet.front(), 0.0f);
  EXPECT_EQ(quiet.back(), 0.0f);

  // Seed 0 and this constant give identical audio, while seeds 1 and 2 give different audio.
  EXPECT_EQ(synth.synthesize(ids, 0.667f, 1.0f, 0), synth.synthesize(ids, 0.667f, 1.0f, 0x9E3779B97F4A7C15ULL));
  EXPECT_NE(synth.synthesize(ids, 0.667f, 1.0f, 1), synth.synthesize(ids, 0.667f, 1.0f, 2));
  // The noise of frame 0: the first draw of the seed times 0.01 (the generated deviation).
  VedevuzNoise noise(5);
  const auto noisy = synth.synthesize(ids, 1.0f, 1.0f, 5);
  EXPECT_NEAR(noisy[128], noise.next() * 0.01f, 1e-5f);

  // At speed 2 the frames are 1, 2, 1, 2, 1, seven in all.
  EXPECT_EQ(static_cast<int64_t>(synth.synthesize(ids, 0.0f, 2.0f, 1).size()), frames(ids, 2.0f) * 256);
  const auto loud = synth.synthesize(ids, 1000.0f, 1.0f, 3);
  // Very large noise is clamped to exactly plus and minus 1.
  EXPECT_EQ(*std::max_element(loud.begin(), loud.end()), 1.0f);
  EXPECT_EQ(*std::min_element(loud.begin(), loud.end()), -1.0f);

  struct Bad {
    Ids ids;
    float speed;
    std::string text;
  };
  // Token counts must lie in 1...512. A negative speed leaves a zero total duration.
  const std::vector<Bad> bad = {
      {Ids(513, 0), 1.0f, "token count 513 out of range (1...512)"},
      {{}, 1.0f, "token count 0 out of range (1...512)"},
      {ids, -1.0f, "predicted zero total duration"},
  };
  for (const auto& b : bad) {
    const auto e = failure([&] { synth.synthesize(b.ids, 0.0f, b.speed, 1); });
    EXPECT_EQ(e.kind(), Kind::inputProcessingFailed);
    EXPECT_EQ(e.detail(), b.text);
  }
  for (const float speed : {0.0f, std::numeric_limits<float>::infinity(), std::nanf("")})
    EXPECT_EQ(failure([&] { synth.synthesize(ids, 0.0f, speed, 1); }).kind(), Kind::inputProcessingFailed) << speed;

  EXPECT_EQ(synth.synthesize(Ids(512, 0), 0.0f, 1.0f, 1).size(), 512u * 256u);
  // 512 tokens of 4 frames each fill the largest bucket, 2048 frames, exactly.
  EXPECT_EQ(synth.synthesize(Ids(512, 3), 0.0f, 1.0f, 1).size(), 2048u * 256u) << "exactly the largest bucket";
  Ids over(256, 3);
  over.push_back(0);
  // At speed 0.5, each id 3 lasts 8 frames and the final id 0 lasts 2: 256 x 8 + 2 = 2050 frames.
  const auto overflow = failure([&] { synth.synthesize(over, 0.0f, 0.5f, 1); });
  EXPECT_EQ(overflow.kind(), Kind::durationOverflow);
  EXPECT_EQ(overflow.frames(), 2050);
  // 300 frames in the 384 bucket: the bucket's 98,304 samples cut to 76,800.
  EXPECT_EQ(synth.synthesize(Ids(75, 3), 0.0f, 1.0f, 1).size(), 76800u);
}

// The manager's settings reach every chunk: one that cannot make audio is refused with the
// synthesizer's input error, naming the setting.
TEST_F(VedevuzTest, SettingsThatCannotMakeAudioAreRefused) {
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float noiseScale, speed;
    std::string detail;
  } cases[] = {
      {std::nanf(""), 1.0f, "noiseScale must be a finite number (got nan)"},
      {inf, 1.0f, "noiseScale must be a finite number (got inf)"},
      {-inf, 1.0f, "noiseScale must be a finite number (got -inf)"},
      {0.667f, std::nanf(""), "speed nan is zero or not finite"},
      {0.667f, 0.0f, "speed 0.000000 is zero or not finite"},
  };
  // Each case gets a fresh manager. No front end is served, so initialize only warns, and IPA
  // synthesis reaches the settings check.
  for (const auto& c : cases) {
    VedevuzManager manager(VedevuzVariant::micro, root(), Units::cpuOnly, c.noiseScale, c.speed);
    manager.initialize();
    const auto e = failure([&] { manager.synthesizeIpa("hə", 1); });
    EXPECT_EQ(e.kind(), Kind::inputProcessingFailed) << c.detail;
    EXPECT_EQ(e.detail(), c.detail);
  }
  // A negative scale only flips the noise: the audio stays finite.
  VedevuzManager flipped(VedevuzVariant::micro, root(), Units::cpuOnly, -0.667f, 1.0f);
  flipped.initialize();
  const auto audio = flipped.synthesizeIpa("hə", 1);
  EXPECT_TRUE(std::all_of(audio.begin(), audio.end(), [](float s) { return std::isfinite(s); }));
}

// A stop reads as CancellationError on every road: before the phonemizer, before a chunk whose
// bucket is loaded, and before one whose bucket the runtime would load.
TEST_F(VedevuzTest, AStopIsACancellation) {
  serveFrontEnd();
  VedevuzManager manager(VedevuzVariant::micro, root(), Units::cpuOnly, 0.667f, 1.0f);
  manager.initialize();
  std::stop_source stop;
  // The stop is requested before any call, so each call below must notice it before doing any
  // work.
  stop.request_stop();
  EXPECT_THROW(manager.synthesize("Hello cab.", 1, stop.get_token()), CancellationError);
  EXPECT_THROW(manager.synthesizeIpa("hə", 1, stop.get_token()), CancellationError) << "bucket not loaded yet";
  // This unstopped call loads the bucket, so the next stopped call meets it already loaded.
  ASSERT_FALSE(manager.synthesizeIpa("hə", 1).empty());
  EXPECT_THROW(manager.synthesizeIpa("hə", 1, stop.get_token()), CancellationError) << "bucket loaded";
}

TEST_F(VedevuzTest, ManagerChunksPausesAndSeeds) {
  serveFrontEnd();
  VedevuzManager manager(VedevuzVariant::micro, root(), Units::cpuOnly, 0.667f, 1.0f);
  // Before initialize, both entry points report notInitialized.
  EXPECT_FALSE(manager.isAvailable());
  EXPECT_EQ(failure([&] { manager.synthesizeIpa("hə", 1); }).kind(), Kind::notInitialized);
  EXPECT_EQ(failure([&] { manager.synthesize("hello", 1); }).kind(), Kind::notInitialized);
  manager.initialize();
  EXPECT_TRUE(manager.isAvailable());

  for (const std::string blank : {"", "   "})
    EXPECT_EQ(failure([&] { manager.synthesizeIpa(blank, 1); }).detail(), "no speakable phonemes in input");
  EXPECT_EQ(failure([&] { manager.synthesizeIpa("123", 1); }).detail(), "synthesis produced no audio");

  // Two chunks: the first ends in "." → 5280 zeros, the second spoken with seed + 1.
  std::string first;
  for (int i = 0; i < 76; ++i) first += "hə ";
  first += "hə.";                              // 231 characters
  const std::string second = "wɜɹldwɜɹldwɜɹld";  // no blank: the cut falls after "."
  // The first chunk ends in a period, so 5280 zero samples follow it, and the second chunk is
  // spoken with seed 7 + 1 = 8.
  const auto joined = manager.synthesizeIpa(first + " " + second, 7);
  auto want = manager.synthesizeIpa(first, 7);
  want.insert(want.end(), 5280, 0.0f);
  const auto tail = manager.synthesizeIpa(second, 8);
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(joined, want);

  // With the largest seed, the second chunk's seed wraps to 0, so the joined audio must end with
  // that chunk's seed-0 audio.
  const auto wrapped = manager.synthesizeIpa(first + " " + second, std::numeric_limits<uint64_t>::max());
  const auto seedZero = manager.synthesizeIpa(second, 0);
  ASSERT_GE(wrapped.size(), seedZero.size());
  EXPECT_TRUE(std::equal(seedZero.rbegin(), seedZero.rend(), wrapped.rbegin())) << "seed 2^64 − 1 + 1 wraps to 0";

  // A first chunk without symbols: the output opens with its pause.
  const std::string digits(240, '7');
  // The all-digit chunk produces no speech, only 1920 zero samples, before the second chunk with
  // seed 8.
  const auto opened = manager.synthesizeIpa(digits + " " + second, 7);
  const auto alone = manager.synthesizeIpa(second, 8);
  ASSERT_EQ(opened.size(), 1920 + alone.size());
  EXPECT_TRUE(std::all_of(opened.begin(), opened.begin() + 1920, [](float s) { return s == 0.0f; }));

  // English text through the lexicon and the G2P pair.
  EXPECT_EQ(manager.synthesize("Hello cab.", 4), manager.synthesizeIpa("həloʊ kæb .", 4));

  // cleanup unloads everything, so the manager reports notInitialized again.
  manager.cleanup();
  EXPECT_FALSE(manager.isAvailable());
  EXPECT_EQ(failure([&] { manager.synthesizeIpa("hə", 1); }).kind(), Kind::notInitialized);
}

// A load stopped while the front end downloads keeps nothing: the manager is not available with
// models and no front end, and the next load makes it whole.
TEST_F(VedevuzTest, AStoppedLoadLeavesTheManagerUnloaded) {
  serveFrontEnd();
  const std::string listing = "kokoro-82m-coreml/tree/main";
  // The first request for the front end's file listing stalls until it is released, holding
  // initialize in the middle of its download.
  hub.addFaults(listing, {parlune::testing::TestHubServer::Fault::stall(0)});
  VedevuzManager manager(VedevuzVariant::micro, root(), Units::cpuOnly, 0.667f, 1.0f);
  std::stop_source stop;
  auto loading = std::async(std::launch::async, [&] { manager.initialize(stop.get_token()); });
  // The stop is requested only after the listing request has arrived. Releasing the stall then
  // lets the download observe the stop.
  ASSERT_TRUE(hub.waitForRequestsFor(listing, 1));
  stop.request_stop();
  hub.releaseStalls();
  EXPECT_ANY_THROW(loading.get());
  EXPECT_FALSE(manager.isAvailable());
  EXPECT_EQ(failure([&] { manager.synthesizeIpa("hə", 1); }).kind(), Kind::notInitialized);
  // A fresh initialize after the stopped one loads the models and the front end alike.
  manager.initialize();
  EXPECT_TRUE(manager.isAvailable());
  EXPECT_EQ(manager.synthesize("Hello cab.", 4), manager.synthesizeIpa("həloʊ kæb .", 4));
}

TEST_F(VedevuzTest, ManagerLongChunkAndFrontEndFailure) {
  // No front-end files on the hub: a warning, and IPA and text still speak.
  sonalith::testing::LogCapture log("VedevuzManager");
  // nano at speed 0.25 with no front end served: initialize logs exactly one warning but succeeds.
  VedevuzManager slow(VedevuzVariant::nano, root(), Units::cpuOnly, 0.0f, 0.25f);
  slow.initialize();
  ASSERT_EQ(log.warnings().size(), 1u);
  EXPECT_TRUE(log.warnings()[0].starts_with("English frontend load failed (")) << log.warnings()[0];
  EXPECT_TRUE(slow.isAvailable());
  EXPECT_FALSE(slow.synthesizeIpa("hə", 1).empty());
  EXPECT_FALSE(slow.synthesize("Hello.", 1).empty());

  std::string longChunk;
  while (longChunk.size() < 230) longChunk += "hə";
  // At a quarter speed this chunk needs more frames than the 2048-frame largest bucket, so it is
  // refused as an overflow.
  const auto e = failure([&] { slow.synthesizeIpa(longChunk, 1); });
  EXPECT_EQ(e.kind(), Kind::durationOverflow);
  EXPECT_GT(e.frames(), 2048);
}

}  // namespace
