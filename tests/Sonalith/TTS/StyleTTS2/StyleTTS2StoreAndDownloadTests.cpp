// The StyleTTS2 model store and resource downloader against the loopback hub serving the generated
// repositories (tools/make_styletts2_models.py).
#include <gtest/gtest.h>

#include "Sonalith/Download/ModelHub.hpp"
#include "Sonalith/Catalog/ModelRegistry.hpp"
#include "Sonalith/Download/HFClient.hpp"
#include "Sonalith/Download/RetryPolicy.hpp"
#include "Base/Environment.hpp"
#include "Sonalith/TTS/StyleTTS2/Assets/StyleTTS2ModelStore.hpp"
#include "Sonalith/TTS/StyleTTS2/Assets/StyleTTS2ResourceDownloader.hpp"
#include "Sonalith/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "tests/Sonalith/TTS/G2P/G2PTestSupport.hpp"
#include "tests/Sonalith/TTS/StyleTTS2/StyleTTS2TestSupport.hpp"

namespace {

namespace fs = std::filesystem;
using namespace sonalith;
using sonalith::testing::LogCapture;
using Fault = parlune::testing::TestHubServer::Fault;
using Units = platform::ComputeUnits;
namespace Downloader = StyleTTS2ResourceDownloader;

// The eight bundles treated as the default model set. Bucketed bundles such as bert_fp16_t64 are
// not among them, so having these eight counts as a complete cache.
const std::set<std::string> defaultSet = {"text_encoder_fp16.mlmodelc",       "bert_fp16.mlmodelc",
                                          "ref_encoder_fp16.mlmodelc",        "fused_diffusion_sampler_fp16.mlmodelc",
                                          "duration_predictor_fp16.mlmodelc", "fused_f0n_har_source.mlmodelc",
                                          "decoder_pre_fp16.mlmodelc",        "decoder_upsample_fp16.mlmodelc"};

// Each test gets a fresh temp directory, a cache home inside it and a loopback hub serving the
// generated StyleTTS2 and Kokoro repositories. The registry points at that hub.
class StyleTTS2HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The registry is reset before its base URL is set, so no URL or revision override left by an
    // earlier test survives into this one.
    ModelRegistry::resetForTesting();
    ModelRegistry::setBaseURL(hub.baseURL());
    // Downloads must reach the loopback hub; with offline mode on, the fetch paths under test
    // would not be exercised.
    HFClient::setOfflineMode(false);
    // Retry back-off becomes a no-op, so the tests that queue repeated 404s fail at once instead
    // of waiting through real delays.
    RetryPolicy::setSleeperForTesting([](double, std::stop_token) {});
    sonalith::testing::serveStyleRepositories(hub);
  }
  void TearDown() override {
    // Restores the real sleeper and clears the registry so later tests inherit neither.
    RetryPolicy::setSleeperForTesting(nullptr);
    ModelRegistry::resetForTesting();
  }

  fs::path root() const { return temp / "Models"; }
  fs::path folder() const { return root() / "styletts2"; }
  // Where the downloader falls back when no root is given. It is derived from the XDG_CACHE_HOME
  // override below, so it stays inside the temp directory.
  fs::path defaultRoot() const { return temp / "cache" / "sonalith" / "Models"; }
  // Counts only file-content requests (paths with "/resolve/") whose path contains part. Each
  // matching request adds the bool as 1.
  size_t fileRequests(const std::string& part) const {
    size_t count = 0;
    for (const auto& r : hub.requests())
      count += r.path.find("/resolve/") != std::string::npos && r.path.find(part) != std::string::npos;
    return count;
  }
  static std::vector<std::string> messages(const LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& l : log.lines()) out.push_back(l.message);
    return out;
  }
  // Returns the what() of any std::exception thrown by work, or an empty string when nothing
  // throws. Tests compare it exactly or check a prefix.
  static std::string failure(const std::function<void()>& work) {
    try {
      work();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  // Members are built in declaration order: temp must exist before the environment override reads
  // its path. The hub is declared last, so it is destroyed first.
  parlune::testing::TempDir temp{"styletts2-hub"};
  Environment::ScopedOverride environment{{{"XDG_CACHE_HOME", (temp / "cache").string()}}};
  parlune::testing::TestHubServer hub;
};

// ---- downloader ----

TEST_F(StyleTTS2HubTest, DefaultModelsFoundOrFetched) {
  // With all eight default bundles present, the call must find them without a single hub request
  // or progress callback.
  sonalith::testing::copyStyleBundles(root(), defaultSet);
  LogCapture log("StyleTTS2ResourceDownloader");
  int progressCalls = 0;
  EXPECT_EQ(Downloader::ensureDefaultModels(root(), [&](const DownloadProgress&) { ++progressCalls; }), folder());
  EXPECT_EQ(messages(log), std::vector<std::string>{"StyleTTS2 default models found in cache at " + folder().string()});
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_EQ(progressCalls, 0);

  // A missing bundle and one cut off before its manifest arrived are both fetched again.
  fs::remove_all(folder() / "decoder_pre_fp16.mlmodelc");
  // Without its coremldata.bin the bundle counts as cut off mid-transfer, and it is fetched again
  // even though its folder exists.
  fs::remove(folder() / "ref_encoder_fp16.mlmodelc" / "coremldata.bin");
  EXPECT_EQ(Downloader::ensureDefaultModels(root(), [&](const DownloadProgress&) { ++progressCalls; }), folder());
  EXPECT_TRUE(fs::exists(folder() / "decoder_pre_fp16.mlmodelc" / "coremldata.bin"));
  EXPECT_TRUE(fs::exists(folder() / "ref_encoder_fp16.mlmodelc" / "coremldata.bin"));
  EXPECT_GT(progressCalls, 0);
  // Only what is missing is fetched. The intact BERT bundle sees no request, and its T=64 bucket
  // bundle is not pulled in either.
  EXPECT_EQ(fileRequests("bert_fp16"), 0u);
  // Hub paths are the repository subfolder iteration_3/compiled, then the bundle and file name.
  EXPECT_GT(fileRequests("iteration_3/compiled/decoder_pre_fp16.mlmodelc/model.onnx"), 0u);
  EXPECT_FALSE(fs::exists(folder() / "bert_fp16_t64.mlmodelc"));

  // A failed transfer keeps its cause in the message.
  fs::remove_all(folder() / "decoder_pre_fp16.mlmodelc");
  // Eight queued 404s for the bundle's model.onnx make the transfer fail despite retries.
  hub.addFaults("decoder_pre_fp16.mlmodelc/model.onnx", std::vector<Fault>(8, Fault::httpStatus(404)));
  const auto message = failure([&] { Downloader::ensureDefaultModels(root()); });
  // rfind(prefix, 0) == 0 is a starts-with check; the text after the prefix carries the transfer's
  // cause.
  EXPECT_EQ(message.rfind("StyleTTS2 download failed: ", 0), 0u) << message;
}

TEST_F(StyleTTS2HubTest, BucketsFetchWhatIsMissing) {
  // 100 is rejected although it is below 256, because ensureBucket takes a bucket size (128, 256)
  // rather than a token count.
  EXPECT_EQ(failure([&] { Downloader::ensureBucket(100, folder()); }),
            "No StyleTTS2 token-axis bucket fits 100 tokens (max bucket = 256).");

  // Only the T=128 BERT and sampler bundles are copied. That bucket is complete, so the call
  // neither logs nor requests anything.
  sonalith::testing::copyStyleBundles(root(),
                                      {"bert_fp16_t128.mlmodelc", "fused_diffusion_sampler_fp16_t128.mlmodelc"});
  LogCapture log("StyleTTS2ResourceDownloader");
  Downloader::ensureBucket(128, folder());
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(hub.requests().empty());

  // With only the sampler missing, the log reports one bundle, and the BERT bundle of the same
  // bucket and the T=64 bundles get no request.
  fs::remove_all(folder() / "fused_diffusion_sampler_fp16_t128.mlmodelc");
  Downloader::ensureBucket(128, folder());
  EXPECT_EQ(messages(log), std::vector<std::string>{"Fetching StyleTTS2 bucket T=128 (1 bundles)"});
  EXPECT_TRUE(fs::exists(folder() / "fused_diffusion_sampler_fp16_t128.mlmodelc" / "model.onnx"));
  EXPECT_EQ(fileRequests("bert_fp16_t128"), 0u);
  EXPECT_EQ(fileRequests("_t64"), 0u);

  // The T=256 bundles were never copied. With BERT's model.onnx failing eight times, the bucket
  // fetch fails with "bucket T=256" and an em dash before the cause.
  fs::remove_all(folder() / "bert_fp16_t256.mlmodelc");
  hub.addFaults("bert_fp16_t256.mlmodelc/model.onnx", std::vector<Fault>(8, Fault::httpStatus(404)));
  const auto message = failure([&] { Downloader::ensureBucket(256, folder()); });
  EXPECT_EQ(message.rfind("StyleTTS2 download failed: bucket T=256 \u2014 ", 0), 0u) << message;
}

TEST_F(StyleTTS2HubTest, G2PAssetsInTheGivenOrDefaultRoot) {
  const auto given = temp / "elsewhere";
  LogCapture log("StyleTTS2ResourceDownloader");
  // The G2P encoder, decoder and vocabulary land under the given root's kokoro folder, with one
  // log line for the download.
  Downloader::ensureG2PAssets(given);
  for (const auto* name :
       {"G2PEncoder.mlmodelc/coremldata.bin", "G2PDecoder.mlmodelc/coremldata.bin", "g2p_vocab.json"}) {
    EXPECT_TRUE(fs::exists(given / "kokoro" / name)) << name;
  }
  EXPECT_EQ(messages(log),
            std::vector<std::string>{"Downloading kokoro G2P CoreML assets (g2p-only variant) from HuggingFace\u2026"});
  const auto requests = hub.requests().size();
  // The assets are already present, so the second call adds no hub request.
  Downloader::ensureG2PAssets(given);
  EXPECT_EQ(hub.requests().size(), requests);

  // With no root, the assets go under the default cache root derived from XDG_CACHE_HOME.
  Downloader::ensureG2PAssets(std::nullopt);
  EXPECT_TRUE(fs::exists(defaultRoot() / "kokoro" / "g2p_vocab.json"));
}

TEST_F(StyleTTS2HubTest, LexiconCacheLivesInTheDefaultRootAtTheCatalogueRevision) {
  // The override makes the lexicon download resolve at revision v2, which the request path below
  // checks.
  ModelRegistry::setRevisionOverrides({{"Corvanti/kokoro-82m-coreml", "v2"}});
  EXPECT_EQ(Downloader::ensureLexiconCache(), defaultRoot() / "kokoro");
  EXPECT_EQ(parlune::testing::readFile(defaultRoot() / "kokoro" / "us_lexicon_cache.json"),
            parlune::testing::readFile(sonalith::testing::styleData() / "kokoro-hub" / "us_lexicon_cache.json"));
  EXPECT_EQ(hub.requestsFor("kokoro-82m-coreml/resolve/v2/us_lexicon_cache.json").size(), 1u);
  // Present: no request.
  EXPECT_EQ(Downloader::ensureLexiconCache(), defaultRoot() / "kokoro");
  // Still one request in total after the second call: a present lexicon is returned without any
  // listing or download.
  EXPECT_EQ(hub.requests().size(), 1u);

  fs::remove(defaultRoot() / "kokoro" / "us_lexicon_cache.json");
  // One queued 404 is enough to fail here. The message names the file and includes the status.
  hub.addFaults("us_lexicon_cache.json", {Fault::httpStatus(404)});
  const auto message = failure([&] { Downloader::ensureLexiconCache(); });
  EXPECT_EQ(message.rfind("StyleTTS2 download failed: us_lexicon_cache.json: ", 0), 0u) << message;
  EXPECT_NE(message.find("404"), std::string::npos) << message;
}

// ---- store ----

TEST_F(StyleTTS2HubTest, StorePlacesEachModelAndLoadsOnce) {
  // Each case pairs the chosen compute units with the units expected for the ten models, in the
  // order of the array below. With cpuAndGPU the store sets units per model; with cpuOnly every
  // model stays on the CPU.
  const std::pair<Units, std::vector<Units>> cases[] = {
      {Units::cpuAndGPU,
       {Units::cpuOnly, Units::all, Units::cpuAndGPU, Units::all, Units::cpuOnly, Units::cpuOnly,
        Units::cpuAndNeuralEngine, Units::cpuOnly, Units::all, Units::all}},
      {Units::cpuOnly, std::vector<Units>(10, Units::cpuOnly)},
  };
  for (const auto& [chosen, expected] : cases) {
    SCOPED_TRACE(rawValue(chosen));
    // Nothing is copied into root, so the first loadIfNeeded downloads from the hub.
    StyleTTS2ModelStore store(root(), chosen);
    store.loadIfNeeded();
    const std::shared_ptr<platform::Model> models[] = {store.textEncoder(),       store.bert(),
                                                       store.refEncoder(),        store.fusedDiffusionSampler(),
                                                       store.durationPredictor(), store.fusedF0nHarSource(),
                                                       store.decoderPre(),        store.decoderUpsample(),
                                                       store.bertModel(64),       store.samplerModel(256)};
    for (size_t i = 0; i < std::size(models); ++i) {
      // The index printed on failure names the model in the array above.
      EXPECT_EQ(models[i]->configuration().computeUnits, expected[i]) << i;
    }
    // A second load neither downloads nor logs.
    LogCapture log("StyleTTS2ModelStore");
    const auto requests = hub.requests().size();
    store.loadIfNeeded();
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(hub.requests().size(), requests);
  }
}

TEST_F(StyleTTS2HubTest, BucketsByTokenCount) {
  StyleTTS2ModelStore store(root(), Units::cpuOnly);
  // Before loadIfNeeded, bucket lookups and repoDir throw notInitialized rather than loading
  // anything.
  EXPECT_EQ(failure([&] { store.bertModel(10); }), StyleTTS2Error::notInitialized().what());
  EXPECT_EQ(failure([&] { store.samplerModel(100); }), StyleTTS2Error::notInitialized().what());
  EXPECT_EQ(failure([&] { store.repoDir(); }), StyleTTS2Error::notInitialized().what());
  store.loadIfNeeded();
  // T is axis 1 of BERT's "tokens" and of the sampler's "embedding".
  const auto tokenAxis = [](const platform::Model& m) {
    const auto& d = m.modelDescription();
    // BERT has a "tokens" input and the sampler has "embedding"; whichever exists gives the token
    // axis.
    const auto* input = d.input("tokens") ? d.input("tokens") : d.input("embedding");
    return input->multiArrayConstraint.shapeConstraint.shape.at(1);
  };
  // Each pair is a token count and the BERT token axis it must get. Up to 57 tokens give 57, 58
  // gives 64, 65 gives 128, and 256 gives 256.
  const std::pair<int64_t, int64_t> cases[] = {{10, 57}, {57, 57}, {58, 64}, {64, 64}, {65, 128}, {256, 256}};
  for (const auto& [count, axis] : cases) {
    EXPECT_EQ(tokenAxis(*store.bertModel(count)), axis) << count;
    EXPECT_EQ(tokenAxis(*store.samplerModel(count)), count <= 57 ? 57 : axis) << count;
  }
  // Short inputs reuse the default BERT that loadIfNeeded loaded, not a separate bucket model.
  EXPECT_EQ(store.bertModel(10), store.bert());
  // resolveBucket returns the smallest bucket holding the count (10 gives 64, 256 gives 256).
  // Anything above 256 throws noBucketAvailable, and bertModel passes the same error on.
  EXPECT_EQ(StyleTTS2ModelStore::resolveBucket(10), 64);
  EXPECT_EQ(StyleTTS2ModelStore::resolveBucket(256), 256);
  EXPECT_EQ(failure([&] { StyleTTS2ModelStore::resolveBucket(257); }),
            "No StyleTTS2 token-axis bucket fits 257 tokens (max bucket = 256).");
  EXPECT_EQ(failure([&] { store.bertModel(257); }),
            "No StyleTTS2 token-axis bucket fits 257 tokens (max bucket = 256).");

  // unload drops every model; the folder stays known, so buckets still load.
  store.unload();
  EXPECT_EQ(failure([&] { store.textEncoder(); }), StyleTTS2Error::notInitialized().what());
  // bertModel(20) fails because counts up to 57 use the default BERT, which unload dropped. A
  // count of 100 goes to the T=128 bucket, which is loaded again on demand.
  EXPECT_EQ(failure([&] { store.bertModel(20); }), StyleTTS2Error::notInitialized().what());
  EXPECT_EQ(tokenAxis(*store.bertModel(100)), 128);
}

TEST_F(StyleTTS2HubTest, ABucketFetchesBothBundlesAndLoadsOne) {
  sonalith::testing::copyStyleBundles(root(), defaultSet);
  StyleTTS2ModelStore store(root(), Units::cpuOnly);
  store.loadIfNeeded();
  LogCapture log("StyleTTS2ModelStore");
  // Asking for 100 tokens fetches both T=128 bundles but loads only BERT. The sampler then loads
  // from disk with no new request.
  store.bertModel(100);
  EXPECT_TRUE(fs::exists(folder() / "bert_fp16_t128.mlmodelc" / "model.onnx"));
  EXPECT_TRUE(fs::exists(folder() / "fused_diffusion_sampler_fp16_t128.mlmodelc" / "model.onnx"));
  EXPECT_EQ(messages(log), std::vector<std::string>{"Loaded bert_fp16_t128.mlmodelc"});
  const auto requests = hub.requests().size();
  store.samplerModel(100);
  EXPECT_EQ(hub.requests().size(), requests);
  EXPECT_EQ(messages(log).back(), "Loaded fused_diffusion_sampler_fp16_t128.mlmodelc");
  // Kept: asking again loads nothing.
  store.samplerModel(120);
  EXPECT_EQ(log.lines().size(), 2u);
}

TEST_F(StyleTTS2HubTest, AnUnloadableBundleStopsTheLoadAfterTheOthers) {
  auto seven = defaultSet;
  seven.erase("decoder_upsample_fp16.mlmodelc");
  sonalith::testing::copyStyleBundles(root(), seven);
  // The local bundle has an unreadable manifest, and a copy is written only for this bundle so the
  // other seven stay valid.
  parlune::testing::writeFile(folder() / "decoder_upsample_fp16.mlmodelc" / "coremldata.bin", "not a manifest");
  // The hub publishes it broken too: the repair's fresh copy fails alike.
  hub.setFile(sonalith::testing::styleHubRepo, "iteration_3/compiled/decoder_upsample_fp16.mlmodelc/coremldata.bin",
              "not a manifest");
  StyleTTS2ModelStore store(root(), Units::cpuOnly);
  LogCapture log("StyleTTS2ModelStore");
  try {
    store.loadIfNeeded();
    // Reached only if loadIfNeeded did not throw.
    FAIL();
  } catch (const ModelHub::ModelLoadError& failed) {
    // The repair could not help; the engine's error is the cause.
    EXPECT_EQ(failed.path(), folder() / "decoder_upsample_fp16.mlmodelc");
    try {
      // The cause is held as an exception_ptr; rethrowing it lets its type and fields be checked.
      std::rethrow_exception(failed.cause());
    } catch (const StyleTTS2Error& e) {
      EXPECT_EQ(e.kind(), StyleTTS2Error::Kind::corruptedModel);
      EXPECT_EQ(e.detail(), "decoder_upsample_fp16.mlmodelc");
      // The engine's reason follows in parentheses after the bundle name.
      EXPECT_EQ(std::string(e.what()).rfind("StyleTTS2 model appears corrupted: decoder_upsample_fp16.mlmodelc (", 0),
                0u);
    }
  }
  // The other bundles stay loaded after the failure; only the broken one is missing.
  EXPECT_NO_THROW(store.decoderPre());
  EXPECT_EQ(failure([&] { store.decoderUpsample(); }), StyleTTS2Error::notInitialized().what());
  const auto lines = messages(log);
  // Seven before the failure, and seven again after the repair.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.rfind("Loaded ", 0) == 0; }), 14);
}

}  // namespace
