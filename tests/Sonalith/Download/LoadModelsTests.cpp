// ModelHub::loadModels against the loopback hub, on scripted bundles loaded by the neural runtime.
#include <gtest/gtest.h>

#include <fstream>

#include "Platform/NeuralRuntime/ModelError.hpp"
#include "Sonalith/Catalog/ModelNames.hpp"
#include "Sonalith/Catalog/Repo.hpp"
#include "Sonalith/Download/FileDownloader.hpp"
#include "Sonalith/Download/ModelHub.hpp"
#include "tests/Sonalith/Download/DownloadTestSupport.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/ScriptedModels.hpp"

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using parlune::testing::ScriptedModel;
using parlune::testing::TestHubServer;
using parlune::testing::readFile;
using Fault = TestHubServer::Fault;
using platform::ComputeUnits;
using platform::ModelError;

// The four bundles of one repository, each a scripted model served by the hub.
class LoadModels : public testing::HubTest {
 protected:
  // The repository whose required bundles SetUp publishes; every test in this fixture loads from
  // it.
  const Repo repo = Repo::parakeetV2;
  // The bundles the tests ask loadModels to load, a subset of the repository's required bundles,
  // so the others are downloaded but never loaded.
  const std::vector<std::string> two = {"Encoder.mlmodelc", "Decoder.mlmodelc"};

  // Runs HubTest::SetUp first so that temp and hub exist. For each required bundle it builds a
  // pass-through scripted model under temp/source, keeps the bytes of its manifest, and publishes
  // only that manifest on the hub; later checks compare cached manifests with these bytes.
  void SetUp() override {
    HubTest::SetUp();
    for (const auto& name : ModelNames::getRequiredModelNames(repo)) {
      scripted.push_back(parlune::testing::passThroughModel(temp / "source" / name));
      manifests[name] = readFile(temp / "source" / name / "coremldata.bin");
      hub.setFile(remote(), name + "/coremldata.bin", manifests[name]);
    }
  }

  std::string remote() const { return std::string(repo.remotePath()); }
  fs::path models() const { return temp / "Models"; }
  fs::path folder() const { return models() / repo.folderName(); }
  // The cached manifest of one bundle: the file the runtime reads, and the one the tests damage,
  // rename or compare.
  fs::path manifest(const std::string& bundle) const { return folder() / bundle / "coremldata.bin"; }
  // Downloads the whole repository, then clears the hub log so that request counts cover only the
  // call under test.
  void fillCache() {
    ModelHub::download(repo, models());
    hub.clearLog();
  }
  // A manifest that the runtime refuses, of another size than the published one.
  void damage(const std::string& bundle) { std::ofstream(manifest(bundle), std::ios::trunc) << "not a manifest"; }
  // Counts file transfers: only requests whose path contains "/resolve/" count, so listing
  // requests are left out.
  size_t resolveRequests() const {
    size_t n = 0;
    for (const auto& r : hub.requests())
      if (r.path.find("/resolve/") != std::string::npos) ++n;
    return n;
  }

  // Owned by the fixture, so the scripted models live for the whole test.
  std::vector<std::unique_ptr<ScriptedModel>> scripted;
  // The published manifest bytes, keyed by bundle name.
  std::map<std::string, std::string> manifests;
};

TEST_F(LoadModels, DownloadsWhatIsMissingAndLoadsEachModelInOrder) {
  std::vector<std::pair<double, DownloadPhase>> reports;
  ModelHub::LoadOptions options;
  // Records each report as a (fraction, phase) pair so the sequence can be compared exactly.
  options.progressHandler = [&](const DownloadProgress& p) { reports.emplace_back(p.fractionCompleted, p.phase); };
  auto loaded = ModelHub::loadModels(repo, two, models(), ComputeUnits::cpuOnly, options);
  ASSERT_EQ(loaded.size(), 2u);
  for (const auto& name : two) {
    ASSERT_TRUE(loaded[name]) << name;
    EXPECT_EQ(loaded[name]->configuration().computeUnits, ComputeUnits::cpuOnly);
    // The configuration also has allowLowPrecisionAccumulationOnGPU set, even under cpuOnly.
    EXPECT_TRUE(loaded[name]->configuration().allowLowPrecisionAccumulationOnGPU);
    // A pass-through model gives back its input: x of shape {1} holding 3 yields y == {3}.
    auto out = loaded[name]->prediction(parlune::testing::features({{"x", parlune::testing::arrayOf({1}, {3})}}));
    EXPECT_EQ(parlune::testing::floatsOf(out, "y"), std::vector<float>{3});
  }
  // Every required bundle arrived, not only the two loaded ones.
  for (const auto& name : ModelNames::getRequiredModelNames(repo)) EXPECT_EQ(readFile(manifest(name)), manifests[name]);
  // Downloading covers fractions up to 0.5, and loading covers the other half. With two models
  // each load takes 0.25: Encoder starts at 0.5, Decoder at 0.75, and an empty name at 1.0 marks
  // the end.
  ASSERT_GE(reports.size(), 3u);
  const std::vector<std::pair<double, DownloadPhase>> tail(reports.end() - 3, reports.end());
  EXPECT_EQ(tail, (std::vector<std::pair<double, DownloadPhase>>{{0.5, DownloadPhase::compiling("Encoder.mlmodelc")},
                                                                {0.75, DownloadPhase::compiling("Decoder.mlmodelc")},
                                                                {1.0, DownloadPhase::compiling("")}}));
  // Every report before the last three belongs to the download and stays at or below 0.5.
  for (size_t i = 0; i + 3 < reports.size(); ++i) EXPECT_LE(reports[i].first, 0.5);
}

TEST_F(LoadModels, CompleteCacheMakesNoRequestAndReportsHalfThenEachModel) {
  fillCache();
  std::vector<std::pair<double, DownloadPhase>> reports;
  ModelHub::LoadOptions options;
  options.progressHandler = [&](const DownloadProgress& p) { reports.emplace_back(p.fractionCompleted, p.phase); };
  EXPECT_EQ(ModelHub::loadModels(repo, two, models(), ComputeUnits::all, options).size(), 2u);
  // A complete cache sends no request at all, not even a listing.
  EXPECT_TRUE(hub.requests().empty());
  // With nothing to fetch, the download step still reports once, at 0.5 with 0 of 0 files, before
  // the loading reports.
  EXPECT_EQ(reports, (std::vector<std::pair<double, DownloadPhase>>{{0.5, DownloadPhase::downloading(0, 0)},
                                                                   {0.5, DownloadPhase::compiling("Encoder.mlmodelc")},
                                                                   {0.75, DownloadPhase::compiling("Decoder.mlmodelc")},
                                                                   {1.0, DownloadPhase::compiling("")}}));
  reports.clear();
  // An empty list of names returns an empty map, but its last report is still 1.0 with an empty
  // name.
  EXPECT_TRUE(ModelHub::loadModels(repo, {}, models(), ComputeUnits::all, options).empty());
  EXPECT_EQ(reports.back(), (std::pair<double, DownloadPhase>{1.0, DownloadPhase::compiling("")}));
}

TEST_F(LoadModels, CorruptBundleIsRefetchedAloneAndLoadedOnce) {
  fillCache();
  // The damaged manifest has another size than the published one. The first load fails, and the
  // repair fetches only that file.
  damage("Decoder.mlmodelc");
  auto loaded = ModelHub::loadModels(repo, two, models(), ComputeUnits::all);
  EXPECT_TRUE(loaded["Decoder.mlmodelc"]);
  EXPECT_EQ(readFile(manifest("Decoder.mlmodelc")), manifests["Decoder.mlmodelc"]);
  EXPECT_EQ(resolveRequests(), 1u);  // the good bundles stayed
  // The warning carries the runtime's message for the first failure.
  EXPECT_TRUE(warnings.contains("First load failed: Model bundle is corrupt"));
}

TEST_F(LoadModels, PartialLeftInABundleLoadsFirstThenIsResumedByTheRepair) {
  fillCache();
  // Existence only: the bundle folder is there, its manifest still a partial file.
  fs::rename(manifest("Encoder.mlmodelc"), FileDownloader::partialPath(manifest("Encoder.mlmodelc")));
  auto loaded = ModelHub::loadModels(repo, two, models(), ComputeUnits::all);
  EXPECT_TRUE(loaded["Encoder.mlmodelc"]);
  EXPECT_EQ(readFile(manifest("Encoder.mlmodelc")), manifests["Encoder.mlmodelc"]);
  EXPECT_EQ(resolveRequests(), 1u);
}

TEST_F(LoadModels, SameSizeDamageOfTheFailingBundleIsRefetchedAlone) {
  fillCache();
  // The listing gives no digest, and the size still matches the published one.
  std::ofstream(manifest("Decoder.mlmodelc"), std::ios::trunc) << std::string(manifests["Decoder.mlmodelc"].size(), 'x');
  auto loaded = ModelHub::loadModels(repo, two, models(), ComputeUnits::all);
  EXPECT_TRUE(loaded["Decoder.mlmodelc"]);
  EXPECT_EQ(readFile(manifest("Decoder.mlmodelc")), manifests["Decoder.mlmodelc"]);
  EXPECT_EQ(resolveRequests(), 1u);  // nothing outside the failing bundle
}

TEST_F(LoadModels, WithoutAListingOnlyTheFailingBundleIsFetchedAgain) {
  fillCache();
  damage("Decoder.mlmodelc");
  // The repair cannot list the repository; the download after it can.
  hub.addFaults("tree/main", {Fault::httpStatus(404, R"({"error":"Repository not found"})", "application/json")});
  auto loaded = ModelHub::loadModels(repo, two, models(), ComputeUnits::all);
  EXPECT_TRUE(loaded["Decoder.mlmodelc"]);
  EXPECT_EQ(resolveRequests(), 1u);
  // The only transfer is the failing bundle's manifest.
  EXPECT_EQ(hub.requestsFor("Decoder.mlmodelc/coremldata.bin").size(), 1u);
  EXPECT_TRUE(warnings.contains("Cannot compare the cache with the hub listing: Not found on Hugging Face: " + remote()));
}

TEST_F(LoadModels, SecondFailureIsTheOnePassedOnAfterTheDiagnosis) {
  // The hub itself publishes a bundle the runtime refuses: a new copy cannot help.
  hub.setFile(remote(), "Decoder.mlmodelc/coremldata.bin", "not a manifest");
  // digests: whether the listing carries SHA-256 digests; refetched: the transfers expected after
  // fillCache; log: text the warnings must contain.
  struct Case {
    bool digests;
    size_t refetched;
    std::string log;
  };
  for (const auto& c : std::vector<Case>{
           {false, 1, "a fresh download of 1 file(s) did not help (Decoder.mlmodelc/coremldata.bin)"},
           {true, 0, "and SHA-256 digests \u2014 the download is intact and re-downloading cannot fix this."}}) {
    SCOPED_TRACE(c.digests);
    // Each case starts from an empty models folder, so its fillCache downloads everything again.
    fs::remove_all(models());
    hub.setListsContentDigests(c.digests);
    fillCache();
    try {
      ModelHub::loadModels(repo, two, models(), ComputeUnits::all);
      ADD_FAILURE();
    } catch (const ModelHub::ModelLoadError& e) {
      // ModelLoadError names the failing bundle's folder and keeps the runtime's error as its
      // cause.
      EXPECT_EQ(e.path(), folder() / "Decoder.mlmodelc");
      EXPECT_NE(std::string(e.what()).find("bundle 'Decoder.mlmodelc' at " + (folder() / "Decoder.mlmodelc").string()),
                std::string::npos)
          << e.what();
      try {
        // The cause is rethrown so that its ModelError code can be checked.
        std::rethrow_exception(e.cause());
      } catch (const ModelError& cause) {
        EXPECT_EQ(cause.code(), ModelError::Code::corruptBundle);
      }
    }
    // Without digests the failing bundle's manifest is fetched once more. With digests it matches
    // the listing and nothing is fetched.
    EXPECT_EQ(resolveRequests(), c.refetched);
    EXPECT_EQ(hub.requestsFor("Decoder.mlmodelc/coremldata.bin").size(), c.refetched);
    EXPECT_TRUE(warnings.contains("First load failed"));
    EXPECT_TRUE(warnings.contains(c.log));
  }
}

TEST_F(LoadModels, CancelledLoadKeepsTheCacheWithoutDiagnosis) {
  fillCache();
  damage("Decoder.mlmodelc");  // would be repaired, were the load not cancelled first
  std::stop_source stop;
  // The stop is requested before the call, so the load is cancelled at once.
  stop.request_stop();
  ModelHub::LoadOptions options;
  options.stop = stop.get_token();
  try {
    ModelHub::loadModels(repo, two, models(), ComputeUnits::all, options);
    ADD_FAILURE();
  } catch (const ModelError& e) {
    EXPECT_EQ(e.code(), ModelError::Code::cancelled);
  }
  // A cancelled load never reaches the repair, so the damaged manifest stays and no request is
  // sent.
  EXPECT_EQ(readFile(manifest("Decoder.mlmodelc")), "not a manifest");
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_FALSE(warnings.contains("First load failed"));
}

TEST_F(LoadModels, DownloadFailuresNeverPurgeWhatArrived) {
  struct Case {
    const char* name;
    std::vector<Fault> faults;
  };
  // A transient outage (503 on every attempt) and a captive portal's sign-in page.
  for (auto& c : std::vector<Case>{{"transient", std::vector<Fault>(4, Fault::httpStatus(503))},
                                   {"portal", {Fault::htmlPage(401)}}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(models());
    // Only the JointDecision manifest fails. The second call fetches it in one request, so the
    // queued faults are used up by the first call.
    hub.addFaults("resolve/main/JointDecision.mlmodelc/coremldata.bin", c.faults);
    EXPECT_THROW(ModelHub::loadModels(repo, two, models(), ComputeUnits::all), DownloadError);
    EXPECT_EQ(readFile(manifest("Encoder.mlmodelc")), manifests["Encoder.mlmodelc"]);
    // The download failed before any load ran, so there was no first load to fail.
    EXPECT_FALSE(warnings.contains("First load failed"));
    // Once the hub answers again, only the missing bundle is fetched.
    hub.clearLog();
    EXPECT_EQ(ModelHub::loadModels(repo, two, models(), ComputeUnits::all).size(), 2u);
    // Encoder's manifest survived the failed call, so it is not fetched again.
    EXPECT_TRUE(hub.requestsFor("Encoder.mlmodelc/coremldata.bin").empty());
    EXPECT_EQ(hub.requestsFor("JointDecision.mlmodelc/coremldata.bin").size(), 1u);
  }
}

TEST_F(LoadModels, OfflineNeitherDownloadsNorRepairs) {
  ModelHub::setOfflineMode(true);
  try {
    ModelHub::loadModels(repo, two, models(), ComputeUnits::all);
    ADD_FAILURE();
  } catch (const DownloadError& e) {
    // With an empty cache offline mode throws modelMissing, listing every required name in the
    // set's order.
    EXPECT_EQ(e.kind(), DownloadError::Kind::modelMissing);
    const auto names = ModelNames::getRequiredModelNames(repo);
    EXPECT_EQ(e.missing(), std::vector<std::string>(names.begin(), names.end()));
  }
  // Offline mode is switched off to fill the cache, then on again before the damaged load.
  ModelHub::setOfflineMode(false);
  fillCache();
  damage("Decoder.mlmodelc");
  ModelHub::setOfflineMode(true);
  try {
    ModelHub::loadModels(repo, two, models(), ComputeUnits::all);
    ADD_FAILURE();
  } catch (const ModelHub::ModelLoadError& e) {
    EXPECT_NE(std::string(e.what()).find("; the hub could not be reached (offline mode)"), std::string::npos)
        << e.what();
  }
  // Offline mode still loads the cache, but the repair is blocked: the damaged manifest stays and
  // no request is sent.
  EXPECT_TRUE(warnings.contains("Offline mode: load failed and re-download blocked."));
  EXPECT_EQ(readFile(manifest("Decoder.mlmodelc")), "not a manifest");
  EXPECT_TRUE(hub.requests().empty());
}

TEST_F(LoadModels, OnePassNeverRepairs) {
  fillCache();
  damage("Encoder.mlmodelc");
  // loadModelsOnce lets the runtime's ModelError through without any repair or request.
  EXPECT_THROW(ModelHub::loadModelsOnce(repo, two, models(), ComputeUnits::all), ModelError);
  EXPECT_TRUE(hub.requests().empty());
}

}  // namespace
}  // namespace sonalith
