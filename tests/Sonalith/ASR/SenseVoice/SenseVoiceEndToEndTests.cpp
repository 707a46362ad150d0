// The generated SenseVoice models (tools/make_sensevoice_models.py) from a WAV, downloaded from
// the loopback hub into the package's models folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "Sonalith/ASR/SenseVoice/SenseVoiceManager.hpp"
#include "Sonalith/Catalog/Repo.hpp"
#include "Sonalith/Shared/ASRError.hpp"
#include "Sonalith/Shared/AudioConverter.hpp"
#include "Sonalith/Download/DownloadTypes.hpp"
#include "Sonalith/Download/HFClient.hpp"
#include "tests/Sonalith/Download/DownloadTestSupport.hpp"
#include "tests/support/Files.hpp"

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using parlune::testing::readFile;
using parlune::testing::writeFile;
using Precision = SenseVoiceEncoderPrecision;

fs::path testData() { return parlune::testing::testDataDir() / "sensevoice"; }
fs::path generatedSet() { return testData() / "sensevoice-small"; }
fs::path hello() { return testData() / "variants" / "hello.wav"; }

// The detailed result expected from hello.wav with the default queries: text, language and every
// tag in order.
const SenseVoiceTranscription kHello{"hello world", "en", {"en", "NEUTRAL", "Speech", "woitn"}};

class SenseVoiceHub : public testing::HubTest {
 protected:
  // Registers each regular file of the generated set under the repo's remote path, keyed by its
  // path relative to the set, so the hub mirrors that folder.
  void SetUp() override {
    HubTest::SetUp();
    for (const auto& entry : fs::recursive_directory_iterator(generatedSet())) {
      if (!entry.is_regular_file()) continue;
      hub.setFile(std::string(Repo(Repo::senseVoiceSmall).remotePath()),
                  fs::relative(entry.path(), generatedSet()).generic_string(), readFile(entry.path()));
    }
  }
  // Where downloads land, because data below points XDG_DATA_HOME at temp.
  fs::path folder() const { return temp / "Sonalith" / "Models" / "sensevoice-small"; }
  // Counts resolve requests whose path contains part; the empty default matches every one, since
  // find of an empty string returns 0.
  size_t resolves(const std::string& part = {}) const {
    size_t n = 0;
    for (const auto& r : hub.requests()) n += r.path.find("/resolve/") != std::string::npos && r.path.find(part) != std::string::npos;
    return n;
  }

  // Held for the fixture's lifetime.
  Environment::ScopedOverride data{std::map<std::string, std::string, std::less<>>{{"XDG_DATA_HOME", temp.path().string()}}};
};

TEST_F(SenseVoiceHub, EachPrecisionDownloadsItsEncoderAndTranscribesAWav) {
  struct Case {
    Precision precision;
    const char* encoder;
  } cases[] = {{Precision::fp16, "SenseVoiceSmall.mlmodelc"},  // float16 logits
               {Precision::int8, "SenseVoiceSmall_int8.mlmodelc"},
               {Precision::fp32, "SenseVoiceSmall_fp32.mlmodelc"}};
  // Each case starts with no folder and an empty log, so every load downloads afresh.
  for (const auto& c : cases) {
    fs::remove_all(folder());
    hub.clearLog();
    auto manager = SenseVoiceManager::load(c.precision);
    EXPECT_EQ(manager->transcribe(hello()), "hello world") << c.encoder;
    // The encoder's coremldata.bin shows the encoder folder was fetched into place.
    EXPECT_TRUE(fs::exists(folder() / c.encoder / "coremldata.bin")) << c.encoder;
    EXPECT_TRUE(fs::exists(folder() / "vocab.json"));
    // Only the case's own encoder folder is fetched.
    for (const auto& other : cases) {
      if (other.encoder != c.encoder) {
        EXPECT_FALSE(fs::exists(folder() / other.encoder)) << other.encoder;
      }
    }
    // fp32 asks for all compute units and the others for CPU and neural engine; the preprocessor
    // stays on the CPU.
    EXPECT_EQ(manager->models().encoder->configuration().computeUnits,
              c.precision == Precision::fp32 ? platform::ComputeUnits::all : platform::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(manager->models().preprocessor->configuration().computeUnits, platform::ComputeUnits::cpuOnly);
  }
}

TEST_F(SenseVoiceHub, TagsLanguageAndQueryIds) {
  // Downloaded once and shared by the three managers below.
  const auto models = SenseVoiceModels::downloadAndLoad(Precision::fp16);
  const auto samples = AudioConverter().resampleAudioFile(hello());
  EXPECT_EQ(SenseVoiceManager(models).transcribeDetailed(samples), kHello);
  // Language query 4 and inverse normalization (14) change what the query frames say.
  EXPECT_EQ(SenseVoiceManager(models, 4, 14).transcribeDetailed(samples),
            (SenseVoiceTranscription{"hello world", "ja", {"ja", "NEUTRAL", "Speech", "withitn"}}));
  // Silence: only the tags, and the text is empty.
  EXPECT_EQ(SenseVoiceManager(models).transcribeDetailed(std::vector<float>(16000, 0.0f)).text, "");
}

TEST_F(SenseVoiceHub, PresentFoldersUseNoNetworkAndForceFetchesAgain) {
  EXPECT_EQ(SenseVoiceModels::download(Precision::int8), folder());
  EXPECT_TRUE(SenseVoiceModels::modelsExist(folder(), Precision::int8));
  EXPECT_FALSE(SenseVoiceModels::modelsExist(folder(), Precision::fp16));  // another precision's encoder
  hub.clearLog();
  // With the folder present, neither download nor load makes a request.
  EXPECT_EQ(SenseVoiceModels::download(Precision::int8), folder());
  SenseVoiceManager::load(Precision::int8);
  EXPECT_TRUE(hub.requests().empty());

  writeFile(folder() / "notes.txt", "mine");
  // Forcing removes the folder and fetches every file again.
  EXPECT_EQ(SenseVoiceModels::download(Precision::int8, true), folder());
  EXPECT_FALSE(fs::exists(folder() / "notes.txt"));  // the folder was removed first
  EXPECT_GE(resolves(), 5u);

  // With one file gone, only that file is fetched again.
  fs::remove(folder() / "vocab.json");
  EXPECT_FALSE(SenseVoiceModels::modelsExist(folder(), Precision::int8));
  hub.clearLog();
  SenseVoiceManager::load(Precision::int8);
  EXPECT_EQ(resolves(), 1u);
  EXPECT_EQ(resolves("vocab.json"), 1u);
}

TEST_F(SenseVoiceHub, OfflineLoadsWhatIsPresentAndFailsOtherwise) {
  // With nothing on disk, offline mode fails both ways; once the files are downloaded online, an
  // offline load needs no request.
  HFClient::setOfflineMode(true);
  EXPECT_THROW(SenseVoiceManager::load(Precision::fp16), DownloadError);
  EXPECT_THROW(SenseVoiceModels::download(Precision::fp16), DownloadError);
  HFClient::setOfflineMode(false);
  SenseVoiceModels::download(Precision::fp16);
  HFClient::setOfflineMode(true);
  hub.clearLog();
  EXPECT_EQ(SenseVoiceManager::load(Precision::fp16)->transcribe(hello()), "hello world");
  EXPECT_TRUE(hub.requests().empty());
}

TEST_F(SenseVoiceHub, ADamagedEncoderIsRepairedOnce) {
  SenseVoiceModels::download(Precision::fp32);
  // Overwrites the encoder's network, so load has to notice it and fetch that encoder again.
  writeFile(folder() / "SenseVoiceSmall_fp32.mlmodelc" / "model.onnx", "not a network");
  hub.clearLog();
  auto manager = SenseVoiceManager::load(Precision::fp32);
  EXPECT_EQ(manager->transcribe(hello()), "hello world");
  EXPECT_EQ(readFile(folder() / "SenseVoiceSmall_fp32.mlmodelc" / "model.onnx"),
            readFile(generatedSet() / "SenseVoiceSmall_fp32.mlmodelc" / "model.onnx"));
  EXPECT_GE(resolves("SenseVoiceSmall_fp32.mlmodelc"), 1u);
}

TEST_F(SenseVoiceHub, NoModelsFolderNoDownload) {
  // With the empty override in place, neither entry point finds a models folder: both throw
  // processingFailed and the hub sees no request.
  Environment::ScopedOverride none(std::map<std::string, std::string, std::less<>>{});
  // Unary plus turns each captureless lambda into a function pointer, giving the list a single
  // element type.
  for (auto attempt : {+[] { SenseVoiceModels::download(Precision::fp16); },
                       +[] { SenseVoiceManager::load(Precision::fp16); }}) {
    try {
      attempt();
      ADD_FAILURE() << "no error";
    } catch (const ASRError& e) {
      EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed);
    }
  }
  EXPECT_TRUE(hub.requests().empty());
}

TEST(SenseVoiceFolder, VocabularyObjectsAndPackagesLoadToo) {
  parlune::testing::TempDir dir("sensevoice-forms");
  fs::copy(generatedSet(), dir.path(), fs::copy_options::recursive);
  // Swaps in the vocabulary as a JSON object and the preprocessor as an uncompiled package.
  fs::copy_file(testData() / "variants" / "vocab-object.json", dir / "vocab.json", fs::copy_options::overwrite_existing);
  fs::remove_all(dir / "SenseVoicePreprocessor.mlmodelc");
  fs::copy(testData() / "variants" / "SenseVoicePreprocessor.mlpackage", dir / "SenseVoicePreprocessor.mlpackage",
           fs::copy_options::recursive);
  EXPECT_FALSE(SenseVoiceModels::modelsExist(dir.path(), Precision::fp16));  // only the compiled form counts
  SenseVoiceManager manager(SenseVoiceModels::load(dir.path(), Precision::fp16));
  EXPECT_EQ(manager.models().vocabulary.size(), 64u);  // the key that is no id is skipped
  EXPECT_EQ(manager.transcribeDetailed(AudioConverter().resampleAudioFile(hello())), kHello);
  EXPECT_FALSE(fs::exists(dir / "SenseVoicePreprocessor.mlmodelc"));  // compiled elsewhere, not moved in
}

}  // namespace
}  // namespace sonalith
