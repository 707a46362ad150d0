// The CTC model set through the loopback hub and straight from a folder.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "Platform/NeuralRuntime/ModelError.hpp"
#include "Sonalith/Download/ModelHub.hpp"
#include "Sonalith/ASR/Parakeet/AsrModels.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModels.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.hpp"
#include "Base/CancellationError.hpp"
#include "Sonalith/Download/HFClient.hpp"
#include "Base/JsonFile.hpp"
#include "tests/Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CtcTestModels.hpp"
#include "tests/Sonalith/Download/DownloadTestSupport.hpp"
#include "tests/support/Files.hpp"

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using parlune::testing::readFile;
using parlune::testing::writeFile;

// Serves the 110M repo from the generated set and collects every log message. The list is guarded
// by logMutex in both the sink and `logged`.
class CtcModelsHub : public testing::HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    serve(Repo::parakeetCtc110m);
    LogChannel::setSinkForTesting([this](const LogRecord& r) {
      std::lock_guard lock(logMutex);
      infos.emplace_back(r.message);
    });
  }
  // The sink is reset before the base teardown, so the capturing lambda that holds this fixture is
  // gone first.
  void TearDown() override {
    LogChannel::setSinkForTesting({});
    HubTest::TearDown();
  }

  void serve(Repo repo) {
    // Each regular file of the set is published under its path relative to the set, with forward
    // slashes from generic_string.
    for (const auto& entry : fs::recursive_directory_iterator(testing::ctcSet())) {
      if (!entry.is_regular_file()) continue;
      hub.setFile(std::string(repo.remotePath()), fs::relative(entry.path(), testing::ctcSet()).generic_string(),
                  readFile(entry.path()));
    }
  }
  fs::path models() const { return temp / "Models"; }
  fs::path folder() const { return models() / "parakeet-ctc-110m-coreml"; }
  // Counts only requests whose path holds /resolve/; the tests read this as the number of files
  // fetched.
  size_t resolves() const {
    size_t n = 0;
    for (const auto& r : hub.requests()) n += r.path.find("/resolve/") != std::string::npos;
    return n;
  }
  bool logged(const std::string& text) {
    std::lock_guard lock(logMutex);
    for (const auto& l : infos)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // Overwrites the encoder manifest with text, so loading the encoder fails while the file still
  // exists.
  void damageEncoder() {
    std::ofstream(folder() / "AudioEncoder.mlmodelc" / "coremldata.bin", std::ios::trunc) << "not a manifest";
  }

  std::mutex logMutex;
  std::vector<std::string> infos;
};

TEST_F(CtcModelsHub, DownloadBringsTheBundlesAndTheJsonFilesThenLoads) {
  EXPECT_EQ(CtcModels::download(folder(), CtcModelVariant::ctc110m, false), folder());
  for (const char* file : {"vocab.json", "tokenizer.json", "MelSpectrogram.mlmodelc/model.onnx",
                           "AudioEncoder.mlmodelc/coremldata.bin"}) {
    EXPECT_EQ(readFile(folder() / file), readFile(testing::ctcSet() / file)) << file;
  }
  EXPECT_TRUE(logged("Successfully downloaded CTC models (Parakeet CTC 110M (hybrid))"));

  hub.clearLog();
  // Loading a complete folder fetches nothing and reads 1024 vocabulary entries, with
  // neural-engine compute units and low-precision GPU accumulation.
  const CtcModels loaded = CtcModels::load(folder(), CtcModelVariant::ctc110m);
  EXPECT_EQ(resolves(), 0u);
  EXPECT_TRUE(loaded.melSpectrogram && loaded.encoder);
  EXPECT_EQ(loaded.vocabulary.size(), 1024u);
  EXPECT_EQ(loaded.directory, folder());
  EXPECT_EQ(loaded.configuration.computeUnits, platform::ComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(loaded.configuration.allowLowPrecisionAccumulationOnGPU);

  // Complete: no hub call at all.
  infos.clear();
  // A second download of a complete folder makes no request at all and logs that the models are
  // present.
  EXPECT_EQ(CtcModels::download(folder(), CtcModelVariant::ctc110m, false), folder());
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_TRUE(logged("CTC models already present at: " + folder().string()));
  EXPECT_FALSE(logged("Successfully downloaded"));
}

TEST_F(CtcModelsHub, MissingVocabularyMakesTheFolderIncomplete) {
  CtcModels::download(folder(), CtcModelVariant::ctc110m, false);
  // Removing only vocab.json is enough for modelsExist to report the folder incomplete, and the
  // next download fetches just that file.
  fs::remove(folder() / "vocab.json");
  EXPECT_FALSE(CtcModels::modelsExist(folder()));
  hub.clearLog();
  CtcModels::download(folder(), CtcModelVariant::ctc110m, false);
  EXPECT_TRUE(fs::exists(folder() / "vocab.json"));
  EXPECT_EQ(resolves(), 1u);  // the bundles were kept
}

TEST_F(CtcModelsHub, ForcedDownloadReplacesTheSetAndKeepsOtherFiles) {
  CtcModels::download(folder(), CtcModelVariant::ctc110m, false);
  // A file outside the set survives a forced download, while leftover partial and etag files of
  // set members are removed.
  writeFile(folder() / "notes.txt", "mine");
  writeFile(folder() / "vocab.json.partial", "half");
  writeFile(folder() / "vocab.json.partial.etag", "\"e\"");
  hub.clearLog();
  CtcModels::download(folder(), CtcModelVariant::ctc110m, true);
  EXPECT_EQ(readFile(folder() / "notes.txt"), "mine");
  EXPECT_FALSE(fs::exists(folder() / "vocab.json.partial"));
  EXPECT_FALSE(fs::exists(folder() / "vocab.json.partial.etag"));
  EXPECT_TRUE(CtcModels::modelsExist(folder()));
  EXPECT_GE(resolves(), 6u);  // everything of the set again
  // A folder that does not exist yet is no error.
  EXPECT_EQ(CtcModels::download(temp / "Other" / "parakeet-ctc-110m-coreml", CtcModelVariant::ctc110m, true),
            temp / "Other" / "parakeet-ctc-110m-coreml");
}

TEST_F(CtcModelsHub, NoFolderMeansTheDefaultOne) {
  // XDG_DATA_HOME points at the temp folder, so the default location becomes temp/Sonalith/Models/
  // plus the repo folder.
  Environment::ScopedOverride env(std::map<std::string, std::string, std::less<>>{{"XDG_DATA_HOME", temp.path().string()}});
  const fs::path expected = temp / "Sonalith" / "Models" / "parakeet-ctc-110m-coreml";
  EXPECT_EQ(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m), expected);
  EXPECT_EQ(CtcModels::download(std::nullopt, CtcModelVariant::ctc110m, false), expected);
  EXPECT_TRUE(CtcModels::modelsExist(expected));
}

TEST_F(CtcModelsHub, AFolderOfAnotherNameGivesItsVocabularyAndTheSiblingsModels) {
  CtcModels::download(folder(), CtcModelVariant::ctc110m, false);
  // The custom folder gets only a vocab.json lacking key 1023. Loading it still succeeds, reads
  // 1023 entries and reports the custom folder as the directory.
  auto pieces = readJsonFile(folder() / "vocab.json").value();
  pieces.erase("1023");
  writeFile(models() / "custom" / "vocab.json", pieces.dump());
  const CtcModels loaded = CtcModels::load(models() / "custom", CtcModelVariant::ctc110m);
  EXPECT_EQ(loaded.vocabulary.size(), 1023u);
  EXPECT_EQ(loaded.directory, models() / "custom");
}

TEST_F(CtcModelsHub, AFailedLoadIsRepairedOnce) {
  CtcModels::download(folder(), CtcModelVariant::ctc110m, false);
  // One damaged file makes the first load fail. load then re-fetches just that file, logs the
  // warning and succeeds.
  damageEncoder();
  hub.clearLog();
  EXPECT_TRUE(CtcModels::load(folder(), CtcModelVariant::ctc110m).encoder);
  EXPECT_TRUE(warnings.contains("First load failed: "));
  EXPECT_EQ(resolves(), 1u);  // only the damaged manifest came again
  EXPECT_EQ(readFile(folder() / "AudioEncoder.mlmodelc" / "coremldata.bin"),
            readFile(testing::ctcSet() / "AudioEncoder.mlmodelc" / "coremldata.bin"));

  // The hub itself serving a broken bundle: one repair, then the failure.
  hub.setFile(std::string(Repo(Repo::parakeetCtc110m).remotePath()), "AudioEncoder.mlmodelc/coremldata.bin",
              "not a manifest");
  // With the hub now serving the broken manifest, the single repair still fails and ModelLoadError
  // reaches the caller. The file is requested only once.
  damageEncoder();
  hub.clearLog();
  EXPECT_THROW(CtcModels::load(folder(), CtcModelVariant::ctc110m), ModelHub::ModelLoadError);
  EXPECT_EQ(hub.requestsFor("AudioEncoder.mlmodelc/coremldata.bin").size(), 1u);
}

TEST_F(CtcModelsHub, OfflineAndCancelledLoadsKeepTheCache) {
  CtcModels::download(folder(), CtcModelVariant::ctc110m, false);
  damageEncoder();
  hub.clearLog();
  // Offline mode blocks the repair download, so the load fails with a warning instead.
  HFClient::setOfflineMode(true);
  EXPECT_ANY_THROW(CtcModels::load(folder(), CtcModelVariant::ctc110m));
  EXPECT_TRUE(warnings.contains("Offline mode: load failed and re-download blocked. "));
  HFClient::setOfflineMode(false);

  // A token stopped before the call cancels both the load and a download into a fresh folder. No
  // request reaches the hub, and the damaged file is left as it was.
  std::stop_source stop;
  stop.request_stop();
  try {
    (void)CtcModels::load(folder(), CtcModelVariant::ctc110m, stop.get_token());
    ADD_FAILURE();
  } catch (const std::exception&) {
    EXPECT_TRUE(isCancellation(std::current_exception()));
  }
  EXPECT_THROW(CtcModels::download(temp / "Fresh" / "parakeet-ctc-110m-coreml", CtcModelVariant::ctc110m, false,
                                   stop.get_token()),
               CancellationError);
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_EQ(readFile(folder() / "AudioEncoder.mlmodelc" / "coremldata.bin"), "not a manifest");
}

TEST_F(CtcModelsHub, VocabularyTermsGetTheTokensOfTheLoadedSetsOwnTokenizer) {
  // Only the 0.6B set exists: its own "tokenizer.json" serves, none of the 110M folder is needed.
  serve(Repo::parakeetCtc06b);
  Environment::ScopedOverride env(std::map<std::string, std::string, std::less<>>{{"XDG_DATA_HOME", temp.path().string()}});
  // The given tokenIds and ctcTokenIds are discarded. Each term ends with no tokenIds and with
  // ctcTokenIds encoded from its text by the set's tokenizer, while aliases and minSimilarity come
  // through.
  writeFile(temp / "terms.json", R"({"terms": [{"text": "Parlune", "tokenIds": [1, 2], "ctcTokenIds": [9]},
                                               {"text": "Marigold Harbour", "aliases": ["marygold"]}],
                                     "minSimilarity": 0.7})");
  const auto result = CustomVocabularyContext::loadWithCtcTokens(temp / "terms.json", CtcModelVariant::ctc06b);
  EXPECT_EQ(result.models.variant, CtcModelVariant::ctc06b);
  // Only the 0.6B folder is created; the 110M default folder never appears.
  EXPECT_FALSE(fs::exists(temp / "Sonalith" / "Models" / "parakeet-ctc-110m-coreml"));
  const auto tokenizer = CtcTokenizer::load(testing::ctcSet());
  ASSERT_EQ(result.vocab.terms.size(), 2u);
  for (const auto& term : result.vocab.terms) {
    EXPECT_EQ(term.tokenIds(), std::nullopt);
    EXPECT_EQ(term.ctcTokenIds(), tokenizer.encode(term.text()));
  }
  EXPECT_EQ(result.vocab.terms[1].aliases(), std::vector<std::string>{"marygold"});
  EXPECT_EQ(result.vocab.minSimilarity, 0.7f);
}

TEST(CtcModelsVocabulary, KeysAndShapes) {
  parlune::testing::TempDir dir("ctc-vocabulary");
  auto load = [&](const std::string& json) {
    writeFile(dir / "vocab.json", json);
    return CtcModels::loadVocabulary(dir.path());
  };
  // Keys parse as whole decimal integers with an optional sign and leading zeros. Keys with
  // spaces, letters, exponents or no text are dropped, and the result matches the entries in id
  // order.
  EXPECT_EQ(load(R"({"+5": "a", "-1": "b", "7": "c", " 8": "d", "9x": "e", "": "f", "1e2": "g"})"),
            (TokenPieces{{-1, "b"}, {5, "a"}, {7, "c"}}));
  EXPECT_EQ(load(R"({"05": "x"})"), (TokenPieces{{5, "x"}}));
  // An array, a non-string value, an empty object, an object with no usable key, and a bare string
  // each fail as loadingFailed. A single bad value fails the whole file.
  for (const char* bad : {R"(["a", "b"])", R"({"1": "a", "2": 3})", "{}", R"({"x": "a"})", R"("text")"}) {
    try {
      (void)load(bad);
      ADD_FAILURE() << bad;
    } catch (const AsrModelsError& e) {
      EXPECT_EQ(e.kind(), AsrModelsError::Kind::loadingFailed) << bad;
    }
  }
  // Malformed JSON surfaces as the JSON reader's own error, and a missing file as modelNotFound
  // naming its path.
  EXPECT_THROW(load("{"), JsonFileError);
  fs::remove(dir / "vocab.json");
  try {
    (void)CtcModels::loadVocabulary(dir.path());
    ADD_FAILURE();
  } catch (const AsrModelsError& e) {
    EXPECT_EQ(e.kind(), AsrModelsError::Kind::modelNotFound);
    EXPECT_EQ(std::string(e.what()), "ASR model 'vocab.json' not found at: " + (dir / "vocab.json").string());
  }
}

TEST(CtcModelsDirect, LoadsCompilesWhenNeededAndNamesWhatIsMissing) {
  parlune::testing::TempDir dir("ctc-direct");
  testing::copyCtcSet(dir / "plain");
  EXPECT_EQ(CtcModels::loadDirect(dir / "plain", CtcModelVariant::ctc110m).vocabulary.size(), 1024u);

  // A bundle in the package form loads only once compiled.
  testing::copyCtcSet(dir / "package", "MelSpectrogramPackage.mlmodelc");
  EXPECT_THROW(platform::Model::load(dir / "package" / "MelSpectrogram.mlmodelc"), platform::ModelError);
  const CtcModels compiled = CtcModels::loadDirect(dir / "package", CtcModelVariant::ctc110m);
  EXPECT_EQ(compiled.melSpectrogram->modelDescription().input("audio")->multiArrayConstraint.shapeConstraint.rank(), 2u);

  // Neither form: the compiler's failure is what the caller gets.
  testing::copyCtcSet(dir / "broken");
  // A manifest in neither form makes compiling fail, and that ModelError reaches the caller
  // unchanged.
  writeFile(dir / "broken" / "AudioEncoder.mlmodelc" / "coremldata.bin", "not a manifest");
  EXPECT_THROW(CtcModels::loadDirect(dir / "broken", CtcModelVariant::ctc110m), platform::ModelError);

  // Removing the encoder bundle gives an AsrModelsError naming AudioEncoder and its expected
  // .mlmodelc path.
  fs::remove_all(dir / "plain" / "AudioEncoder.mlmodelc");
  try {
    (void)CtcModels::loadDirect(dir / "plain", CtcModelVariant::ctc110m);
    ADD_FAILURE();
  } catch (const AsrModelsError& e) {
    EXPECT_EQ(std::string(e.what()),
              "ASR model 'AudioEncoder' not found at: " + (dir / "plain" / "AudioEncoder.mlmodelc").string());
  }
}

TEST(CtcModelVariant, RawValuesAndFacts) {
  // Raw values match case-sensitively, and the variants are listed with 110M first.
  EXPECT_EQ(ctcModelVariantFromRawValue("ctc06b"), CtcModelVariant::ctc06b);
  EXPECT_EQ(ctcModelVariantFromRawValue("CTC110M"), std::nullopt);
  EXPECT_EQ(allCtcModelVariants(), (std::vector<CtcModelVariant>{CtcModelVariant::ctc110m, CtcModelVariant::ctc06b}));
  EXPECT_EQ(repo(CtcModelVariant::ctc06b).folderName(), "parakeet-ctc-0.6b-coreml");
  EXPECT_EQ(displayName(CtcModelVariant::ctc06b), "Parakeet CTC 0.6B (pure)");
}

}  // namespace
}  // namespace sonalith
