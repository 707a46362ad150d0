/*
 * Exercises the CAM++ speaker embedder and its model loader from several sides: real embeddings
 * from the generated model package, compiling a source package and naming the first missing model,
 * how input samples are scaled and outputs normalized (seen through scripted models),
 * serialization of concurrent calls, refusal of audio too short for one feature frame, errors for
 * missing outputs, the cosine helper, and downloading from a loopback hub. Most tests share the
 * one embedder built by generated(), which later tests also use as the reference to compare
 * against. The hub fixture points ModelRegistry at its server in SetUp and must reset it in
 * TearDown, so the base URL never leaks into other tests.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "Sonalith/Catalog/ModelRegistry.hpp"
#include "Sonalith/Catalog/Repo.hpp"
#include "Sonalith/Shared/ASRError.hpp"
#include "Sonalith/Shared/AudioConverter.hpp"
#include "Base/Environment.hpp"
#include "Sonalith/Speaker/CampPlusEmbedder.hpp"
#include "tests/Sonalith/Shared/AudioTestFiles.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/ScriptedModels.hpp"
#include "tests/support/SpeakerTimeline.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TestHubServer.hpp"

using namespace sonalith;
using parlune::testing::readFile;
using parlune::testing::ScriptedModel;
using parlune::testing::SpeakerTimeline;
using parlune::testing::speakerVoices;
using parlune::testing::TempDir;
using parlune::testing::testDataDir;
using parlune::testing::TestHubServer;
using F32 = platform::MultiArrayDataType;
namespace fs = std::filesystem;

namespace {

fs::path campPlusDir() { return testDataDir() / "campplus" / "campplus"; }

// A function-local static, so the package in campPlusDir() is loaded once per test process and
// every test compares against the same instance; C++ makes its first initialization thread-safe.
CampPlusEmbedder& generated() {
  static CampPlusEmbedder embedder(CampPlusModels::load(campPlusDir()));
  return embedder;
}

// Renders a timeline holding only speaker `index` from 0 to `seconds`, with the same total length;
// for example, voice(1, 0.025) is 25 ms of speaker 1.
std::vector<float> voice(int index, double seconds) { return SpeakerTimeline({{index, 0, seconds}}, seconds).audio(); }

// The cosine helper is a plain dot product (see the test below), so cosine(v, v) is the squared
// length and its root is the Euclidean norm.
float norm(const std::vector<float>& v) { return std::sqrt(CampPlusEmbedder::cosine(v, v)); }

// Returns the message of the ASRError that f throws, or the text "no ASRError" when f returns
// normally; any other exception type propagates and fails the test.
template <class F>
std::string asrFailure(F&& f) {
  try {
    f();
  } catch (const ASRError& e) {
    return e.what();
  }
  return "no ASRError";
}

}  // namespace

// The same speaker at 2 s and at 3.5 s must land within 1e-3 of cosine 1, while a different
// speaker must be within 0.01 of orthogonal.
TEST(CampPlusEmbedder, TellsVoicesApart) {
  auto& embedder = generated();
  const auto a = embedder.embed(voice(1, 2));
  const auto b = embedder.embed(voice(1, 3.5));
  const auto c = embedder.embed(voice(5, 2));
  ASSERT_EQ(a.size(), CampPlusEmbedder::embeddingDim);
  EXPECT_NEAR(norm(a), 1.0f, 1e-5);
  EXPECT_NEAR(CampPlusEmbedder::cosine(a, b), 1.0f, 1e-3);
  EXPECT_NEAR(CampPlusEmbedder::cosine(a, c), 0.0f, 1e-2);
}

TEST(CampPlusEmbedder, AFileIsConvertedTo16kMonoFirst) {
  TempDir dir("campplus-file");
  const auto path = dir / "voice.flac";
  const double pitch = speakerVoices()[3].pitchHz;
  // Two seconds of a stereo 44.1 kHz FLAC sine at speaker 3's pitch, so the file route must
  // downmix and resample before embedding.
  audio_test::writeAudioFile(path, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, 2, 44100 * 2,
                             [&](long i, int) { return audio_test::sine(pitch, 0.3, 44100, i); });
  auto& embedder = generated();
  const auto fromFile = embedder.embed(path);
  // Exact equality, so embedding a path must give the same floats as resampling to 16 kHz with
  // AudioConverter and embedding the samples.
  EXPECT_EQ(fromFile, embedder.embed(AudioConverter(16000.0).resampleAudioFile(path)));
  EXPECT_NEAR(CampPlusEmbedder::cosine(fromFile, embedder.embed(voice(3, 2))), 1.0f, 1e-3);
  EXPECT_ANY_THROW(embedder.embed(dir / "missing.flac"));
}

TEST(CampPlusModels, CompilesAPackageAndNamesAMissingModel) {
  // This folder holds no compiled models, yet load below still succeeds and matches the generated
  // embedder exactly, so load compiles a source package.
  EXPECT_FALSE(CampPlusModels::modelsExist(testDataDir() / "campplus" / "compile"));
  CampPlusEmbedder compiled(CampPlusModels::load(testDataDir() / "campplus" / "compile"));
  EXPECT_EQ(compiled.embed(voice(2, 2)), generated().embed(voice(2, 2)));

  TempDir empty("campplus-empty");
  // Models are checked in order: with nothing present, the preprocessor is named; once it is
  // copied in, the main model is named instead.
  EXPECT_EQ(asrFailure([&] { CampPlusModels::load(empty.path()); }),
            "ASR processing failed: CAM++ model not found: CamPlusPreprocessor");
  fs::copy(campPlusDir() / "CamPlusPreprocessor.mlmodelc", empty / "CamPlusPreprocessor.mlmodelc", fs::copy_options::recursive);
  EXPECT_EQ(asrFailure([&] { CampPlusModels::load(empty.path()); }),
            "ASR processing failed: CAM++ model not found: CamPlusPlus");
  const auto models = CampPlusModels::load(campPlusDir());
  // The preprocessor runs on the CPU only, while the main model may also use the GPU.
  EXPECT_EQ(models.preprocessor->configuration().computeUnits, platform::ComputeUnits::cpuOnly);
  EXPECT_EQ(models.model->configuration().computeUnits, platform::ComputeUnits::cpuAndGPU);
}

// Scripted stand-ins that show what the embedder hands over and answer what a test asks.
struct ScriptedCampPlus {
  // The preprocessor stub records the waveform it receives and answers with 1x2x80 features; the
  // model stub answers with whatever `output` holds at call time. Renaming either output lets a
  // test hit the missing-output errors.
  explicit ScriptedCampPlus(const fs::path& dir, std::string featuresName = "features",
                            std::string embeddingName = "embedding")
      : preprocessor(dir / "CamPlusPreprocessor.mlmodelc",
                     {.inputs = {{"waveform", F32::Float32, "1x1.."}}, .outputs = {{featuresName, F32::Float32, "1x1..x80"}}},
                     [this, featuresName](const platform::ScriptedCall& call) {
                       std::lock_guard lock(mutex);
                       waveform = call.inputs.at("waveform").toFloats();
                       return ScriptedModel::Outputs{{featuresName, platform::MultiArray({1, 2, 80}, F32::Float32)}};
                     }),
        model(dir / "CamPlusPlus.mlmodelc",
              {.inputs = {{"feats", F32::Float32, "1x1..x80"}}, .outputs = {{embeddingName, F32::Float16, "1x192"}}},
              [this, embeddingName](const platform::ScriptedCall&) {
                std::lock_guard lock(mutex);
                return ScriptedModel::Outputs{{embeddingName, output}};
              }) {}
  // Guards `waveform` and `output`, since the stubs read and write them from the embedder's call
  // while the test thread sets them.
  std::mutex mutex;
  std::vector<float> waveform;
  // Half-precision on purpose, so the embedder has to convert a Float16 output to floats.
  platform::MultiArray output{{1, 192}, F32::Float16};
  // Declared after the fields above, so `mutex`, `waveform` and `output` are constructed before
  // the stubs whose callbacks reach them through `this`.
  ScriptedModel preprocessor, model;
};

TEST(CampPlusEmbedder, ScalesSamplesAndNormalizesWhateverTheOutputType) {
  TempDir dir("campplus-scripted");
  ScriptedCampPlus scripted(dir.path());
  CampPlusEmbedder embedder(CampPlusModels::load(dir.path()));
  // An output of 3 at index 3 and -4 at index 7 has norm 5, so normalizing gives 0.6 and -0.8.
  for (int i = 0; i < 192; ++i) scripted.output.setValue(i, i == 3 ? 3.0 : i == 7 ? -4.0 : 0.0);
  const auto embedding = embedder.embed(std::vector<float>{1.0f, -0.5f, 0.25f});
  // Samples are scaled by 32768 before reaching the model: 1.0 becomes 32768, -0.5 becomes -16384
  // and 0.25 becomes 8192.
  EXPECT_EQ(scripted.waveform, (std::vector<float>{32768.0f, -16384.0f, 8192.0f}));
  ASSERT_EQ(embedding.size(), 192u);
  EXPECT_FLOAT_EQ(embedding[3], 0.6f);
  EXPECT_FLOAT_EQ(embedding[7], -0.8f);

  for (int i = 0; i < 192; ++i) scripted.output.setValue(i, 0.0);
  // An all-zero model output comes back as all zeros rather than NaN.
  EXPECT_EQ(embedder.embed(std::vector<float>(10, 0.1f)), std::vector<float>(192, 0.0f));
}

TEST(CampPlusEmbedder, EmbedsOneClipAtATime) {
  TempDir dir("campplus-serial");
  // `inside` counts preprocessor calls in flight and `most` keeps the highest count seen.
  std::atomic<int> inside{0}, most{0};
  ScriptedModel preprocessor(dir / "CamPlusPreprocessor.mlmodelc",
                             {.inputs = {{"waveform", F32::Float32, "1x1.."}}, .outputs = {{"features", F32::Float32, "1x1..x80"}}},
                             [&](const platform::ScriptedCall&) {
                               most = std::max(most.load(), ++inside);
                               // The 5 ms pause widens each call, so overlapping calls from
                               // different threads would be seen in `inside`.
                               std::this_thread::sleep_for(std::chrono::milliseconds(5));
                               --inside;
                               return ScriptedModel::Outputs{{"features", platform::MultiArray({1, 2, 80}, F32::Float32)}};
                             });
  ScriptedModel model(dir / "CamPlusPlus.mlmodelc",
                      {.inputs = {{"feats", F32::Float32, "1x1..x80"}}, .outputs = {{"embedding", F32::Float32, "1x192"}}},
                      [](const platform::ScriptedCall&) {
                        return ScriptedModel::Outputs{{"embedding", platform::MultiArray({1, 192}, F32::Float32)}};
                      });
  CampPlusEmbedder embedder(CampPlusModels::load(dir.path()));
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      for (int k = 0; k < 5; ++k) embedder.embed(std::vector<float>(400, 0.1f));
    });
  }
  for (auto& t : callers) t.join();
  // Four threads times five clips gives 20 preprocessor calls, none of them lost.
  EXPECT_EQ(preprocessor.callCount(), 20);
  // A peak of 1 means no two preprocessor calls ever overlapped, so embed runs one clip at a time.
  EXPECT_EQ(most.load(), 1);
}

// Audio with nothing to embed is the audio error, not the model's complaint about its shape.
TEST(CampPlusEmbedder, AudioWithoutAFeatureFrameIsRefused) {
  TempDir dir("campplus-empty");
  const auto empty = dir / "empty.wav";
  const auto bytes = AudioWAV::data(std::vector<float>{}, 16000, false);
  parlune::testing::writeFile(empty, std::string(bytes.begin(), bytes.end()));
  auto& embedder = generated();
  const std::string refused = ASRError::invalidAudioData().what();
  EXPECT_EQ(asrFailure([&] { embedder.embed(std::vector<float>{}); }), refused);
  EXPECT_EQ(asrFailure([&] { embedder.embed(empty); }), refused);
  // At 16 kHz, 12.5 ms is 200 samples, which is half the 400 samples of one 25 ms frame; the next
  // line's 400 samples make exactly one frame and succeed.
  EXPECT_EQ(asrFailure([&] { embedder.embed(voice(1, 0.0125)); }), refused);  // half a 25 ms frame
  EXPECT_EQ(embedder.embed(voice(1, 0.025)).size(), CampPlusEmbedder::embeddingDim);
}

TEST(CampPlusEmbedder, MissingOutputsAreProcessingFailures) {
  TempDir dir("campplus-outputs");
  {
    // The inner block destroys the first scripted pair before the second is set up in a sibling
    // folder.
    ScriptedCampPlus scripted(dir / "a", "frames");
    CampPlusEmbedder embedder(CampPlusModels::load(dir / "a"));
    EXPECT_EQ(asrFailure([&] { embedder.embed(std::vector<float>(10)); }),
              "ASR processing failed: CAM++ preprocessor produced no `features`");
  }
  ScriptedCampPlus scripted(dir / "b", "features", "vector");
  CampPlusEmbedder embedder(CampPlusModels::load(dir / "b"));
  EXPECT_EQ(asrFailure([&] { embedder.embed(std::vector<float>(10)); }), "ASR processing failed: CAM++ produced no `embedding`");
}

TEST(CampPlusEmbedder, CosineIsTheDotProductOverTheShorterLength) {
  struct Case {
    std::vector<float> a, b;
    float cosine;
  } cases[] = {{{}, {1, 2}, 0}, {{0.6f, 0.8f}, {0.6f, 0.8f}, 1}, {{1, 2, 3}, {4, 5}, 14}, {{1}, {}, 0}};
  for (const auto& c : cases) EXPECT_FLOAT_EQ(CampPlusEmbedder::cosine(c.a, c.b), c.cosine);
}

// The generated repository served at "main" by the loopback hub, into a models folder of a
// test's own.
class CampPlusHub : public ::testing::Test {
 protected:
  void SetUp() override {
    ModelRegistry::setBaseURL(hub.baseURL());
    // Serves every regular file of the generated package under `remote`, at its path relative to
    // the package written with forward slashes, as download would request it.
    for (const auto& entry : fs::recursive_directory_iterator(campPlusDir())) {
      if (entry.is_regular_file()) {
        hub.setFile(remote, fs::relative(entry.path(), campPlusDir()).generic_string(), readFile(entry.path()));
      }
    }
  }
  // Resets the registry so that later tests do not keep the hub's base URL.
  void TearDown() override { ModelRegistry::resetForTesting(); }
  std::size_t fileRequests() const {
    std::size_t n = 0;
    // Only requests for files at the main revision are counted; other requests to the hub are
    // ignored.
    for (const auto& r : hub.requests()) n += r.path.find("/resolve/main/") != std::string::npos;
    return n;
  }

  const std::string remote{Repo(Repo::campPlus).remotePath()};
  TestHubServer hub;
  TempDir dir{"campplus-hub"};
};

TEST_F(CampPlusHub, DownloadsOnlyWhatIsMissingIntoThePackagesModelsFolder) {
  Environment::ScopedOverride environment({{"XDG_DATA_HOME", dir.path().string()}});
  const auto folder = CampPlusModels::download();
  // The models folder is derived from XDG_DATA_HOME as <XDG_DATA_HOME>/Sonalith/Models/campplus.
  EXPECT_EQ(folder, dir / "Sonalith/Models/campplus");
  EXPECT_TRUE(CampPlusModels::modelsExist(folder));
  EXPECT_GT(fileRequests(), 0u);
  CampPlusEmbedder embedder(CampPlusModels::load(folder));
  EXPECT_EQ(embedder.embed(voice(0, 1)), generated().embed(voice(0, 1)));

  hub.clearLog();
  EXPECT_EQ(CampPlusModels::download(), folder);
  // With every model already present, a second download sends no request at all, not even a
  // listing.
  EXPECT_TRUE(hub.requests().empty());

  fs::remove_all(folder / "CamPlusPlus.mlmodelc");
  CampPlusModels::download();
  EXPECT_TRUE(CampPlusModels::modelsExist(folder));
  EXPECT_GT(fileRequests(), 0u);

  parlune::testing::writeFile(folder / "stale.bin", "old");
  // Passing true forces a fresh download that clears the folder first, so a file the repository
  // lacks is removed.
  CampPlusModels::download(true);
  EXPECT_FALSE(fs::exists(folder / "stale.bin"));
  EXPECT_TRUE(CampPlusModels::modelsExist(folder));
}

TEST_F(CampPlusHub, WithoutAModelsFolderNothingIsDownloaded) {
  // An empty override leaves neither XDG_DATA_HOME nor HOME set, so no models folder can be
  // derived.
  Environment::ScopedOverride environment({});
  EXPECT_EQ(asrFailure([] { CampPlusModels::download(); }),
            "ASR processing failed: CAM++ models folder not available: neither an absolute XDG_DATA_HOME nor HOME is set");
  EXPECT_EQ(asrFailure([] { CampPlusEmbedder::load(); }),
            "ASR processing failed: CAM++ models folder not available: neither an absolute XDG_DATA_HOME nor HOME is set");
  // Both calls fail before contacting the hub.
  EXPECT_TRUE(hub.requests().empty());
}
