// The model store, the resource downloader and the cache migration against the loopback hub
// serving the generated repository (tools/make_kokoro_models.py).
#include <gtest/gtest.h>

#include <thread>

#include "Sonalith/Download/ModelHub.hpp"
#include "Sonalith/Catalog/ModelRegistry.hpp"
#include "Sonalith/Download/HFClient.hpp"
#include "Sonalith/Download/RetryPolicy.hpp"
#include "Base/Environment.hpp"
#include "Sonalith/TTS/KokoroAne/Assets/KokoroAneModelCacheMigration.hpp"
#include "Sonalith/TTS/KokoroAne/Assets/KokoroAneResourceDownloader.hpp"
#include "Sonalith/TTS/KokoroAne/Core/ZureriZizIduru.hpp"
#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneModelStore.hpp"
#include "tests/Sonalith/TTS/G2P/G2PTestSupport.hpp"
#include "tests/Sonalith/TTS/KokoroAne/KokoroTestSupport.hpp"
#include "tests/support/UnreachableRepair.hpp"

namespace {

namespace fs = std::filesystem;
using namespace sonalith;
using sonalith::testing::LogCapture;
using Kind = ZureriZizIduru::Kind;
using Fault = parlune::testing::TestHubServer::Fault;
namespace Downloader = KokoroAneResourceDownloader;

constexpr const char* repoPath = "Corvanti/kokoro-82m-coreml";

// Hub repository that the tests serve and fetch from. The migration cases and the voice-pack table
// add files under this same path, and the unreachable-repair check expects it with "/ANE"
// appended.
class KokoroHubTest : public ::testing::Test {
 protected:
  // Before anything resolves a URL, the registry is reset and pointed at this test's own hub. The
  // retry sleeper becomes a no-op so that retries caused by hub faults finish without real
  // waiting.
  void SetUp() override {
    ModelRegistry::resetForTesting();
    ModelRegistry::setBaseURL(hub.baseURL());
    HFClient::setOfflineMode(false);
    RetryPolicy::setSleeperForTesting([](double, std::stop_token) {});
  }
  // Restores the real sleeper and clears the registry so that a base URL set by a test, including
  // the closed one, does not carry over into the next test.
  void TearDown() override {
    RetryPolicy::setSleeperForTesting(nullptr);
    ModelRegistry::resetForTesting();
  }

  // Models root passed to stores and downloaders. The English variant's folder lies under it at
  // kokoro-82m-coreml/ANE, which ane() spells out.
  fs::path root() const { return temp / "Models"; }
  fs::path ane() const { return root() / "kokoro-82m-coreml" / "ANE"; }
  // Counts every request the hub has logged since it started or since clearLog(). Tests compare
  // counts before and after a call to prove that the call used no network.
  size_t requestCount() const { return hub.requests().size(); }
  // Keeps only the message text of each captured line so that contains() can search it by
  // substring.
  std::vector<std::string> infos(const LogCapture& log) const {
    std::vector<std::string> out;
    for (const auto& l : log.lines()) out.push_back(l.message);
    return out;
  }
  static bool contains(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.find(text) != std::string::npos; });
  }

  // Members are built in declaration order. temp must exist before the environment override reads
  // its path, so XDG_CACHE_HOME names a folder inside this test's own directory.
  parlune::testing::TempDir temp{"kokoro-hub"};
  Environment::ScopedOverride environment{{{"XDG_CACHE_HOME", (temp / "cache").string()}}};
  parlune::testing::TestHubServer hub;
};

// ---- store ----

TEST_F(KokoroHubTest, TheStoreFetchesLoadsAndKeepsOnce) {
  // The first load fetches from the hub, while repeated loads and pack lookups come from memory or
  // the cache. The lambda below turns the expected exception into its message so the exact text
  // can be compared.
  sonalith::testing::serveGeneratedRepository(hub);
  LogCapture log("KokoroAneModelStore");
  // aneTailGpu puts the tail stage on CPU and GPU with low-precision accumulation and albert on
  // CPU and neural engine, as the configuration checks below confirm.
  KokoroAneModelStore store(root(), KokoroAneComputeUnits::aneTailGpu(), KokoroAneVariant::english);
  EXPECT_STREQ(
      [&] {
        // Before loadIfNeeded no repository is known, so asking for a pack throws instead of
        // downloading.
        try {
          store.voicePack("af_heart");
        } catch (const ZureriZizIduru& e) {
          return std::string(e.what());
        }
        return std::string();
      }()
          .c_str(),
      "KokoroAne model 'voice pack (repo not initialized)' not loaded. Call initialize() first.");
  store.loadIfNeeded();
  ASSERT_TRUE(store.isLoaded());
  EXPECT_EQ(store.repoDirectory(), ane());
  EXPECT_TRUE(fs::exists(ane() / "KokoroTail_v2.mlmodelc" / "model.mil"));
  const auto tail = store.model(KokoroAneStage::tail);
  EXPECT_EQ(tail->configuration().computeUnits, platform::ComputeUnits::cpuAndGPU);
  EXPECT_TRUE(tail->configuration().allowLowPrecisionAccumulationOnGPU);
  EXPECT_EQ(store.model(KokoroAneStage::albert)->configuration().computeUnits,
            platform::ComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(contains(infos(log), "Loaded voice pack 'af_heart'"));

  // Snapshot of requests and log lines: a second loadIfNeeded on a loaded store must add neither.
  const auto requests = requestCount();
  const auto lines = log.lines().size();
  store.loadIfNeeded();
  EXPECT_EQ(requestCount(), requests);
  EXPECT_EQ(log.lines().size(), lines);

  // Packs by name: fetched once, from memory after.
  EXPECT_EQ(store.voicePack("af_sky").storage()[1], 2.0f);
  // The value 2.0 at index 1 comes from the generated repository's pack. One request for af_sky
  // both before and after the second lookup shows that the second lookup was served from memory.
  EXPECT_EQ(hub.requestsFor("resolve/main/ANE/af_sky.bin").size(), 1u);
  store.voicePack("af_sky");
  EXPECT_EQ(hub.requestsFor("resolve/main/ANE/af_sky.bin").size(), 1u);

  // cleanup drops everything loaded; the next load reads the cache again without the network.
  store.cleanup();
  EXPECT_FALSE(store.isLoaded());
  // After cleanup, model and vocabulary lookups throw the same exception type they throw before
  // the first load.
  EXPECT_THROW(store.model(KokoroAneStage::albert), ZureriZizIduru);
  EXPECT_THROW(store.vocabulary(), ZureriZizIduru);
  const auto beforeReload = requestCount();
  store.loadIfNeeded();
  EXPECT_TRUE(store.isLoaded());
  EXPECT_EQ(requestCount(), beforeReload);
}

// A bundle whose coremldata.bin is not a manifest makes model loading fail. The store then reports
// nothing loaded and no repository directory.
TEST_F(KokoroHubTest, AFailedLoadKeepsNothing) {
  sonalith::testing::copyGeneratedRepository(root());
  parlune::testing::writeFile(ane() / "KokoroTail_v2.mlmodelc" / "coremldata.bin", "not a manifest");
  KokoroAneModelStore store(root(), KokoroAneComputeUnits::cpuOnly(), KokoroAneVariant::english);
  EXPECT_THROW(store.loadIfNeeded(), ModelHub::ModelLoadError);
  EXPECT_FALSE(store.isLoaded());
  EXPECT_THROW(store.model(KokoroAneStage::albert), ZureriZizIduru);
  EXPECT_FALSE(store.repoDirectory());

  // The default voice failing does not undo the load.
  sonalith::testing::copyGeneratedRepository(temp / "second");
  const auto second = temp / "second" / "kokoro-82m-coreml" / "ANE";
  // af_heart.bin becomes 100 zero bytes, not the 522240 that a whole pack has, and both hub forms
  // of the pack answer 404, so only the default voice step can fail.
  parlune::testing::writeFile(second / "af_heart.bin", std::string(100, '\0'));
  hub.addFaults("resolve/main/ANE/af_heart.bin", {Fault::httpStatus(404)});
  hub.addFaults("resolve/main/voices/af_heart.json", {Fault::httpStatus(404)});
  KokoroAneModelStore partial(temp / "second", KokoroAneComputeUnits::cpuOnly(), KokoroAneVariant::english);
  // The error still escapes loadIfNeeded even though the store stays loaded.
  EXPECT_THROW(partial.loadIfNeeded(), ZureriZizIduru);
  EXPECT_TRUE(partial.isLoaded());
}

// A cache that lost its vocabulary, and no hub to fetch it from: the shared load error names the
// file, where it belongs and the repository it was to come from. With the hub back the same store
// fetches that file alone and loads.
TEST_F(KokoroHubTest, AVocabularyMissingWithoutAHubIsALoadErrorNamingFileAndRepository) {
  // The hub's content is served but not used until the base URL is restored. The closed URL makes
  // the first load unable to fetch the deleted vocab.json.
  sonalith::testing::serveGeneratedRepository(hub);
  const auto folder = sonalith::testing::copyGeneratedRepository(root());
  fs::remove(folder / "vocab.json");
  ModelRegistry::setBaseURL(parlune::testing::TestHubServer::closedBaseURL());
  KokoroAneModelStore store(root(), KokoroAneComputeUnits::cpuOnly(), KokoroAneVariant::english);
  // Runs the load and checks that its error names the missing file's path and the repository
  // subfolder Corvanti/kokoro-82m-coreml/ANE.
  parlune::testing::expectUnreachableRepair([&] { store.loadIfNeeded(); }, folder / "vocab.json",
                                            std::string(repoPath) + "/ANE");
  EXPECT_FALSE(store.isLoaded());
  // The failed load removes nothing already cached: the tail bundle and the default pack are still
  // in the folder.
  for (const auto* bundle : {"KokoroTail_v2.mlmodelc", "af_heart.bin"}) EXPECT_TRUE(fs::exists(folder / bundle)) << bundle;

  ModelRegistry::setBaseURL(hub.baseURL());
  // Clearing the log lets expectFetchedAlone check that the recovering load requested vocab.json
  // and nothing else.
  hub.clearLog();
  store.loadIfNeeded();
  EXPECT_TRUE(store.isLoaded());
  parlune::testing::expectFetchedAlone(hub, "ANE/vocab.json");
}

// Two threads call loadIfNeeded while the first is stalled on vocab.json. A single info line
// starting with "Loading 7" proves that only one load ran.
TEST_F(KokoroHubTest, OverlappingFirstLoadsShareOneLoad) {
  sonalith::testing::serveGeneratedRepository(hub);
  // slowFirstByte holds back the response until releaseStalls(), which keeps the first load in
  // progress.
  hub.addFaults("resolve/main/ANE/vocab.json", {Fault::slowFirstByte()});
  LogCapture log("KokoroAneModelStore");
  KokoroAneModelStore store(root(), KokoroAneComputeUnits::cpuOnly(), KokoroAneVariant::english);
  std::thread first([&] { store.loadIfNeeded(); });
  // Polls up to 3000 times at 5 ms, about 15 seconds, until the hub has seen the vocab.json
  // request. This makes sure the second thread starts while the first is inside its load.
  for (int i = 0; i < 3000 && hub.requestsFor("resolve/main/ANE/vocab.json").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::thread second([&] { store.loadIfNeeded(); });
  // The 50 ms pause gives the second thread time to enter loadIfNeeded and join the running load
  // before the stall is released.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  hub.releaseStalls();
  first.join();
  second.join();
  EXPECT_TRUE(store.isLoaded());
  const auto lines = infos(log);
  // rfind from position 0 is a prefix test, so only lines that begin with the quoted text are
  // counted.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.rfind("Loading 7", 0) == 0; }), 1);
}

// ---- downloader ----

TEST_F(KokoroHubTest, VariantsComeFromTheirHubFolders) {
  // Each variant resolves to its own folder under kokoro-82m-coreml. After the first call its pack
  // and vocabulary must be present, and a second call must find them in the cache without a
  // request.
  sonalith::testing::serveGeneratedRepository(hub);
  LogCapture log("KokoroAneResourceDownloader");
  struct Case {
    KokoroAneVariant variant;
    std::string folder;
    std::string voice;
  } cases[] = {{KokoroAneVariant::english, "ANE", "af_heart.bin"},
               {KokoroAneVariant::mandarin, "ANE-zh", "voices/zf_001.bin"},
               {KokoroAneVariant::japanese, "ANE-ja", "voices/jf_alpha.bin"}};
  for (const auto& c : cases) {
    const auto folder = Downloader::ensureModels(c.variant, root());
    EXPECT_EQ(folder, root() / "kokoro-82m-coreml" / c.folder);
    // 522240 bytes is a whole pack: 510 rows of 256 four-byte floats.
    EXPECT_EQ(fs::file_size(folder / c.voice), 522240u);
    EXPECT_TRUE(fs::exists(folder / "vocab.json"));
    const auto requests = requestCount();
    EXPECT_EQ(Downloader::ensureModels(c.variant, root()), folder);
    EXPECT_EQ(requestCount(), requests);
    // rawValue yields the variant's name as the cache-hit log line prints it.
    EXPECT_TRUE(contains(infos(log), "Kokoro models (" + std::string(rawValue(c.variant)) + ") found in cache at " +
                                         folder.string()));
  }
  // The Mandarin fetch also places the g2pw bundle inside ANE-zh.
  EXPECT_TRUE(fs::exists(root() / "kokoro-82m-coreml" / "ANE-zh" / "g2pw" / "g2pw.mlmodelc" / "coremldata.bin"));
  // Without a directory the synthesis cache's "Models" folder is the root.
  EXPECT_EQ(Downloader::repositoryDirectory(KokoroAneVariant::french, std::nullopt),
            temp / "cache" / "sonalith" / "Models" / "kokoro-82m-coreml" / "ANE");
}

// Each case downloads into a fresh folder (repo0, repo1, and so on), so nothing cached by an
// earlier case is reused. A case either yields a whole, loadable pack at expectedFile or throws a
// message that contains its failure text.
TEST_F(KokoroHubTest, VoicePacksPackedConvertedOrNotFound) {
  sonalith::testing::serveGeneratedRepository(hub);
  // A whole-size pack under a non-ASCII name. Its request target must carry the UTF-8 bytes of é
  // percent-encoded as %C3%A9.
  hub.setFile(repoPath, "ANE-zh/voices/zf_\u00e9.bin", std::string(522240, '\x01'));
  LogCapture log("KokoroAneResourceDownloader");
  // The JSON form decoded directly, kept to compare with the binary that the downloader writes
  // from it.
  const auto bella = KokoroAneVoicePack::loadFromJSON(
      parlune::testing::readFile(sonalith::testing::kokoroData() / "hub" / "voices" / "af_bella.json"));
  struct Case {
    const char* name;
    std::string voice;
    KokoroAneVariant variant;
    std::vector<Fault> faults = {};
    std::string faultPath = {};
    std::string expectedFile = {};  // relative to the repository folder; empty: fails
    std::string failure = {};
  } cases[] = {
      {"packed", "af_sky", KokoroAneVariant::english, {}, {}, "af_sky.bin"},
      {"converted from JSON", "af_bella", KokoroAneVariant::english, {}, {}, "af_bella.bin"},
      {"an HTML page instead of the pack", "af_heart", KokoroAneVariant::spanish, {Fault::htmlPage(200)},
       "resolve/main/ANE/af_heart.bin", "af_heart.bin"},
      {"in the voices folder", "zf_001", KokoroAneVariant::mandarin, {}, {}, "voices/zf_001.bin"},
      {"a non-ASCII name is percent-encoded", "zf_\u00e9", KokoroAneVariant::mandarin, {}, {}, "voices/zf_\u00e9.bin"},
      {"no JSON form for mandarin", "zf_001", KokoroAneVariant::japanese, {}, {}, {},
       "KokoroAne voice 'zf_001' is not available for the japanese variant. Available: jf_alpha, jf_gongitsune, "
       "jf_nezumi, jf_tebukuro, jm_kumo"},
      {"an HTML page for mandarin", "zf_001", KokoroAneVariant::mandarin, {Fault::htmlPage(200)},
       "resolve/main/ANE-zh/voices/zf_001.bin", {}, "is not available for the mandarin variant"},
      {"neither form", "af_nobody", KokoroAneVariant::french, {}, {}, {},
       "KokoroAne voice 'af_nobody' is not available for the french variant. Available: ff_siwis"},
      {"punctuation is dropped from the name", "af_heart.bin", KokoroAneVariant::english, {}, {}, {},
       "KokoroAne voice 'af_heart.bin' is not available"},
      {"nothing left of the name", "!!!", KokoroAneVariant::english, {}, {}, {},
       "KokoroAne download failed: Invalid voice name: !!!"},
  };
  // n numbers the folders. The JSON-conversion case is second, so its output lands in repo1, which
  // the comparison after the loop reads.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = temp / ("repo" + std::to_string(n++));
    // Faults for this case are registered on the hub before its download starts.
    if (!c.faults.empty()) hub.addFaults(c.faultPath, c.faults);
    try {
      const auto file = Downloader::ensureVoicePack(c.voice, folder, c.variant);
      // Reaching this line means the download succeeded, which fails a case that expects an error.
      EXPECT_TRUE(c.failure.empty());
      EXPECT_EQ(file, folder / c.expectedFile);
      EXPECT_EQ(fs::file_size(file), 522240u);
      EXPECT_NO_THROW(KokoroAneVoicePack::load(file));
    } catch (const ZureriZizIduru& e) {
      EXPECT_FALSE(c.failure.empty()) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.failure), std::string::npos) << e.what();
    }
  }
  // The converted pack, saved as binary and loaded back, must hold exactly the JSON's values.
  EXPECT_EQ(KokoroAneVoicePack::load(temp / "repo1" / "af_bella.bin").storage(), bella.storage());
  bool encoded = false;
  // Searches the raw request targets for the percent-encoded form of the name.
  for (const auto& r : hub.requests()) encoded |= r.target.find("zf_%C3%A9.bin") != std::string::npos;
  EXPECT_TRUE(encoded);
  // No case led to a request for a JSON form of the Mandarin pack zf_001.
  EXPECT_TRUE(hub.requestsFor("resolve/main/voices/zf_001.json").empty());
  const auto lines = infos(log);
  // 510 KB is 522240 bytes divided by 1024.
  EXPECT_TRUE(contains(lines, "Downloaded voice pack 'af_sky' (510 KB)"));
  EXPECT_TRUE(contains(lines, "Converted voice pack 'af_bella' from voices/af_bella.json ("));
  EXPECT_TRUE(contains(lines, " KB \u2192 510 KB)"));
  EXPECT_TRUE(contains(lines, "Downloading voice pack 'af_sky' (english) from HuggingFace..."));
}

// A cached af_sky.bin of 1000 zero bytes is not a whole pack, so it is fetched again and replaced.
// The whole file then satisfies the next call with no request.
TEST_F(KokoroHubTest, ACachedVoiceIsTrustedOnlyWhole) {
  sonalith::testing::serveGeneratedRepository(hub);
  const auto folder = temp / "repo";
  parlune::testing::writeFile(folder / "af_sky.bin", std::string(1000, '\0'));
  EXPECT_EQ(fs::file_size(Downloader::ensureVoicePack("af_sky", folder, KokoroAneVariant::english)), 522240u);
  EXPECT_EQ(hub.requestsFor("resolve/main/ANE/af_sky.bin").size(), 1u);
  Downloader::ensureVoicePack("af_sky", folder, KokoroAneVariant::english);
  EXPECT_EQ(hub.requestsFor("resolve/main/ANE/af_sky.bin").size(), 1u);
}

// The hub serves placeholder files. ensureG2PAssets places the English G2P files under
// root/kokoro, and a second call makes no request.
TEST_F(KokoroHubTest, SharedG2PBundles) {
  for (const auto* f : {"G2PEncoder.mlmodelc/coremldata.bin", "G2PDecoder.mlmodelc/coremldata.bin", "g2p_vocab.json"}) {
    hub.setFile(repoPath, f, "x");
  }
  for (const auto* bundle : {"MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc"}) {
    // Every file named in compiledBundleFiles is served for both multilingual bundles, so a full
    // fetch has all it needs.
    for (const auto f : Downloader::compiledBundleFiles) hub.setFile(repoPath, std::string(bundle) + "/" + std::string(f), "m");
  }
  Downloader::ensureG2PAssets(root());
  for (const auto* f : {"G2PEncoder.mlmodelc/coremldata.bin", "G2PDecoder.mlmodelc/coremldata.bin", "g2p_vocab.json"}) {
    EXPECT_TRUE(fs::exists(root() / "kokoro" / f)) << f;
  }
  const auto afterEnglish = requestCount();
  Downloader::ensureG2PAssets(root());
  EXPECT_EQ(requestCount(), afterEnglish);

  // The encoder is complete; the decoder lacks one of its five files and alone is fetched again.
  for (const auto f : Downloader::compiledBundleFiles) {
    // Local copies hold "local", so a refetched file would show the hub's content "m" instead.
    parlune::testing::writeFile(root() / "kokoro" / "MultilingualG2PEncoder.mlmodelc" / std::string(f), "local");
    if (f != "analytics/coremldata.bin") {
      parlune::testing::writeFile(root() / "kokoro" / "MultilingualG2PDecoder.mlmodelc" / std::string(f), "local");
    }
  }
  hub.clearLog();
  // Only the decoder is incomplete, so the encoder's local model.mil must survive and no request
  // may name the encoder.
  Downloader::ensureMultilingualG2PAssets(root());
  EXPECT_TRUE(fs::exists(root() / "kokoro" / "MultilingualG2PDecoder.mlmodelc" / "analytics" / "coremldata.bin"));
  EXPECT_EQ(parlune::testing::readFile(root() / "kokoro" / "MultilingualG2PEncoder.mlmodelc" / "model.mil"), "local");
  for (const auto& r : hub.requests()) EXPECT_EQ(r.path.find("MultilingualG2PEncoder"), std::string::npos) << r.path;
  EXPECT_FALSE(hub.requests().empty());
}

// ---- cache migration ----

enum class Bundle { absent, complete, legacy, noProgram };
// Expected layout of a model folder: the state of each bundle by name, and likewise for the
// backups that carry the migration suffix.
struct FolderState {
  std::map<std::string, Bundle> bundles;
  std::map<std::string, Bundle> backups;
};

// Classifies a bundle on disk as absent, present without model.mil, or complete or legacy as
// KokoroAneModelCompatibility::isComplete decides.
Bundle bundleAt(const fs::path& p) {
  if (!fs::exists(p)) return Bundle::absent;
  if (!fs::exists(p / "model.mil")) return Bundle::noProgram;
  return KokoroAneModelCompatibility::isComplete(p) ? Bundle::complete : Bundle::legacy;
}

// Copies a bundle of the wanted kind from test data: complete from hub/ANE, legacy and noProgram
// from legacy, with noProgram then losing model.mil. absent places nothing.
void place(const fs::path& target, Bundle kind, const std::string& name) {
  if (kind == Bundle::absent) return;
  const auto source = sonalith::testing::kokoroData() / (kind == Bundle::complete ? "hub/ANE" : "legacy") / name;
  fs::create_directories(target.parent_path());
  fs::copy(source, target, fs::copy_options::recursive);
  if (kind == Bundle::noProgram) fs::remove(target / "model.mil");
}

// Each case builds a folder state, runs one repair and checks the resulting bundles. It also
// checks that no backup remains, whether the hub was contacted, and the error and warnings.
TEST_F(KokoroHubTest, MigrationMovesEachFileSystemState) {
  const std::string albert = "KokoroAlbert.mlmodelc", vocoder = "KokoroVocoder.mlmodelc";
  const std::string suffix = ".pre-flexible-shape-migration";
  struct Case {
    const char* name;
    FolderState before;
    bool hubServesLegacy = false;
    bool hubEmpty = false;
    FolderState after;
    bool downloads;
    std::string error;  // empty: succeeds
    std::vector<std::string> warnings = {};
  } cases[] = {
      {"nothing cached", {}, false, false, {}, false, ""},
      {"all complete", {{{albert, Bundle::complete}, {vocoder, Bundle::complete}}}, false, false,
       {{{albert, Bundle::complete}, {vocoder, Bundle::complete}}}, false, ""},
      {"two legacy bundles", {{{vocoder, Bundle::legacy}, {albert, Bundle::legacy}}}, false, false,
       {{{albert, Bundle::complete}, {vocoder, Bundle::complete}}}, true, "",
       {"Replacing legacy Kokoro ANE bundles without OS 27 flexible-shape metadata: KokoroAlbert.mlmodelc, "
        "KokoroVocoder.mlmodelc"}},
      {"no program text counts as legacy", {{{albert, Bundle::noProgram}}}, false, false,
       {{{albert, Bundle::complete}}}, true, ""},
      {"a backup beside a complete bundle", {{{albert, Bundle::complete}}, {{albert, Bundle::legacy}}}, false, false,
       {{{albert, Bundle::complete}}}, false, ""},
      {"a backup beside a half-written bundle", {{{albert, Bundle::noProgram}}, {{albert, Bundle::legacy}}}, false,
       false, {{{albert, Bundle::complete}}}, true, ""},
      {"a backup with no bundle", {{}, {{albert, Bundle::legacy}}}, false, false, {{{albert, Bundle::complete}}},
       true, ""},
      {"the download fails", {{{albert, Bundle::legacy}}}, false, true, {{{albert, Bundle::legacy}}}, true, "any"},
      {"replacements still legacy", {{{albert, Bundle::legacy}}}, true, false, {{{albert, Bundle::legacy}}}, true,
       "KokoroAne download failed: Replacement bundles still lack FlexibleShapeInformation: KokoroAlbert.mlmodelc"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A hub per case keeps request logs and served content from leaking between cases.
    parlune::testing::TestHubServer caseHub;
    ModelRegistry::setBaseURL(caseHub.baseURL());
    // hubEmpty serves no files, so any download fails. hubServesLegacy overwrites the ANE files
    // with the legacy bundles, so replacements still lack the metadata.
    if (!c.hubEmpty) {
      sonalith::testing::serveGeneratedRepository(caseHub, "ANE/");
      if (c.hubServesLegacy) {
        for (const auto& e : fs::recursive_directory_iterator(sonalith::testing::kokoroData() / "legacy")) {
          if (!e.is_regular_file()) continue;
          caseHub.setFile(repoPath,
                          "ANE/" + fs::relative(e.path(), sonalith::testing::kokoroData() / "legacy").generic_string(),
                          parlune::testing::readFile(e.path()));
        }
      }
    }
    // A separate models root per case keeps one case's folder state from affecting the next.
    const auto models = temp / ("case" + std::to_string(n++));
    const auto folder = models / "kokoro-82m-coreml" / "ANE";
    fs::create_directories(folder);
    for (const auto& [name, kind] : c.before.bundles) place(folder / name, kind, name);
    for (const auto& [name, kind] : c.before.backups) place(folder / (name + suffix), kind, name);

    LogCapture log("KokoroAneModelCacheMigration");
    std::string error;
    try {
      KokoroAneModelCacheMigrationCoordinator::shared().repairIfNeeded(Repo::kokoroAne, models, folder);
    } catch (const std::exception& e) {
      error = e.what();
    }
    // An error text of "any" means some error is expected, whatever its wording.
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
    } else if (c.error != "any") {
      EXPECT_EQ(error, c.error);
    } else {
      EXPECT_NE(error, "");
    }
    for (const auto& [name, kind] : c.after.bundles) EXPECT_EQ(bundleAt(folder / name), kind) << name;
    for (const auto& name : {albert, vocoder}) {
      EXPECT_FALSE(fs::exists(folder / (name + suffix))) << name;
      // A bundle the case does not list afterwards, when nothing was downloaded, must not exist at
      // all.
      if (!c.after.bundles.count(name) && !c.downloads) EXPECT_FALSE(fs::exists(folder / name)) << name;
    }
    // downloads states whether the repair contacted the hub at all.
    EXPECT_EQ(!caseHub.requests().empty(), c.downloads);
    // A repair with nothing to do must log nothing.
    if (!c.downloads) EXPECT_TRUE(log.lines().empty());
    // Each listed warning must be the only warning logged.
    for (const auto& w : c.warnings) EXPECT_EQ(log.warnings(), std::vector<std::string>{w});
    if (c.downloads && c.error.empty()) {
      EXPECT_EQ(log.lines().back().message, "Kokoro ANE flexible-shape cache migration completed");
    }
  }
}

// Two concurrent repairs of one folder. The bundle must end complete, with one warning and no line
// about recovering an interrupted repair.
TEST_F(KokoroHubTest, TwoRepairsOfOneFolderRunOneAfterTheOther) {
  sonalith::testing::serveGeneratedRepository(hub, "ANE/");
  // The stall keeps the first repair inside its download of the albert program until
  // releaseStalls().
  hub.addFaults("resolve/main/ANE/KokoroAlbert.mlmodelc/model.mil", {Fault::slowFirstByte()});
  const auto folder = ane();
  place(folder / "KokoroAlbert.mlmodelc", Bundle::legacy, "KokoroAlbert.mlmodelc");
  LogCapture log("KokoroAneModelCacheMigration");
  // Both threads append errors under the mutex; an empty string at the end means both repairs
  // succeeded.
  std::string errors;
  std::mutex m;
  const auto repair = [&] {
    try {
      KokoroAneModelCacheMigrationCoordinator::shared().repairIfNeeded(Repo::kokoroAne, root(), folder);
    } catch (const std::exception& e) {
      std::lock_guard lock(m);
      errors += e.what();
    }
  };
  std::thread first(repair);
  for (int i = 0; i < 3000 && hub.requestsFor("KokoroAlbert.mlmodelc/model.mil").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::thread second(repair);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  hub.releaseStalls();
  first.join();
  second.join();
  EXPECT_EQ(errors, "");
  EXPECT_EQ(bundleAt(folder / "KokoroAlbert.mlmodelc"), Bundle::complete);
  EXPECT_EQ(log.warnings().size(), 1u);
  const auto lines = infos(log);
  EXPECT_FALSE(contains(lines, "Recovered interrupted"));
}

// A fully cached repository with one legacy bundle. ensureModels must repair before it checks the
// cache, so only the prosody bundle is fetched again.
TEST_F(KokoroHubTest, EnsureModelsRepairsBeforeItLooks) {
  sonalith::testing::serveGeneratedRepository(hub, "ANE/");
  sonalith::testing::copyGeneratedRepository(root());
  fs::remove_all(ane() / "KokoroProsody.mlmodelc");
  place(ane() / "KokoroProsody.mlmodelc", Bundle::legacy, "KokoroProsody.mlmodelc");
  Downloader::ensureModels(KokoroAneVariant::english, root());
  EXPECT_EQ(bundleAt(ane() / "KokoroProsody.mlmodelc"), Bundle::complete);
  // Only the moved-aside bundle came again.
  for (const auto& r : hub.requests()) {
    // Only requests whose path contains /resolve/ are checked, and each must name KokoroProsody.
    if (r.path.find("/resolve/") != std::string::npos) EXPECT_NE(r.path.find("KokoroProsody"), std::string::npos) << r.path;
  }
}

}  // namespace
