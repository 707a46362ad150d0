// The Canary model set: catalogue files per precision, downloads from the loopback hub into the
// package's models folder, and loading with compute units.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "Sonalith/ASR/Canary/CanaryKeywordBooster.hpp"
#include "Sonalith/ASR/Canary/CanaryManager.hpp"
#include "Sonalith/ASR/Canary/CanaryModels.hpp"
#include "Sonalith/Catalog/Repo.hpp"
#include "Sonalith/Shared/ASRError.hpp"
#include "tests/Sonalith/ASR/Canary/ScriptedCanary.hpp"
#include "tests/Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CtcTestModels.hpp"
#include "tests/Sonalith/Download/DownloadTestSupport.hpp"
#include "tests/support/Files.hpp"

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using parlune::testing::readFile;
using parlune::testing::writeFile;
using platform::ComputeUnits;

// Raw values are matched case by case, so "FP16" and the unlisted "fp32" both give no precision.
// Each precision's required set is the three shared files plus its own encoder and decoder bundle;
// for example, int8 needs exactly five names.
TEST(CanaryPrecision, RawValuesAndRequiredFiles) {
  EXPECT_EQ(canaryPrecisionFromRawValue("fp16"), CanaryPrecision::fp16);
  EXPECT_EQ(canaryPrecisionFromRawValue("FP16"), std::nullopt);
  EXPECT_EQ(canaryPrecisionFromRawValue("fp32"), std::nullopt);
  EXPECT_EQ(allCanaryPrecisions, (std::array{CanaryPrecision::int4, CanaryPrecision::fp16, CanaryPrecision::int8}));
  const std::set<std::string> shared = {"Preprocessor.mlmodelc", "Projection.mlmodelc", "vocab.json"};
  const std::map<CanaryPrecision, std::pair<std::string, std::string>> own = {
      {CanaryPrecision::int4, {"EncoderInt4.mlmodelc", "DecoderInt4.mlmodelc"}},
      {CanaryPrecision::fp16, {"Encoder.mlmodelc", "Decoder.mlmodelc"}},
      {CanaryPrecision::int8, {"EncoderInt8.mlmodelc", "DecoderInt8.mlmodelc"}},
  };
  // Each expected set starts from the shared names and adds that precision's pair. A missing or
  // extra file in requiredFiles then fails the comparison, and the failure is tagged with the raw
  // value.
  for (const auto& [precision, files] : own) {
    auto expected = shared;
    expected.insert({files.first, files.second});
    EXPECT_EQ(CanaryModels::requiredFiles(precision), expected) << rawValue(precision);
  }
}

// Scripted sets of every precision, served by the hub as the repository's files.
class CanaryHub : public testing::HubTest {
 protected:
  // Three scripted sets are written into one served folder: the int4 pair by default, then fp16
  // and int8. Later constructions rewrite the shared vocab.json, preprocessor and projection.
  // Every regular file is then registered under the Canary repository's remote path, keyed by its
  // relative name.
  void SetUp() override {
    HubTest::SetUp();
    const auto source = served.path();
    sets.push_back(std::make_unique<testing::ScriptedCanary>(source));
    sets.push_back(std::make_unique<testing::ScriptedCanary>(source, testing::ScriptedCanaryOptions{}, "Encoder", "Decoder"));
    sets.push_back(std::make_unique<testing::ScriptedCanary>(source, testing::ScriptedCanaryOptions{}, "EncoderInt8",
                                                             "DecoderInt8"));
    // generic_string gives forward slashes, so the hub keys look like URL paths on every platform.
    for (const auto& entry : fs::recursive_directory_iterator(source)) {
      if (!entry.is_regular_file()) continue;
      hub.setFile(std::string(Repo(Repo::canary1bV2).remotePath()), fs::relative(entry.path(), source).generic_string(),
                  readFile(entry.path()));
    }
  }
  // The XDG_DATA_HOME override below points at temp, so downloads for canary-1b-v2 land in
  // temp/Sonalith/Models/canary-1b-v2.
  fs::path folder() const { return temp / "Sonalith" / "Models" / "canary-1b-v2"; }
  // Counts logged requests whose path holds both "/resolve/" and the given part. The empty default
  // part is found in every string, so resolves() counts every file fetch.
  size_t resolves(const std::string& part = {}) const {
    size_t n = 0;
    for (const auto& r : hub.requests()) n += r.path.find("/resolve/") != std::string::npos && r.path.find(part) != std::string::npos;
    return n;
  }

  parlune::testing::TempDir served{"canary-served"};
  std::vector<std::unique_ptr<testing::ScriptedCanary>> sets;
  // The override is set when the fixture is built and lasts for its lifetime, so the models folder
  // resolves under temp rather than the user's data folder.
  Environment::ScopedOverride data{std::map<std::string, std::string, std::less<>>{{"XDG_DATA_HOME", temp.path().string()}}};
};

// int8 is fetched alone, so none of int4's bundles appear.
TEST_F(CanaryHub, DownloadsThePrecisionsFilesOnceAndLoadsThemWithTheirUnits) {
  EXPECT_EQ(CanaryModels::download(CanaryPrecision::int8), folder());
  EXPECT_TRUE(CanaryModels::modelsExist(folder(), CanaryPrecision::int8));
  EXPECT_FALSE(CanaryModels::modelsExist(folder(), CanaryPrecision::int4));
  EXPECT_FALSE(fs::exists(folder() / "EncoderInt4.mlmodelc"));
  // The log is cleared after the download, so an empty request list proves that load reused the
  // files already on disk.
  hub.clearLog();
  const auto manager = CanaryManager::load(CanaryPrecision::int8);
  EXPECT_TRUE(hub.requests().empty());
  const auto& m = manager->models();
  // For int8, the preprocessor, encoder and decoder run on CPU only, while the projection still
  // gets CPU and Neural Engine.
  EXPECT_EQ(m.preprocessor->configuration().computeUnits, ComputeUnits::cpuOnly);
  EXPECT_EQ(m.encoder->configuration().computeUnits, ComputeUnits::cpuOnly);
  EXPECT_EQ(m.decoder->configuration().computeUnits, ComputeUnits::cpuOnly);
  EXPECT_EQ(m.projection->configuration().computeUnits, ComputeUnits::cpuAndNeuralEngine);
  // Another precision's encoder was not fetched.
  EXPECT_THROW(CanaryModels::load(folder(), CanaryPrecision::fp16), ASRError);
}

// With no prior download, load fetches int4 from the hub. Unlike int8, its encoder gets the Neural
// Engine.
TEST_F(CanaryHub, LoadsAndTranscribesThroughTheHubWithNeuralEngineUnits) {
  const auto manager = CanaryManager::load(CanaryPrecision::int4);
  EXPECT_EQ(manager->models().encoder->configuration().computeUnits, ComputeUnits::cpuAndNeuralEngine);
  // The audio is one second of silence, 16000 samples. Frame 1 is marked with token 30 and frame 2
  // with token 32, and the scripted vocabulary reads these back as "Hello world".
  std::vector<float> audio(16000, 0.0f);
  testing::canary::say(audio, 1, 30), testing::canary::say(audio, 2, 32);
  EXPECT_EQ(manager->transcribe(audio), "Hello world");
}

TEST_F(CanaryHub, ForceFetchesAgainAndAnInterruptedDownloadResumes) {
  CanaryModels::download(CanaryPrecision::int4);
  // A stray file in the folder must be gone after a forced download.
  writeFile(folder() / "notes.txt", "mine");
  hub.clearLog();
  EXPECT_EQ(CanaryModels::download(CanaryPrecision::int4, true), folder());
  EXPECT_FALSE(fs::exists(folder() / "notes.txt"));
  // Each of the five required names needs at least one file request, so a forced fetch that really
  // refetched shows five or more.
  EXPECT_GE(resolves(), 5u);

  // Cut off inside a model folder: its file is still partial.
  const auto bundle = folder() / "EncoderInt4.mlmodelc";
  // Renaming the encoder's file to .partial leaves the bundle looking like an interrupted
  // transfer. modelsExist then reports the set missing, and a plain download has to fetch into
  // EncoderInt4 again.
  fs::rename(bundle / "coremldata.bin", bundle / "coremldata.bin.partial");
  EXPECT_FALSE(CanaryModels::modelsExist(folder(), CanaryPrecision::int4));
  hub.clearLog();
  CanaryModels::download(CanaryPrecision::int4);
  EXPECT_GE(resolves("EncoderInt4"), 1u);
  EXPECT_TRUE(CanaryModels::modelsExist(folder(), CanaryPrecision::int4));
  EXPECT_NO_THROW(CanaryModels::load(folder(), CanaryPrecision::int4));
}

// The compiled int8 encoder is replaced by an .mlpackage that holds only a manifest. modelsExist
// checks for the compiled bundle and so reports the set missing. Load still accepts the package,
// keeps int8's CPU-only units and leaves no compiled folder behind.
TEST_F(CanaryHub, PackageOnlyModelsCountAsMissingButLoad) {
  CanaryModels::download(CanaryPrecision::int8);
  const auto package = folder() / "EncoderInt8.mlpackage";
  fs::create_directories(package);
  // Any bytes will do for the manifest; here they are a copy of the compiled bundle's data file.
  fs::copy_file(folder() / "EncoderInt8.mlmodelc" / "coremldata.bin", package / "model.manifest");
  fs::remove_all(folder() / "EncoderInt8.mlmodelc");
  EXPECT_FALSE(CanaryModels::modelsExist(folder(), CanaryPrecision::int8));
  const auto models = CanaryModels::load(folder(), CanaryPrecision::int8);
  EXPECT_EQ(models.encoder->configuration().computeUnits, ComputeUnits::cpuOnly);
  EXPECT_FALSE(fs::exists(folder() / "EncoderInt8.mlmodelc"));  // the compiled copy is not kept
}

// In an empty folder the error names Preprocessor, so load checks it before the encoder, decoder,
// projection and vocabulary.
TEST_F(CanaryHub, AnEmptyFolderNamesThePreprocessorFirst) {
  fs::create_directories(folder());
  try {
    CanaryModels::load(folder(), CanaryPrecision::int4);
    ADD_FAILURE() << "loaded from an empty folder";
  } catch (const ASRError& e) {
    EXPECT_EQ(std::string(e.what()), "ASR processing failed: Canary model not found: Preprocessor");
  }
}

// One recording drives both: the CTC set hears "quartz parlune", the Canary set (whose
// vocabulary is the CTC one with the last piece of "parlune" misspelt) writes a near spelling,
// and the booster puts the term back.
TEST_F(CanaryHub, TheBoosterCorrectsANearSpellingWithTheCtcSet) {
  // The CTC test set is served under the CTC repository, so the booster can fetch it from the hub.
  const std::string ctcRepo(Repo(Repo::parakeetCtc110m).remotePath());
  for (const auto& entry : fs::recursive_directory_iterator(testing::ctcSet())) {
    if (entry.is_regular_file()) {
      hub.setFile(ctcRepo, fs::relative(entry.path(), testing::ctcSet()).generic_string(), readFile(entry.path()));
    }
  }
  // The pieces' ids come from the CTC tokenizer, and the Canary vocabulary served below maps the
  // same ids. The Canary set then writes back whatever text those ids carry.
  const auto tokenizer = CtcTokenizer::load(testing::ctcSet());
  const auto quartz = tokenizer.encode("quartz"), parlune = tokenizer.encode("parlune");
  // The CTC vocabulary is copied and the last character of parlune's last piece is changed to 'x'.
  // It is then served as the Canary vocab.json, replacing the scripted one, so the same ids decode
  // to a near spelling.
  auto pieces = nlohmann::json::parse(readFile(testing::ctcSet() / "vocab.json"));
  auto& last = pieces[std::to_string(parlune.back())];
  std::string misspelt = last.get<std::string>();
  misspelt.back() = 'x';
  last = misspelt;
  hub.setFile(std::string(Repo(Repo::canary1bV2).remotePath()), "vocab.json", pieces.dump());

  // Pieces start at frame 10 and sit two frames apart, with six more frames added after each word.
  // For example, a two-piece "quartz" takes frames 10 and 12, and "parlune" starts at 20.
  std::vector<testing::PlacedToken> placed;
  int64_t frame = 10;
  for (const auto* word : {&quartz, &parlune}) {
    for (int64_t id : *word) {
      // The scripted decoder emits id 3 when its words run out, so a piece with that id would look
      // like the end of the transcript.
      ASSERT_NE(id, 3) << "the Canary end token";
      placed.push_back({id, frame});
      frame += 2;
    }
    frame += 6;
  }
  // The pieces go into 3 s of audio (48000 samples).
  const auto audio = testing::ctcAudio(3 * 16000, placed);

  const auto transcript = CanaryManager::load(CanaryPrecision::int4)->transcribe(audio);
  // The transcript must start with "quartz " and must not already be right, so the booster has a
  // word to correct.
  ASSERT_EQ(transcript.rfind("quartz ", 0), 0u) << transcript;
  ASSERT_NE(transcript, "quartz parlune");

  const auto booster = CanaryKeywordBooster::load(-15, 0.8f, false, -15);
  CustomVocabularyContext vocabulary;
  vocabulary.terms.emplace_back("Parlune");
  const auto result = booster.boost(transcript, audio, vocabulary);
  // The fix takes the vocabulary term's capitalisation, and the term is reported as both detected
  // and applied.
  EXPECT_EQ(result.text, "quartz Parlune");
  EXPECT_EQ(result.detected, std::vector<std::string>{"Parlune"});
  EXPECT_EQ(result.applied, std::vector<std::string>{"Parlune"});
}

}  // namespace
}  // namespace sonalith
