// Variant downloads through the loopback hub: paths, the skip rule for packages, a cached
// variant used without any request, completing a cut-off download, and the tokenizer repair.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "Sonalith/ASR/Parakeet/Streaming/Multilingual/StreamingNemotronMultilingualAsrManager.hpp"
#include "Sonalith/Catalog/ModelRegistry.hpp"
#include "Sonalith/Catalog/Repo.hpp"
#include "Sonalith/Download/RetryPolicy.hpp"
#include "Base/Environment.hpp"
#include "tests/Sonalith/ASR/Parakeet/Streaming/Multilingual/MultilingualTestFolders.hpp"
#include "tests/Sonalith/Diarizer/LogCapture.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TestHubServer.hpp"

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using Manager = StreamingNemotronMultilingualAsrManager;
using parlune::testing::readFile;
using parlune::testing::TempDir;
using parlune::testing::TestHubServer;
using sonalith::testing::LogCapture;
const std::string kCategory(Manager::logCategory);

class VariantDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every regular file under the on-disk fixture tree is served by the hub at
    // "latin/1120ms/<relative path>". generic_string gives forward slashes on every platform, so
    // the hub paths match the remote layout the manager requests.
    const fs::path source = sonalith::testing::multilingualDir() / "hub" / "latin" / "1120ms";
    for (const auto& entry : fs::recursive_directory_iterator(source)) {
      if (!entry.is_regular_file()) continue;
      hub.setFile(repo(), "latin/1120ms/" + fs::relative(entry.path(), source).generic_string(),
                  readFile(entry.path()));
    }
    // Both calls change process-wide state, so TearDown must undo them. Otherwise the next test
    // would inherit the hub URL or the no-op sleeper.
    ModelRegistry::setBaseURL(hub.baseURL());
    // Retry waits return at once, so the tests that queue eight or nine injected failures run
    // without real backoff delays.
    RetryPolicy::setSleeperForTesting([](double, std::stop_token) {});
  }
  void TearDown() override {
    ModelRegistry::resetForTesting();
    RetryPolicy::setSleeperForTesting({});
  }
  static std::string repo() { return std::string(Repo(Repo::nemotronMultilingual).remotePath()); }
  // This is the folder downloadVariant should return for "fr-CA" at 1120ms: the target dir, then
  // the repo folder, then the family, then the chunk size.
  fs::path variant() const { return dir / "nemotron-multilingual" / "latin" / "1120ms"; }
  // When fractions is given, every progress report's fractionCompleted is appended in order. When
  // it is null, no handler is installed at all.
  fs::path download(std::vector<double>* fractions = nullptr) {
    Manager::VariantDownloadOptions o;
    o.to = dir.path();
    if (fractions)
      o.progressHandler = [fractions](const DownloadProgress& p) { fractions->push_back(p.fractionCompleted); };
    return Manager::downloadVariant("fr-CA", 1120, o);
  }
  // Keeps only file fetches, meaning paths containing "/resolve/", and cuts each from "latin/"
  // onward. For example, ".../resolve/main/latin/1120ms/tokenizer.json" becomes
  // "latin/1120ms/tokenizer.json". The list is sorted, so comparisons ignore request order.
  std::vector<std::string> fileRequests() const {
    std::vector<std::string> out;
    for (const auto& r : hub.requests())
      if (r.path.find("/resolve/") != std::string::npos) out.push_back(r.path.substr(r.path.find("latin/")));
    std::sort(out.begin(), out.end());
    return out;
  }
  // Swaps in a vocabulary with a stray duplicate '<blank>' entry, the corruption the repair tests
  // expect the manager to detect.
  void strayBlank() {
    fs::copy_file(sonalith::testing::multilingualAssets() / "tokenizer-stray-blank.json", variant() / "tokenizer.json",
                  fs::copy_options::overwrite_existing);
  }

  TestHubServer hub;
  TempDir dir;
};

// Only the .mlmodelc bundles may be fetched, never the .mlpackage sources. Progress must never go
// backwards and must end at exactly 1.0.
TEST_F(VariantDownload, FetchesCompiledBundlesOnlyAndLoads) {
  std::vector<double> fractions;
  EXPECT_EQ(download(&fractions), variant());
  for (const char* file : {"metadata.json", "tokenizer.json", "encoder.mlmodelc/coremldata.bin",
                           "joint_noencproj_batched.mlmodelc/model.onnx"})
    EXPECT_TRUE(fs::exists(variant() / file)) << file;
  EXPECT_FALSE(fs::exists(variant() / "encoder.mlpackage"));
  for (const auto& r : hub.requests()) EXPECT_EQ(r.path.find(".mlpackage"), std::string::npos) << r.path;
  ASSERT_FALSE(fractions.empty());
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
  EXPECT_DOUBLE_EQ(fractions.back(), 1.0);

  Manager manager;
  manager.loadModels(variant());
  EXPECT_TRUE(manager.models().decoderJointArgmax);
}

// With no target folder, the variant lands under XDG_DATA_HOME/Sonalith/Models. The uppercase "EN"
// still resolves to the latin family.
TEST_F(VariantDownload, DefaultBaseAndFamilies) {
  TempDir home;
  Environment::ScopedOverride env({{"XDG_DATA_HOME", home.path().string()}});
  hub.clearLog();
  const fs::path folder = Manager::downloadVariant("EN", 1120);
  EXPECT_EQ(folder, home / "Sonalith" / "Models" / "nemotron-multilingual" / "latin" / "1120ms");
  EXPECT_TRUE(fs::exists(folder / "metadata.json"));
  // A family the hub does not have fails as the download reports it, and leaves no cache.
  Manager::VariantDownloadOptions o;
  o.to = dir.path();
  // "ja" at 560ms is expected under the multilingual family, which this hub does not serve.
  EXPECT_ANY_THROW(Manager::downloadVariant("ja", 560, o));
  EXPECT_FALSE(fs::exists(dir / "nemotron-multilingual" / "multilingual" / "560ms" / "metadata.json"));
}

// A second download of a complete variant sends no request, reports no progress, and logs the
// cache hit at info level.
TEST_F(VariantDownload, CachedVariantIsUsedWithoutAnyRequest) {
  download();
  hub.clearLog();
  LogCapture log(kCategory);
  std::vector<double> fractions;
  EXPECT_EQ(download(&fractions), variant());
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_TRUE(fractions.empty());
  EXPECT_TRUE(log.has(LogLevel::info, "Using cached multilingual variant at " + variant().string()));
}

TEST_F(VariantDownload, ACutOffDownloadIsCompleted) {
  // "metadata.json" alone, or with the encoder bundle half there, is not a cached variant.
  download();
  // Removing these two files makes the folder incomplete. Only these two files may be fetched
  // again.
  fs::remove(variant() / "tokenizer.json");
  fs::remove(variant() / "encoder.mlmodelc" / "coremldata.bin");
  hub.clearLog();
  download();
  EXPECT_EQ(fileRequests(),
            (std::vector<std::string>{"latin/1120ms/encoder.mlmodelc/coremldata.bin", "latin/1120ms/tokenizer.json"}));
  Manager manager;
  EXPECT_NO_THROW(manager.loadModels(variant()));
}

// A successful repair replaces the whole tokenizer.json from the hub, fetches nothing else, and
// leaves no .corrupt backup behind.
TEST_F(VariantDownload, RepairsAStrayBlankFetchingOnlyTheVocabulary) {
  download();
  strayBlank();
  hub.clearLog();
  LogCapture log(kCategory);
  EXPECT_EQ(download(), variant());
  EXPECT_EQ(fileRequests(), std::vector<std::string>{"latin/1120ms/tokenizer.json"});
  EXPECT_EQ(readFile(variant() / "tokenizer.json"),
            readFile(sonalith::testing::multilingualAssets() / "tokenizer.json"));
  EXPECT_FALSE(fs::exists(variant() / "tokenizer.json.corrupt"));
  EXPECT_TRUE(log.has(LogLevel::info, "Repaired tokenizer.json for latin/1120ms"));
  EXPECT_TRUE(
      log.has(LogLevel::warning, "Cached tokenizer.json at " + (variant() / "tokenizer.json").string() +
                                     " has a corrupt duplicate '<blank>' entry \u2014 re-downloading the fixed file"));
}

TEST_F(VariantDownload, FailedRepairBeforeWritingKeepsTheCachedCopy) {
  download();
  strayBlank();
  const std::string corrupt = readFile(variant() / "tokenizer.json");
  // Eight 404s are queued for the vocabulary, so its re-fetch fails. The cached copy must stay
  // byte-for-byte the same, and the failure appears as the last log line.
  hub.addFaults("resolve/main/latin/1120ms/tokenizer.json",
                std::vector<TestHubServer::Fault>(8, TestHubServer::Fault::httpStatus(404, "gone")));
  LogCapture log(kCategory);
  EXPECT_EQ(download(), variant());
  EXPECT_EQ(readFile(variant() / "tokenizer.json"), corrupt);
  EXPECT_FALSE(fs::exists(variant() / "tokenizer.json.corrupt"));
  ASSERT_FALSE(log.lines().empty());
  EXPECT_EQ(log.lines().back().level, LogLevel::warning);
  EXPECT_TRUE(log.lines().back().message.starts_with("Could not re-download tokenizer.json ("))
      << log.lines().back().message;
}

TEST_F(VariantDownload, FailedRepairAfterWritingKeepsTheNewFileAndTheBackup) {
  download();
  strayBlank();
  // With the joint's file gone, this download must fetch it as well as repair the vocabulary.
  fs::remove(variant() / "joint.mlmodelc" / "model.onnx");
  // The joint's file waits until the new vocabulary is written, then fails for good.
  std::vector<TestHubServer::Fault> faults{TestHubServer::Fault::stall(0)};
  // The queue holds one stall followed by eight 404s, nine faults in all.
  faults.resize(9, TestHubServer::Fault::httpStatus(404, "gone"));
  hub.addFaults("resolve/main/latin/1120ms/joint.mlmodelc/model.onnx", faults);
  // This thread polls every 5 ms until tokenizer.json on disk equals the fixed asset, then
  // releases the stall. That orders the joint's failure after the new vocabulary is written. The
  // error_code overload of exists avoids throwing while the file is being replaced. If a stop is
  // requested first, the loop ends and the stall is still released.
  std::jthread release([&](std::stop_token stop) {
    const std::string fixed = readFile(sonalith::testing::multilingualAssets() / "tokenizer.json");
    while (!stop.stop_requested()) {
      std::error_code ec;
      if (fs::exists(variant() / "tokenizer.json", ec) && readFile(variant() / "tokenizer.json") == fixed) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    hub.releaseStalls();
  });
  EXPECT_EQ(download(), variant());
  // Stops the polling if the download returned before the vocabulary matched. The jthread joins
  // when it leaves scope.
  release.request_stop();
  EXPECT_EQ(readFile(variant() / "tokenizer.json"),
            readFile(sonalith::testing::multilingualAssets() / "tokenizer.json"));
  // When the repair fails after writing, the corrupt original stays beside the new file as a
  // backup.
  EXPECT_TRUE(fs::exists(variant() / "tokenizer.json.corrupt"));
  // The next repair is not needed: the vocabulary is whole again.
  EXPECT_FALSE(Manager::tokenizerHasCorruptBlankEntry(variant() / "tokenizer.json", variant() / "metadata.json"));
}

// For "it", downloadAndPreloadShared is expected to load the argmax decoder-joint, the batched
// no-encproj joint, the decoder and the joint, but not the other two joint variants. After
// loadFromShared, the batched joint reports K = 4.
TEST_F(VariantDownload, DownloadAndPreloadShared) {
  Manager::VariantDownloadOptions o;
  o.to = dir.path();
  const auto shared = Manager::downloadAndPreloadShared("it", 1120, std::nullopt, o);
  EXPECT_TRUE(shared.decoderJointArgmax && shared.jointNoEncProjBatched && shared.decoder && shared.joint);
  EXPECT_FALSE(shared.decoderJoint || shared.decoderJointNoEncProj);
  Manager manager;
  manager.loadFromShared(shared);
  EXPECT_EQ(manager.jointNoEncProjBatchedK(), 4);
}

}  // namespace
}  // namespace sonalith
