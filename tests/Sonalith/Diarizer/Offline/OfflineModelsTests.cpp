/*
 * Tests loading the offline model set from the loopback hub. A first load downloads the repository
 * into a Models folder at a fixed revision and loads from there; a later load reads the cache
 * without any request. A damaged bundle has only its own files fetched again. Offline mode, a
 * stopped token and 503 answers fail the load and leave cached files as they were. OfflineHubLoad
 * builds load options that point at the fixture's temporary folder, with an optional compute-unit
 * configuration.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizerModels.hpp"
#include "Sonalith/Catalog/ModelRegistry.hpp"
#include "Sonalith/Catalog/Repo.hpp"
#include "Sonalith/Download/ModelHub.hpp"
#include "Base/JsonFile.hpp"
#include "tests/Sonalith/Diarizer/LogCapture.hpp"
#include "tests/Sonalith/Diarizer/Offline/OfflineHub.hpp"
#include "tests/Sonalith/Diarizer/Offline/OfflineTestModels.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/TestHubServer.hpp"

using namespace sonalith;
using namespace parlune::testing;
namespace fs = std::filesystem;

class OfflineHubLoad : public OfflineHubTest {
 protected:
  // With no units the configuration stays unset and load uses its own default, which the first
  // test's second load logs as .all.
  OfflineDiarizerModels::LoadOptions options(std::optional<platform::ComputeUnits> units = std::nullopt) const {
    OfflineDiarizerModels::LoadOptions o;
    o.from = dir / "Models";
    if (units) {
      platform::ModelConfiguration configuration;
      configuration.computeUnits = *units;
      o.configuration = configuration;
    }
    return o;
  }
};

TEST_F(OfflineHubLoad, DownloadsTheOfflineVariantAtThePinnedRevisionAndLoadsFromTheCache) {
  sonalith::testing::LogCapture log("OfflineDiarizerModels");
  const auto models = OfflineDiarizerModels::load(options(platform::ComputeUnits::cpuAndNeuralEngine));
  ASSERT_TRUE(models.segmentationModel && models.fbankModel && models.embeddingModel && models.pldaRhoModel);
  // The filter bank runs on CPU only whatever was requested, while the embedding model takes the
  // requested units.
  EXPECT_EQ(models.fbankModel->configuration().computeUnits, platform::ComputeUnits::cpuOnly);
  EXPECT_EQ(models.embeddingModel->configuration().computeUnits, platform::ComputeUnits::cpuAndNeuralEngine);
  // psi must equal the truth file's psi list exactly.
  EXPECT_EQ(models.pldaPsi, (*readJsonFile(offlineDataDir() / "truth.json"))["psi"].get<std::vector<double>>());
  EXPECT_GT(models.compilationDuration, 0);
  ASSERT_FALSE(fileRequests().empty());
  for (const auto& path : fileRequests()) {
    // Every download path must carry this same revision in its resolve segment.
    EXPECT_NE(path.find("/resolve/df2625ac79a7ac6b65ad868fee6d80f320da4232/"), std::string::npos) << path;
  }
  EXPECT_TRUE(fs::exists(dir / "Models/speaker-diarization/plda-parameters.json"));
  EXPECT_TRUE(log.has(LogLevel::info, "Loading offline diarization models from " + (dir / "Models").string()));
  // The last log line is the ready summary with the compile time and the compute units used.
  const auto& ready = log.lines().back().message;
  EXPECT_EQ(ready.rfind("Offline diarization models ready (compile: ", 0), 0u) << ready;
  EXPECT_NE(ready.find("s, computeUnits: segmentation/embedding/plda=.cpuAndNeuralEngine, fbank=.cpuOnly)"), std::string::npos)
      << ready;

  // Clearing both logs lets the second load be checked on its own: no downloads, and the default
  // units in its summary.
  hub.clearLog();
  log.clear();
  OfflineDiarizerModels::load(options());
  EXPECT_TRUE(fileRequests().empty());
  EXPECT_NE(log.lines().back().message.find("plda=.all, fbank=.cpuOnly)"), std::string::npos);
}

TEST_F(OfflineHubLoad, ACorruptBundleIsRepairedAndIntactFilesAreKept) {
  OfflineDiarizerModels::load(options(platform::ComputeUnits::cpuOnly));
  const auto damaged = dir / "Models/speaker-diarization/Embedding.mlmodelc/model.onnx";
  // Overwrites one file inside the embedding bundle with text that is not a model.
  writeFile(damaged, "not a network");
  hub.clearLog();
  const auto models = OfflineDiarizerModels::load(options(platform::ComputeUnits::cpuOnly));
  EXPECT_TRUE(models.embeddingModel);
  EXPECT_EQ(readFile(damaged), readFile(offlineRepoDir() / "Embedding.mlmodelc/model.onnx"));
  // Only the damaged embedding bundle goes back to the hub; no other file is requested.
  for (const auto& path : fileRequests()) EXPECT_NE(path.find("Embedding.mlmodelc"), std::string::npos) << path;
  EXPECT_FALSE(fileRequests().empty());
}

TEST_F(OfflineHubLoad, OfflineModeCancellationAndTransientErrorsKeepTheCache) {
  OfflineDiarizerModels::load(options(platform::ComputeUnits::cpuOnly));
  const auto damaged = dir / "Models/speaker-diarization/Embedding.mlmodelc/model.onnx";
  const auto intact = dir / "Models/speaker-diarization/Segmentation.mlmodelc/model.onnx";

  writeFile(damaged, "not a network");
  ModelHub::setOfflineMode(true);
  // In offline mode the load fails, and the damaged file stays as written, neither replaced nor
  // deleted.
  EXPECT_ANY_THROW(OfflineDiarizerModels::load(options(platform::ComputeUnits::cpuOnly)));
  EXPECT_EQ(readFile(damaged), "not a network");
  EXPECT_TRUE(fs::exists(intact));
  ModelHub::setOfflineMode(false);

  std::stop_source stop;
  // A token stopped before the call also fails the load and leaves the damaged file untouched.
  stop.request_stop();
  auto cancelled = options(platform::ComputeUnits::cpuOnly);
  cancelled.stop = stop.get_token();
  EXPECT_ANY_THROW(OfflineDiarizerModels::load(cancelled));
  EXPECT_EQ(readFile(damaged), "not a network");

  // A missing file the hub answers with 503: transient, nothing else is touched.
  fs::remove(damaged);
  // Twelve 503 faults for the removed file; the load fails, and the other cached files remain.
  hub.addFaults("Embedding.mlmodelc/model.onnx", std::vector<TestHubServer::Fault>(12, TestHubServer::Fault::httpStatus(503)));
  EXPECT_ANY_THROW(OfflineDiarizerModels::load(options(platform::ComputeUnits::cpuOnly)));
  EXPECT_TRUE(fs::exists(intact));
  EXPECT_TRUE(fs::exists(dir / "Models/speaker-diarization/plda-parameters.json"));
}

TEST_F(OfflineHubLoad, AMissingParameterFileFailsAfterBothLoads) {
  // Removed from the hub only, before any load, so the first download cannot find it.
  hub.removeFile(remote, "plda-parameters.json");
  // The variant requires the file: the hub's load reports it missing rather than the psi reader.
  EXPECT_ANY_THROW(OfflineDiarizerModels::load(options(platform::ComputeUnits::cpuOnly)));
}
