// The synthesizer, the model store and the manager on scripted models that record what they get,
// the downloads through the loopback hub, and whole syntheses through ONNX Runtime on the generated
// repository (tools/make_supertonic3_models.py).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "Sonalith/Download/ModelHub.hpp"
#include "Sonalith/Catalog/ModelRegistry.hpp"
#include "Sonalith/Download/HFClient.hpp"
#include "Sonalith/Download/RetryPolicy.hpp"
#include "Base/Environment.hpp"
#include "Base/UnicodeText.hpp"
#include "Sonalith/TTS/Supertonic3/Assets/Supertonic3ModelStore.hpp"
#include "Sonalith/TTS/Supertonic3/Assets/Supertonic3ResourceDownloader.hpp"
#include "Sonalith/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3UnicodeProcessor.hpp"
#include "Sonalith/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3Synthesizer.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3Manager.hpp"
#include "tests/Sonalith/TTS/G2P/G2PTestSupport.hpp"
#include "tests/Sonalith/TTS/Supertonic3/Supertonic3TestSupport.hpp"
#include "tests/support/UnreachableRepair.hpp"

namespace {

namespace fs = std::filesystem;
using namespace sonalith;
using sonalith::testing::LogCapture;
using Kind = Supertonic3Error::Kind;
using Q = Supertonic3Quantization;
using VE = Supertonic3VectorEstimator;
using Units = platform::ComputeUnits;
namespace Downloader = Supertonic3ResourceDownloader;

// Runs the callable and returns the Supertonic3Error it throws. Other exception types pass through
// uncaught. A call that returns normally records a non-fatal failure and yields a notInitialized
// error, so a test that expects that kind still fails because of ADD_FAILURE.
template <typename F>
Supertonic3Error errorOf(F&& f) {
  try {
    f();
  } catch (const Supertonic3Error& e) {
    return e;
  }
  ADD_FAILURE() << "no Supertonic3Error";
  return Supertonic3Error::notInitialized();
}

// Matches on a substring, so a prefix such as "Supertonic-3 models loaded in " works even though
// the message goes on to give a time.
bool logged(const LogCapture& log, const std::string& text) {
  const auto lines = log.lines();
  return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.message.find(text) != std::string::npos; });
}

// Counts only exact matches, so the load counts below are not inflated by longer messages that
// contain the same file name.
int countLogged(const LogCapture& log, const std::string& text) {
  const auto lines = log.lines();
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.message == text; }));
}

// Loads the indexer from the generated hub data. Every test that encodes text or plans chunks
// therefore uses the same tables the synthesizer loads.
Supertonic3UnicodeProcessor generatedProcessor() {
  return Supertonic3UnicodeProcessor::load(sonalith::testing::supertonicData() / "hub" / "unicode_indexer.json");
}

// A loopback hub for every test; the caches live in the test's own folder.
class Supertonic3Test : public ::testing::Test {
 protected:
  // Each test starts from a fresh registry that points at its own loopback hub and runs in online
  // mode. The sleeper is replaced with a no-op, so retried downloads do not wait between attempts.
  void SetUp() override {
    ModelRegistry::resetForTesting();
    ModelRegistry::setBaseURL(hub.baseURL());
    HFClient::setOfflineMode(false);
    RetryPolicy::setSleeperForTesting([](double, std::stop_token) {});
  }
  // Restores the real sleeper and resets the registry so that no hub address or retry hook carries
  // over into the next test.
  void TearDown() override {
    RetryPolicy::setSleeperForTesting(nullptr);
    ModelRegistry::resetForTesting();
  }

  fs::path root() const { return temp / "Models"; }
  fs::path repo() const { return root() / "supertonic-3"; }
  // Builds a store over the test's Models folder and loads it straight away, so any missing file
  // is downloaded or reported before the store is handed back.
  std::shared_ptr<Supertonic3ModelStore> store(VE choice, Units units = Units::all) {
    auto s = std::make_shared<Supertonic3ModelStore>(root(), units, choice);
    s->loadIfNeeded();
    return s;
  }

  parlune::testing::TempDir temp{"supertonic3"};
  // Declared after temp because members are initialized in declaration order. This override reads
  // temp's path, which sends the XDG cache into the test's own folder.
  Environment::ScopedOverride environment{{{"XDG_CACHE_HOME", (temp / "cache").string()}}};
  parlune::testing::TestHubServer hub;
};

// ---- synthesizer on scripted models ----

class Supertonic3SynthesizerTest : public Supertonic3Test {
 protected:
  Supertonic3Synthesizer synthesizer(VE choice = VE::dynamic(Q::int8), uint64_t seed = 11) {
    return Supertonic3Synthesizer(store(choice), generatedProcessor(), Supertonic3RandomSource(seed));
  }
  // Writes the scripted repository into root() when the fixture is built, so store() finds every
  // model already in the cache. The models record the inputs they receive and the number of times
  // they are called.
  sonalith::testing::ScriptedSupertonicRepository models{root()};
  const Supertonic3VoiceStyle voice = sonalith::testing::generatedVoice("M1");
};

// 1 s of audio is 44100 samples, and each frame is 512 × 6 = 3072 samples, so it needs ceil(44100
// / 3072) = 15 frames. The latent has 6 × 24 = 144 channels, so the noisy tensor holds 144 × 15 =
// 2160 values. The vocoder's longer output is cut to the predicted 44100 samples.
TEST_F(Supertonic3SynthesizerTest, OneSecondGivesFifteenFramesAndIsCutTo44100Samples) {
  auto synth = synthesizer();
  const auto result = synth.infer("Hello", "en", voice, 2, 1.0f);
  EXPECT_FLOAT_EQ(result.duration, 1.0f);
  EXPECT_EQ(result.samples.size(), 44100u);
  const auto calls = models.estimatorRecords();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].shape, (std::vector<int64_t>{1, 144, 15}));
  EXPECT_EQ(calls[0].noisy.size(), 2160u);
  EXPECT_EQ(calls[0].mask, std::vector<float>(15, 1.0f));
  EXPECT_EQ(models.vocoderShapes.back(), (std::vector<int64_t>{1, 144, 15}));
  // The identifiers reach the models as the processor encoded them.
  const auto encoded = generatedProcessor().encode({"Hello"}, {"en"});
  // Only the first 128 slots are compared, because 128 is the encoded width that the chunk planner
  // keeps every chunk within.
  for (size_t k = 0; k < 128; ++k) EXPECT_EQ(models.textIds[0][k], static_cast<float>(encoded.ids[0][k]));
}

TEST_F(Supertonic3SynthesizerTest, SpeedScalesTheDurationWithinItsBounds) {
  auto synth = synthesizer();
  struct Case {
    float predicted, speed, duration;
  };
  // Duration is the predicted value divided by speed, kept between 0.05 s and 20 s. For example, 1
  // / 2 = 0.5, 1 / 0.5 = 2.0 and 0.01 / 1 is raised to 0.05. A speed of 0 or below yields the 20 s
  // ceiling.
  for (const auto& c : std::vector<Case>{{1.0f, 2.0f, 0.5f}, {1.0f, 0.0f, 20.0f}, {1.0f, -3.0f, 20.0f},
                                         {0.01f, 1.0f, 0.05f}, {1.0f, 0.5f, 2.0f}}) {
    SCOPED_TRACE(std::to_string(c.predicted) + " at " + std::to_string(c.speed));
    models.duration = c.predicted;
    const auto result = synth.infer("Hi", "en", voice, 1, c.speed);
    EXPECT_FLOAT_EQ(result.duration, c.duration);
    // The sample count is the duration times 44100, truncated to an integer.
    EXPECT_EQ(result.samples.size(), static_cast<size_t>(c.duration * 44100.0f));
  }
}

// 99 × 3072 + 200 samples needs 100 frames, which is rounded up to the 128 bucket. The extra 28
// frames carry a zero mask and zero noise, and the vocoder only sees the first 100.
TEST_F(Supertonic3SynthesizerTest, TheBucketedEstimatorRunsOnPaddedNoiseAndTheLatentIsCropped) {
  // 99 frames and a bit: T = 100.
  models.duration = static_cast<float>(99 * 3072 + 200) / 44100.0f;
  auto synth = synthesizer(VE::aneBucketed(Q::int4));
  const auto result = synth.infer("Hello", "en", voice, 3, 1.0f);
  const auto calls = models.estimatorRecords();
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.shape, (std::vector<int64_t>{1, 144, 128}));
    EXPECT_EQ(std::count(call.mask.begin(), call.mask.begin() + 100, 1.0f), 100);
    EXPECT_EQ(std::count(call.mask.begin() + 100, call.mask.end(), 0.0f), 28);
  }
  for (int c = 0; c < 144; ++c) {
    for (int t = 100; t < 128; ++t) ASSERT_EQ(calls[0].noisy[static_cast<size_t>(c * 128 + t)], 0.0f) << c << "," << t;
  }
  EXPECT_EQ(models.vocoderShapes.back(), (std::vector<int64_t>{1, 144, 100}));
  // The cropped latent is the first 100 frames of each channel after the three steps.
  const auto& latent = models.vocoderLatents.back();
  for (int c : {0, 77, 143}) {
    for (int t : {0, 50, 99}) {
      EXPECT_FLOAT_EQ(latent[static_cast<size_t>(c * 100 + t)],
                      calls[0].noisy[static_cast<size_t>(c * 128 + t)] + 1 * 3 + 2 * 3 + 3 * 3);
    }
  }
  EXPECT_EQ(result.samples.size(), static_cast<size_t>(models.duration * 44100.0f));
}

TEST_F(Supertonic3SynthesizerTest, StepsAreFedBackWithTheirIndex) {
  Supertonic3RandomSource reference(11);
  // Drawing from a source with the same seed (11) and the same sample rate, chunk size,
  // compression factor and latent dim reproduces exactly the noise the synthesizer draws for a 1 s
  // duration.
  const auto noise = Supertonic3LatentSampler::sampleNoisyLatent({1.0f}, 44100, 512, 6, 24, [&] { return reference.next(); });
  // No step: the noise goes to the vocoder unchanged.
  synthesizer().infer("Hello", "en", voice, 0, 1.0f);
  EXPECT_TRUE(models.estimatorRecords().empty());
  EXPECT_EQ(models.vocoderLatents.back(), noise.noisyLatent);

  // One step: current 0 of total 1; the same seed gives the same noise.
  synthesizer().infer("Hello", "en", voice, 1, 1.0f);
  auto calls = models.estimatorRecords();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].step, 0.0f);
  EXPECT_EQ(calls[0].total, 1.0f);
  EXPECT_EQ(calls[0].noisy, noise.noisyLatent);

  models.estimatorCalls.clear();
  synthesizer().infer("Hello", "en", voice, 3, 1.0f);
  calls = models.estimatorRecords();
  ASSERT_EQ(calls.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(calls[static_cast<size_t>(i)].step, static_cast<float>(i));
    EXPECT_EQ(calls[static_cast<size_t>(i)].total, 3.0f);
  }
  // A negative step count is rejected with invalid_argument, not a Supertonic3Error.
  EXPECT_THROW(synthesizer().infer("Hello", "en", voice, -1, 1.0f), std::invalid_argument);
}

// A synthesizer built without an explicit random source must still draw new noise on each call,
// and that noise must be finite.
TEST_F(Supertonic3SynthesizerTest, NoiseDiffersBetweenCallsAndShortAudioIsKeptWhole) {
  auto synth = Supertonic3Synthesizer(store(VE::dynamic(Q::int8)), generatedProcessor());
  synth.infer("Hello", "en", voice, 1, 1.0f);
  synth.infer("Hello", "en", voice, 1, 1.0f);
  const auto calls = models.estimatorRecords();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0].noisy, calls[1].noisy);
  EXPECT_TRUE(std::all_of(calls[0].noisy.begin(), calls[0].noisy.end(), [](float v) { return std::isfinite(v); }));

  // The vocoder returns fewer samples than the duration asks for. The output keeps all 1000
  // samples and is not padded to 44100.
  models.vocoderSamples = 1000;
  EXPECT_EQ(synth.infer("Hello", "en", voice, 1, 1.0f).samples.size(), 1000u);
}

// Language is checked on a loaded store, so the first error is unsupportedLanguage. Unloading the
// shared store afterwards makes the same synthesizer fail with notInitialized.
TEST_F(Supertonic3SynthesizerTest, MissingModelsAndBadLanguagesFail) {
  auto s = store(VE::dynamic(Q::int8));
  Supertonic3Synthesizer synth(s, generatedProcessor());
  EXPECT_EQ(errorOf([&] { synth.infer("Hello", "zh", voice, 1, 1.0f); }).kind(), Kind::unsupportedLanguage);
  s->unload();
  EXPECT_EQ(errorOf([&] { synth.infer("Hello", "en", voice, 1, 1.0f); }).kind(), Kind::notInitialized);
}

// ---- model store ----

TEST_F(Supertonic3Test, TheStoreUsesTheCacheAndLoadsBucketsOnFirstUse) {
  sonalith::testing::copyGeneratedRepository(root());
  Supertonic3ModelStore s(root(), Units::all, VE::default_());
  // Before the first loadIfNeeded call, every accessor, including repoDir, throws notInitialized.
  EXPECT_EQ(errorOf([&] { s.textEncoder(); }).kind(), Kind::notInitialized);
  EXPECT_EQ(errorOf([&] { s.repoDir(); }).kind(), Kind::notInitialized);
  EXPECT_EQ(errorOf([&] { s.vectorEstimator(10); }).kind(), Kind::notInitialized);
  {
    // One capture at a time: each replaces the log sink.
    LogCapture downloads("Supertonic3ResourceDownloader");
    s.loadIfNeeded();
    EXPECT_TRUE(logged(downloads, "Supertonic-3 assets found in cache at " + repo().string()));
  }
  // A full cache sends no request to the hub.
  EXPECT_TRUE(hub.requests().empty());
  LogCapture log("Supertonic3ModelStore");
  s.unload();
  s.loadIfNeeded();
  EXPECT_EQ(s.repoDir(), repo());
  EXPECT_EQ(s.unicodeIndexerURL(), repo() / "unicode_indexer.json");
  // A load brings in the fixed models but not the estimator. The default choice here is the
  // bucketed int4 estimator, as the logged file name below shows, and its buckets are only loaded
  // when first asked for.
  EXPECT_TRUE(logged(log, "Loaded Vocoder.mlmodelc"));
  EXPECT_FALSE(logged(log, "VectorEstimator"));
  EXPECT_TRUE(logged(log, "Supertonic-3 models loaded in "));

  struct Case {
    int length, bucket;
  };
  // A length is rounded up to the next bucket size. 1 and 128 both fall in 128, 129 moves up to
  // 256, and 512 is the largest bucket.
  for (const auto& c : std::vector<Case>{{1, 128}, {128, 128}, {129, 256}, {512, 512}}) {
    const auto e = s.vectorEstimator(c.length);
    EXPECT_EQ(e.paddedLength, c.bucket) << c.length;
    EXPECT_EQ(e.model->configuration().computeUnits, Units::cpuAndNeuralEngine);
  }
  // Lengths 2 and 100 share the 128 bucket and get the same model object, and its file is logged
  // as loaded once.
  EXPECT_EQ(s.vectorEstimator(2).model, s.vectorEstimator(100).model);
  EXPECT_EQ(countLogged(log, "Loaded VectorEstimatorVariants/VectorEstimator_L128_int4.mlmodelc"), 1);
  // A length beyond the largest bucket throws with a message that names the length, the 512 limit
  // and the dynamic estimator as the way out.
  EXPECT_STREQ(errorOf([&] { s.vectorEstimator(513); }).what(),
               "Supertonic3 vector_estimator inference failed: latent length 513 exceeds largest ANE bucket 512; "
               "use a dynamic VectorEstimator");
  EXPECT_EQ(s.textEncoder()->configuration().computeUnits, Units::all);

  // After unload the models are gone but repoDir still answers. Reloading loads the text encoder
  // again, and buckets load again on their next use.
  s.unload();
  EXPECT_EQ(errorOf([&] { s.vocoder(); }).kind(), Kind::notInitialized);
  EXPECT_EQ(s.repoDir(), repo());
  s.loadIfNeeded();
  EXPECT_EQ(countLogged(log, "Loaded TextEncoder.mlmodelc"), 2);
  EXPECT_NE(s.vectorEstimator(1).model, nullptr);
  EXPECT_EQ(countLogged(log, "Loaded VectorEstimatorVariants/VectorEstimator_L128_int4.mlmodelc"), 2);
}

TEST_F(Supertonic3Test, ComputeUnitsFollowTheChoice) {
  sonalith::testing::copyGeneratedRepository(root());
  struct Case {
    VE choice;
    Units units;
    Units estimator;
  };
  // The text encoder, duration predictor and vocoder always use the requested compute units. The
  // estimator is moved to cpuAndGPU for dynamic and fp16 choices, or to cpuAndNeuralEngine for
  // bucketed ones, except that cpuOnly is kept as requested.
  for (const auto& c : std::vector<Case>{{VE::dynamic(Q::int8), Units::all, Units::cpuAndGPU},
                                         {VE::dynamic(Q::int8), Units::cpuOnly, Units::cpuOnly},
                                         {VE::aneBucketed(Q::int4), Units::cpuAndGPU, Units::cpuAndNeuralEngine},
                                         {VE::aneBucketed(Q::int4), Units::cpuOnly, Units::cpuOnly},
                                         {VE::fp16Dynamic(), Units::cpuAndGPU, Units::cpuAndGPU}}) {
    const auto s = store(c.choice, c.units);
    for (const auto& model : {s->textEncoder(), s->durationPredictor(), s->vocoder()}) {
      EXPECT_EQ(model->configuration().computeUnits, c.units);
    }
    EXPECT_EQ(s->vectorEstimator(20).model->configuration().computeUnits, c.estimator);
  }
}

TEST_F(Supertonic3Test, TtsJsonReplacesTheDefaultsAndABadOneFailsTheLoad) {
  const auto folder = sonalith::testing::copyGeneratedRepository(root());
  const auto configFile = folder / "tts.json";
  {
    // Values in tts.json replace the built-in defaults. Here the sample rate is set to 24000.
    parlune::testing::writeFile(configFile, R"({"ae": {"sample_rate": 24000, "base_chunk_size": 512},
                                               "ttl": {"chunk_compress_factor": 6, "latent_dim": 24}})");
    EXPECT_EQ(store(VE::dynamic(Q::int8))->config().ae.sampleRate, 24000);
  }
  // A configuration that does not decode is no ground for guessing: no hub holds the
  // repository, so the load ends naming the file.
  parlune::testing::writeFile(configFile, R"({"ae": {"sample_rate": 24000, "base_chunk_size": 512},
                                             "ttl": {"chunk_compress_factor": 6}})");
  Supertonic3ModelStore s(root(), Units::all, VE::dynamic(Q::int8));
  try {
    // With latent_dim missing, decoding fails. The fixture's hub holds nothing, so the repair
    // cannot fetch the file again, and the load fails with the path of tts.json.
    s.loadIfNeeded();
    ADD_FAILURE() << "loaded a configuration without latent_dim";
  } catch (const ModelHub::ModelLoadError& e) {
    EXPECT_EQ(e.path(), configFile);
    EXPECT_NE(std::string(e.what()).find("'tts.json' at " + configFile.string() + " failed to load ("),
              std::string::npos)
        << e.what();
  }
}

// A cache that lost its configuration, and no hub to fetch it from: the shared load error names
// the file, where it belongs and the repository it was to come from. With the hub back the same
// manager fetches that file alone and loads.
TEST_F(Supertonic3Test, AConfigurationMissingWithoutAHubIsALoadErrorNamingFileAndRepository) {
  // The repository is served, but the registry is pointed at a closed address first, so the first
  // initialize cannot reach it.
  sonalith::testing::serveGeneratedRepository(hub);
  const auto folder = sonalith::testing::copyGeneratedRepository(root());
  fs::remove(folder / "tts.json");
  ModelRegistry::setBaseURL(parlune::testing::TestHubServer::closedBaseURL());
  Supertonic3Manager manager(root(), Units::cpuOnly, VE::dynamic(Q::int8));
  parlune::testing::expectUnreachableRepair([&] { manager.initialize(); }, folder / "tts.json",
                                            sonalith::testing::supertonicHubRepo);
  EXPECT_FALSE(manager.isAvailable());

  ModelRegistry::setBaseURL(hub.baseURL());
  hub.clearLog();
  manager.initialize();
  EXPECT_TRUE(manager.isAvailable());
  // After the failed attempt, the next initialize only needs the missing configuration, so
  // tts.json is the only file requested.
  parlune::testing::expectFetchedAlone(hub, "tts.json");
}

TEST_F(Supertonic3Test, ABundleTheRuntimeRefusesIsCorrupted) {
  const auto folder = sonalith::testing::copyGeneratedRepository(root());
  // Replacing the vocoder's manifest with text makes the runtime reject the bundle when it loads.
  parlune::testing::writeFile(folder / "Vocoder.mlmodelc" / "coremldata.bin", "not a manifest");
  Supertonic3ModelStore s(root(), Units::all, VE::dynamic(Q::int8));
  // No hub holds the repository, so the repair ends with the engine's error as the cause.
  const auto e = errorOf([&] {
    try {
      s.loadIfNeeded();
    } catch (const ModelHub::ModelLoadError& failed) {
      EXPECT_EQ(failed.path(), folder / "Vocoder.mlmodelc");
      // Rethrowing the cause lets errorOf check the engine's own error under the shared load
      // error.
      std::rethrow_exception(failed.cause());
    }
  });
  EXPECT_EQ(e.kind(), Kind::corruptedModel);
  EXPECT_EQ(e.subject(), "Vocoder.mlmodelc");
  // What loaded before stays; the next call tries again.
  EXPECT_NO_THROW(s.textEncoder());
  EXPECT_ANY_THROW(s.loadIfNeeded());
}

// ---- downloads through the loopback hub ----

TEST_F(Supertonic3Test, TheVariantsFilesAreFetchedOnceAndACutDownloadResumes) {
  sonalith::testing::serveGeneratedRepository(hub);
  // Given the "dyn-int8" choice, only the int8 variant bundle is downloaded. The plain estimator
  // bundle, the L128 variant and the voice styles stay absent until they are asked for.
  const auto folder = Downloader::ensureModels(root(), std::string("dyn-int8"));
  EXPECT_EQ(folder, repo());
  EXPECT_TRUE(fs::exists(folder / "VectorEstimatorVariants/VectorEstimator_int8.mlmodelc/model.onnx"));
  EXPECT_FALSE(fs::exists(folder / "VectorEstimator.mlmodelc"));
  EXPECT_FALSE(fs::exists(folder / "VectorEstimatorVariants/VectorEstimator_L128_int4.mlmodelc"));
  EXPECT_FALSE(fs::exists(folder / "voice_styles"));
  hub.clearLog();
  // A second call on a complete folder makes no requests.
  Downloader::ensureModels(root(), std::string("dyn-int8"));
  EXPECT_TRUE(hub.requests().empty());

  // A bundle without its manifest is not there yet: the download runs and completes it.
  fs::remove(folder / "Vocoder.mlmodelc" / "coremldata.bin");
  Downloader::ensureModels(root(), std::string("dyn-int8"));
  // Only the missing manifest is requested again, once. The rest of the bundle is not downloaded
  // again.
  EXPECT_EQ(hub.requestsFor("resolve/main/Vocoder.mlmodelc/coremldata.bin").size(), 1u);
  EXPECT_TRUE(fs::exists(folder / "Vocoder.mlmodelc" / "coremldata.bin"));
}

TEST_F(Supertonic3Test, AVoiceDownloadFetchesOnlyItsFile) {
  sonalith::testing::serveGeneratedRepository(hub);
  LogCapture log("Supertonic3ResourceDownloader");
  // Loading one voice fetches only its style file and decodes its values. The loop below checks
  // that no other voice was requested or written.
  const auto style = Downloader::loadVoiceStyle(Supertonic3Voice::m2, root());
  EXPECT_EQ(style.name, "M2");
  EXPECT_FLOAT_EQ(style.dpValues[0], 0.7f);
  EXPECT_EQ(hub.requestsFor("resolve/main/voice_styles/M2.json").size(), 1u);
  for (const auto voice : allSupertonic3Voices) {
    if (voice == Supertonic3Voice::m2) continue;
    EXPECT_TRUE(hub.requestsFor("resolve/main/" + fileName(voice)).empty()) << fileName(voice);
    EXPECT_FALSE(fs::exists(repo() / fileName(voice)));
  }
  hub.clearLog();
  // A voice already in the cache returns its path without a request and logs that it was found.
  EXPECT_EQ(Downloader::downloadVoiceStyle(Supertonic3Voice::m2, root()), repo() / "voice_styles/M2.json");
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_TRUE(logged(log, "Supertonic-3 voice M2 found in cache"));

  hub.removeFile(sonalith::testing::supertonicHubRepo, "voice_styles/M3.json");
  // With the file removed from the hub, the download ends without a file and throws downloadFailed
  // with the voice named.
  const auto missing = errorOf([&] { Downloader::downloadVoiceStyle(Supertonic3Voice::m3, root()); });
  EXPECT_STREQ(missing.what(), "Supertonic3 download failed: voice M3 missing after download");
}

TEST_F(Supertonic3Test, AnUnreachableHubFailsTheDownload) {
  // Both the full model download and a single voice download report downloadFailed when the hub
  // does not answer, and the message starts with the download prefix.
  ModelRegistry::setBaseURL("http://127.0.0.1:1");
  const auto e = errorOf([&] { Supertonic3Manager::downloadAndCreate(root(), Units::all, VE::default_()); });
  EXPECT_EQ(e.kind(), Kind::downloadFailed);
  EXPECT_EQ(std::string(e.what()).rfind("Supertonic3 download failed: ", 0), 0u);
  EXPECT_EQ(errorOf([&] { Downloader::downloadVoiceStyle(Supertonic3Voice::f1, root()); }).kind(), Kind::downloadFailed);
}

// ---- manager on scripted models ----

class Supertonic3ManagerTest : public Supertonic3Test {
 protected:
  sonalith::testing::ScriptedSupertonicRepository models{root()};
  const Supertonic3VoiceStyle voice = sonalith::testing::generatedVoice("M1");
  Supertonic3Manager manager{root(), Units::cpuOnly, VE::dynamic(Q::int8), 5};
};

TEST_F(Supertonic3ManagerTest, ChunksAreJoinedWithSilences) {
  // Synthesizing before initialize fails with notInitialized, and the manager reports itself
  // unavailable.
  EXPECT_EQ(errorOf([&] { manager.synthesize("Hello", "en", voice); }).kind(), Kind::notInitialized);
  EXPECT_FALSE(manager.isAvailable());
  LogCapture log("Supertonic3Manager");
  manager.initialize();
  EXPECT_TRUE(manager.isAvailable());
  EXPECT_TRUE(logged(log, "Supertonic-3 ready (compute units: cpuOnly)"));
  // Empty text and text that is only whitespace are both rejected as emptyText before any model
  // runs.
  for (const std::string blank : {"", "  \n\t "}) {
    EXPECT_EQ(errorOf([&] { manager.synthesize(blank, "en", voice); }).kind(), Kind::emptyText);
  }
  const auto zh = errorOf([&] { manager.synthesize("Hello", "zh", voice); });
  EXPECT_EQ(zh.kind(), Kind::unsupportedLanguage);
  EXPECT_EQ(zh.subject(), "zh");

  const auto one = manager.synthesize("Hello", "en", voice, 2, 1.0f, 0.05f);
  EXPECT_EQ(one.samples.size(), 44100u);
  EXPECT_FLOAT_EQ(one.duration, 1.0f);

  models.duration = 0.5f;
  // Each paragraph becomes a chunk of 0.5 × 44100 = 22050 samples. The two gaps of 0.05 × 44100 =
  // 2205 zeros give 3 × 22050 + 2 × 2205 samples in total, and a duration of 1.5 + 0.1 s.
  const auto three = manager.synthesize("One.\n\nTwo.\n\nThree.", "en", voice, 2, 1.0f, 0.05f);
  ASSERT_EQ(three.samples.size(), 3u * 22050u + 2u * 2205u);
  EXPECT_FLOAT_EQ(three.duration, 0.5f * 3 + 0.1f);
  // The gaps start at 22050 and at 2 × 22050 + 2205, which is just after the first and second
  // chunks.
  for (size_t gap : {22050u, 2u * 22050u + 2205u}) {
    EXPECT_TRUE(std::all_of(three.samples.begin() + gap, three.samples.begin() + gap + 2205, [](float v) { return v == 0; }));
    // Masked frames gained 1 x 2 + 2 x 2: the chunks' audio is not silent.
    EXPECT_NE(three.samples[gap - 1], 0.0f);
    EXPECT_NE(three.samples[gap + 2205], 0.0f);
  }
  // A silence of 0 joins the chunks with no gap. A negative silence is rejected with
  // invalid_argument.
  EXPECT_EQ(manager.synthesize("One.\n\nTwo.", "en", voice, 1, 1.0f, 0.0f).samples.size(), 2u * 22050u);
  EXPECT_THROW(manager.synthesize("One.", "en", voice, 1, 1.0f, -0.1f), std::invalid_argument);
}

// Settings the engine cannot use are refused before any model runs: an infinite or huge silence
// would ask for unbounded memory, steps beyond the bound only time, a NaN speed NaN durations.
TEST_F(Supertonic3ManagerTest, SettingsOutsideWhatTheEngineUsesAreRefused) {
  manager.initialize();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    int steps;
    float speed, silence;
    std::string message;
  } cases[] = {
      {-1, 1.0f, 0.05f, "totalSteps must be from 0 to 1000 (got -1)"},
      {1001, 1.0f, 0.05f, "totalSteps must be from 0 to 1000 (got 1001)"},
      {100000, 1.0f, 0.05f, "totalSteps must be from 0 to 1000 (got 100000)"},
      {2, std::nanf(""), 0.05f, "speed must be a finite number (got nan)"},
      {2, inf, 0.05f, "speed must be a finite number (got inf)"},
      {2, 1.0f, inf, "silenceDuration must be a finite number of seconds from 0 to 60.0 (got inf)"},
      {2, 1.0f, 1e9f, "silenceDuration must be a finite number of seconds from 0 to 60.0 (got 1e+09)"},
      {2, 1.0f, std::nanf(""), "silenceDuration must be a finite number of seconds from 0 to 60.0 (got nan)"},
      {2, 1.0f, -0.1f, "silenceDuration must be a finite number of seconds from 0 to 60.0 (got -0.1)"},
  };
  for (const auto& c : cases) {
    try {
      manager.synthesize("One.\n\nTwo.", "en", voice, c.steps, c.speed, c.silence);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // All cases were refused before the duration predictor ran, since it is the first model to
  // receive text ids.
  EXPECT_TRUE(models.textIds.empty()) << "no model ran";
  // A speed of 0 or below still acts as the least speed.
  EXPECT_EQ(manager.synthesize("Hello", "en", voice, 1, -1.0f, 60.0f).samples.size(), 20u * 44100u);
}

// Each chunk's audio goes straight into the result, sized once: no chunk's vocoder output is
// still held when the next chunk is voiced, and the result holds no room beyond its samples.
TEST_F(Supertonic3ManagerTest, EachChunkGoesStraightIntoTheResult) {
  manager.initialize();
  models.duration = 0.5f;
  const auto result = manager.synthesize("One.\n\nTwo.\n\nThree.\n\nFour.\n\nFive.", "en", voice, 1, 1.0f, 0.05f);
  ASSERT_EQ(result.samples.size(), 5u * 22050u + 4u * 2205u);
  // Capacity equal to size shows the result was allocated once at its final length and never grew.
  EXPECT_EQ(result.samples.capacity(), result.samples.size());
  // The count of live vocoder outputs is zero each time the vocoder is called and after synthesis
  // ends, so no chunk's output is held across chunks.
  EXPECT_EQ(models.liveWavsAtVocoder, std::vector<int>(5, 0));
  EXPECT_EQ(*models.liveWavs, 0);
  EXPECT_EQ(models.textIds.size(), 5u) << "one duration prediction a chunk";
}

TEST_F(Supertonic3ManagerTest, TheConfiguredSampleRateSetsSilencesAndCuts) {
  // With a sample rate of 24000 in tts.json, chunk lengths and silences are both counted at 24000
  // Hz. The chunk is 12000 samples and the gap is 0.05 × 24000 = 1200 zeros.
  parlune::testing::writeFile(models.folder() / "tts.json",
                              R"({"ae": {"sample_rate": 24000, "base_chunk_size": 512},
                                  "ttl": {"chunk_compress_factor": 6, "latent_dim": 24}})");
  manager.initialize();
  models.duration = 0.5f;
  const auto result = manager.synthesize("One.\n\nTwo.", "en", voice, 1, 1.0f, 0.05f);
  ASSERT_EQ(result.samples.size(), 2u * 12000u + 1200u);
  EXPECT_TRUE(std::all_of(result.samples.begin() + 12000, result.samples.begin() + 13200, [](float v) { return v == 0; }));
  EXPECT_NE(result.samples[13200], 0.0f);
  // 0.5 s at 24000 Hz is 12000 samples: four frames of 3072.
  EXPECT_EQ(models.vocoderShapes.back(), (std::vector<int64_t>{1, 144, 4}));
}

TEST_F(Supertonic3ManagerTest, InitializeLoadsOnceAndCleanupStopsASynthesisUnderWay) {
  LogCapture log("Supertonic3ModelStore");
  manager.initialize();
  // A second initialize on a loaded manager loads nothing, so the text encoder is logged only
  // once.
  manager.initialize();
  EXPECT_EQ(countLogged(log, "Loaded TextEncoder.mlmodelc"), 1);
  manager.cleanup();
  EXPECT_FALSE(manager.isAvailable());
  EXPECT_EQ(errorOf([&] { manager.synthesize("Hello", "en", voice); }).kind(), Kind::notInitialized);
  manager.initialize();
  EXPECT_EQ(countLogged(log, "Loaded TextEncoder.mlmodelc"), 2);

  // A cleanup while the first chunk runs: its next model is gone.
  models.onDuration = [this] { manager.cleanup(); };
  EXPECT_EQ(errorOf([&] { manager.synthesize("One.\n\nTwo.", "en", voice); }).kind(), Kind::notInitialized);
  models.onDuration = nullptr;
  EXPECT_FALSE(manager.isAvailable());
}

TEST(Supertonic3ChunkPlan, LimitsFollowTheLanguageAndEveryChunkFitsTheModels) {
  const auto processor = generatedProcessor();
  std::string korean, english;
  const std::vector<std::string> syllables{"\uAC00", "\uB098", "\uB2E4", "\uB77C", "\uB9C8", "\uBC14", "\uC0AC"};
  // Seven syllables, with a space at every sixth position, are repeated until the text has at
  // least 100 graphemes. That is more than one chunk can hold in either language, so the plan must
  // split it.
  for (int i = 0; graphemeCount(korean) < 100; ++i) korean += (i % 6 == 5) ? " " : syllables[static_cast<size_t>(i) % 7];
  for (int i = 0; graphemeCount(english) < 100; ++i) english += (i % 6 == 5) ? " " : std::string(1, "abcdefg"[i % 7]);
  // The chunk limit in graphemes depends on the language: 57 for Korean and Japanese, 70 for
  // English. Every chunk must also encode to at most 128 identifiers.
  for (const auto& [text, language, limit] : std::vector<std::tuple<std::string, std::string, size_t>>{
           {korean, "ko", 57}, {korean, "ja", 57}, {english, "en", 70}}) {
    const auto chunks = Supertonic3Manager::planChunks(text, language, processor);
    EXPECT_GE(chunks.size(), 2u) << language;
    for (const auto& chunk : chunks) {
      EXPECT_LE(graphemeCount(chunk), limit) << language << ": " << chunk;
      EXPECT_LE(processor.identifiers(chunk, language).size(), 128u);
    }
  }
  // 57 syllables of three jamo each grow past 128 scalars: cut again, at characters, nothing lost.
  std::string word;
  for (int i = 0; i < 57; ++i) word += "\uD55C";
  const auto parts = Supertonic3Manager::planChunks(word, "ko", processor);
  ASSERT_GE(parts.size(), 2u);
  std::string joined;
  for (const auto& part : parts) {
    EXPECT_LE(processor.identifiers(part, "ko").size(), 128u);
    joined += part;
  }
  EXPECT_EQ(joined, word);
  // Words are kept whole where they fit.
  std::string words;
  // There are 14 words of three syllables, separated by spaces. A chunk of k whole words has 3k +
  // (k − 1) = 4k − 1 graphemes, which is always 3 mod 4, so a part that splits a word breaks this
  // check.
  for (int i = 0; i < 14; ++i) words += (i ? " " : "") + std::string("\uD55C\uD55C\uD55C");
  for (const auto& part : Supertonic3Manager::planChunks(words, "ko", processor)) {
    EXPECT_EQ(graphemeCount(part) % 4, 3u) << part;
  }
  // One character too long to encode is refused, not cut; the message counts characters as the
  // user wrote them, against the language's chunk length.
  const auto marked = [](const std::string& base, int marks) {
    std::string s = base;
    for (int i = 0; i < marks; ++i) s += "\u0301";
    return s;
  };
  // Each text holds a single grapheme with so many combining marks that it cannot be encoded
  // within the limit. The error counts it as 1 char and gives the language's limit.
  for (const auto& [text, language, message] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {marked("a", 150), "en", "Supertonic3 input chunk has 1 chars; max chunk length is 70."},
           {"ok " + marked("e", 210), "en", "Supertonic3 input chunk has 1 chars; max chunk length is 70."},
           {marked("\uAC00", 140), "ko", "Supertonic3 input chunk has 1 chars; max chunk length is 57."}}) {
    const auto tooLong = errorOf([&] { Supertonic3Manager::planChunks(text, language, processor); });
    EXPECT_EQ(tooLong.kind(), Kind::textTooLong) << tooLong.what();
    EXPECT_STREQ(tooLong.what(), message.c_str());
  }
}

// ---- whole syntheses through ONNX Runtime ----

struct Spoken {
  const char* language;
  std::string text;
};

class Supertonic3EndToEndTest : public Supertonic3Test, public ::testing::WithParamInterface<std::tuple<Spoken, VE>> {};

TEST_P(Supertonic3EndToEndTest, SpeaksThroughTheHubAndTheRuntime) {
  const auto& [spoken, choice] = GetParam();
  sonalith::testing::serveGeneratedRepository(hub);
  // Here the repository is served by the hub rather than copied, so initialize and the voice load
  // go through the downloader.
  Supertonic3Manager manager(root(), Units::all, choice, 9);
  manager.initialize();
  const auto voice = Downloader::loadVoiceStyle(Supertonic3Voice::m1, root());
  constexpr int steps = 3;
  constexpr float speed = 1.25f;
  const auto result = manager.synthesize(spoken.text, spoken.language, voice, steps, speed, 0.05f);

  // Every chunk is as long as its encoded text makes it: 0.04 s a scalar plus 0.6 s for M1.
  const auto processor = generatedProcessor();
  const auto chunks = Supertonic3Manager::planChunks(spoken.text, spoken.language, processor);
  ASSERT_GE(chunks.size(), 2u);
  size_t offset = 0;
  float total = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (i > 0) {
      ASSERT_LE(offset + 2205, result.samples.size());
      EXPECT_TRUE(std::all_of(result.samples.begin() + offset, result.samples.begin() + offset + 2205,
                              [](float v) { return v == 0; }));
      offset += 2205;
      total += 0.05f;
    }
    // The scalar count is capped at 128, the encoded width, before the expected duration is
    // computed. Dividing by speed 1.25 and applying the 0.05 s floor follows the same rule that
    // the synthesizer tests check.
    const auto scalars = std::min<int>(static_cast<int>(processor.identifiers(chunks[i], spoken.language).size()), 128);
    const float duration = std::max(sonalith::testing::generatedDuration(scalars, 6) / speed, 0.05f);
    const auto samples = static_cast<size_t>(duration * 44100.0f);
    ASSERT_LE(offset + samples, result.samples.size()) << chunks[i];
    // Each 3072-sample frame carries one latent value: its noise plus what the steps added.
    for (size_t s = 0; s < samples; s += sonalith::testing::generatedFrame) {
      const float value = result.samples[offset + s];
      EXPECT_LT(std::abs(value - sonalith::testing::generatedGain(steps)), 6.0f) << chunks[i] << " at " << s;
      const size_t frameEnd = std::min(samples, s + sonalith::testing::generatedFrame);
      EXPECT_EQ(result.samples[offset + frameEnd - 1], value);
    }
    offset += samples;
    total += duration;
  }
  // The walk over chunks and gaps must account for every sample, with nothing left over at the
  // end.
  EXPECT_EQ(offset, result.samples.size());
  EXPECT_NEAR(result.duration, total, 1e-4);
}

// Joins the given number of copies with single spaces. This makes each text long enough for the
// planner to split it into at least two chunks.
std::string repeated(const std::string& sentence, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += (i ? " " : "") + sentence;
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    LanguagesAndEstimators, Supertonic3EndToEndTest,
    ::testing::Combine(
        ::testing::Values(Spoken{"en", repeated("The quick brown fox jumps over the lazy dog.", 3)},
                          Spoken{"ko", repeated("\uC548\uB155\uD558\uC138\uC694. \uBC18\uAC11\uC2B5\uB2C8\uB2E4.", 6)},
                          Spoken{"ja", repeated("\u3053\u3093\u306B\u3061\u306F\u3002\u3042\u308A\u304C\u3068\u3046\u3054\u3056\u3044\u307E\u3059\u3002", 5)}),
        ::testing::Values(VE::dynamic(Q::int8), VE::aneBucketed(Q::int4))),
    [](const auto& info) {
      // Builds test names such as en_dynamic or ko_bucketed from the language and the estimator
      // kind.
      return std::string(std::get<0>(info.param).language) +
             (std::get<1>(info.param).kind() == VE::Kind::dynamic ? "_dynamic" : "_bucketed");
    });

TEST_F(Supertonic3Test, TheHalfPrecisionEstimatorSpeaksToo) {
  sonalith::testing::copyGeneratedRepository(root());
  // This test uses a copied repository, so the empty request log at the end shows the fp16
  // estimator loaded from the cache alone.
  Supertonic3Manager manager(root(), Units::all, VE::fp16Dynamic(), 3);
  manager.initialize();
  const auto result = manager.synthesize("Hello", "en", sonalith::testing::generatedVoice("F1"), 2, 1.0f, 0.05f);
  const float duration = sonalith::testing::generatedDuration(15, 1);
  EXPECT_FLOAT_EQ(result.duration, duration);
  ASSERT_EQ(result.samples.size(), static_cast<size_t>(duration * 44100.0f));
  // Only the first sample is compared with the gain from two steps. The length check above already
  // pins the duration.
  EXPECT_LT(std::abs(result.samples[0] - sonalith::testing::generatedGain(2)), 6.0f);
  EXPECT_TRUE(hub.requests().empty());
}

}  // namespace
