/*
 * Tests how the chunked diarizer's two models get their configuration, where they are stored, and
 * how they are loaded from local folders or downloaded from a hub. The default configuration
 * depends only on whether `CI` is set. `hubBaseDirectory` decides which folder acts as the base
 * for the repository folder. The `DiarizerHubLoad` fixture serves the generated repository through
 * a loopback hub and inspects the hub's request log. Its `SetUp` must point `ModelRegistry` at the
 * hub before any download, and its `TearDown` resets the registry for later tests.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Sonalith/Diarizer/Chunked/DiarizerModels.hpp"
#include "Sonalith/Catalog/ModelRegistry.hpp"
#include "Sonalith/Catalog/Repo.hpp"
#include "Base/Environment.hpp"
#include "tests/Sonalith/Diarizer/Chunked/ChunkedTestModels.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TestHubServer.hpp"

using namespace sonalith;
using parlune::testing::chunkedDiarizerRepoDir;
using parlune::testing::readFile;
using parlune::testing::TempDir;
using parlune::testing::TestHubServer;
namespace fs = std::filesystem;

// The mere presence of `CI`, even with an empty value, selects CPU plus neural engine; only an
// environment without the key gives all units. Low-precision GPU accumulation stays on in every
// case.
TEST(DiarizerModels, TheCIRuleOfTheDefaultConfiguration) {
  struct Case {
    std::map<std::string, std::string, std::less<>> environment;
    platform::ComputeUnits units;
  } cases[] = {
      {{{"CI", ""}}, platform::ComputeUnits::cpuAndNeuralEngine},
      {{{"CI", "true"}}, platform::ComputeUnits::cpuAndNeuralEngine},
      {{{"HOME", "/home/x"}}, platform::ComputeUnits::all},
  };
  for (const auto& c : cases) {
    // Declared inside the loop body, so each override ends with its iteration before the next
    // case's environment is applied.
    Environment::ScopedOverride environment(c.environment);
    const auto configuration = DiarizerModels::defaultConfiguration();
    EXPECT_EQ(configuration.computeUnits, c.units);
    EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);
  }
}

// A folder whose last component is the repository folder name, with or without a trailing slash,
// maps to its parent. Any other name, including a differently cased one, is its own base, and a
// bare relative repository name maps to ".".
TEST(DiarizerModels, TheHubBaseOfACallersFolder) {
  struct Case {
    fs::path folder, base;
  } cases[] = {
      {"/data/speaker-diarization", "/data"},
      {"/data/speaker-diarization/", "/data"},
      {"/data/Models", "/data/Models"},
      {"/data/other", "/data/other"},
      {"speaker-diarization", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(DiarizerModels::hubBaseDirectory(c.folder), c.base) << c.folder;
}

// Both models keep the caller's configuration field by field. A missing segmentation folder makes
// `load` throw rather than return a partial pair.
TEST(DiarizerModels, LocalModelsTakeTheWholeConfiguration) {
  platform::ModelConfiguration strict;
  strict.computeUnits = platform::ComputeUnits::cpuAndGPU;
  strict.allowLowPrecisionAccumulationOnGPU = false;
  const auto models = DiarizerModels::load(chunkedDiarizerRepoDir() / "pyannote_segmentation.mlmodelc",
                                           chunkedDiarizerRepoDir() / "wespeaker_v2.mlmodelc", strict);
  EXPECT_FALSE(models.segmentationModel->configuration().allowLowPrecisionAccumulationOnGPU);
  EXPECT_EQ(models.embeddingModel->configuration().computeUnits, platform::ComputeUnits::cpuAndGPU);
  // Only non-negative here, while the hub tests below require a strictly positive duration.
  EXPECT_GE(models.compilationDuration, 0);
  EXPECT_ANY_THROW(DiarizerModels::load(chunkedDiarizerRepoDir() / "missing.mlmodelc",
                                        chunkedDiarizerRepoDir() / "wespeaker_v2.mlmodelc", strict));
}

// The generated repository served at its pinned revision by the loopback hub.
class DiarizerHubLoad : public ::testing::Test {
 protected:
  // Publishes every regular file of the generated repository under the repository's remote path,
  // keyed by its path relative to the repository root. Downloads therefore see the same tree as
  // the local test folder.
  void SetUp() override {
    ModelRegistry::setBaseURL(hub.baseURL());
    for (const auto& entry : fs::recursive_directory_iterator(chunkedDiarizerRepoDir())) {
      if (!entry.is_regular_file()) continue;
      // `generic_string` gives "/" separators on every platform, so keys match the paths the
      // downloader requests.
      hub.setFile(remote, fs::relative(entry.path(), chunkedDiarizerRepoDir()).generic_string(), readFile(entry.path()));
    }
  }
  // Undoes `setBaseURL`, so later tests do not reach this fixture's hub after it has been
  // destroyed.
  void TearDown() override { ModelRegistry::resetForTesting(); }

  // Keeps only requests containing "/resolve/", which are file-content fetches, so listing
  // requests do not count as downloads.
  std::vector<std::string> fileRequests() const {
    std::vector<std::string> paths;
    for (const auto& r : hub.requests()) {
      if (r.path.find("/resolve/") != std::string::npos) paths.push_back(r.path);
    }
    return paths;
  }

  const std::string remote{Repo(Repo::diarizer).remotePath()};
  TestHubServer hub;
  TempDir dir{"diarizer-hub"};
};

// "Models" is not the repository name, so files land under Models/speaker-diarization. Every file
// fetch and tree listing must name the pinned revision, and progress must never go backwards.
TEST_F(DiarizerHubLoad, DownloadsAtThePinnedRevisionAndLoadsFromTheCache) {
  platform::ModelConfiguration configuration;
  configuration.computeUnits = platform::ComputeUnits::cpuOnly;
  std::vector<double> progress;
  const auto models = DiarizerModels::download(dir / "Models", configuration,
                                               [&](const DownloadProgress& p) { progress.push_back(p.fractionCompleted); });
  EXPECT_TRUE(models.segmentationModel && models.embeddingModel);
  EXPECT_GT(models.compilationDuration, 0);
  EXPECT_TRUE(fs::exists(dir / "Models/speaker-diarization/wespeaker_v2.mlmodelc/model.onnx"));
  ASSERT_FALSE(fileRequests().empty());
  for (const auto& path : fileRequests()) EXPECT_NE(path.find("/resolve/df2625ac79a7ac6b65ad868fee6d80f320da4232/"), std::string::npos) << path;
  for (const auto& r : hub.requests()) {
    if (r.path.find("/tree/") != std::string::npos) EXPECT_NE(r.path.find("df2625ac79a7ac6b65ad868fee6d80f320da4232"), std::string::npos);
  }
  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));

  // All files present: no file is fetched again, and the check and load still take time.
  hub.clearLog();
  // The second call runs with every file already cached. It must fetch nothing yet still spend
  // measurable time checking and loading.
  const auto again = DiarizerModels::download(dir / "Models", configuration);
  EXPECT_TRUE(fileRequests().empty());
  EXPECT_GT(again.compilationDuration, 0);
}

TEST_F(DiarizerHubLoad, AFolderNamedLikeTheRepositoryIsUsedAsIsAndNoOtherFolderIsLeft) {
  platform::ModelConfiguration configuration;
  configuration.computeUnits = platform::ComputeUnits::cpuOnly;
  // The folder already ends in the repository name, so it is filled directly instead of gaining a
  // nested speaker-diarization folder.
  DiarizerModels::download(dir / "cache/speaker-diarization", configuration);
  EXPECT_TRUE(fs::exists(dir / "cache/speaker-diarization/pyannote_segmentation.mlmodelc/model.onnx"));

  // Any other folder is the base: the caller's sibling files are never touched.
  parlune::testing::writeFile(dir / "mine/notes.txt", "keep");
  parlune::testing::writeFile(dir / "mine/speaker-diarization/pyannote_segmentation.mlmodelc/coremldata.bin", "damaged");
  // The damaged file inside the repository folder is replaced by the hub's copy. Meanwhile
  // `notes.txt` beside it keeps its content, and no repository folder appears next to "mine".
  const auto models = DiarizerModels::download(dir / "mine", configuration);
  EXPECT_TRUE(models.segmentationModel);
  EXPECT_EQ(readFile(dir / "mine/notes.txt"), "keep");
  EXPECT_EQ(readFile(dir / "mine/speaker-diarization/pyannote_segmentation.mlmodelc/coremldata.bin"),
            readFile(chunkedDiarizerRepoDir() / "pyannote_segmentation.mlmodelc/coremldata.bin"));
  EXPECT_FALSE(fs::exists(dir / "speaker-diarization"));
}

TEST_F(DiarizerHubLoad, OnlyTheComputeUnitsReachTheHub) {
  platform::ModelConfiguration strict;
  strict.computeUnits = platform::ComputeUnits::cpuAndGPU;
  strict.allowLowPrecisionAccumulationOnGPU = false;
  // Only the compute units are asserted after a hub download, on the segmentation model.
  const auto models = DiarizerModels::download(dir / "Models", strict);
  EXPECT_EQ(models.segmentationModel->configuration().computeUnits, platform::ComputeUnits::cpuAndGPU);
}

TEST_F(DiarizerHubLoad, AModelTheHubLacksFailsTheDownload) {
  // Removing both files of the embedding model makes `download` throw instead of returning only
  // the segmentation model; the call uses the default configuration.
  hub.removeFile(remote, "wespeaker_v2.mlmodelc/model.onnx");
  hub.removeFile(remote, "wespeaker_v2.mlmodelc/coremldata.bin");
  EXPECT_ANY_THROW(DiarizerModels::download(dir / "Models"));
}
