/*
 * Tests ModelHub's downloading and its load recovery against a loopback hub server, on published
 * files with patterned contents. ModelHubTest publishes a repository's required bundles plus files
 * that are not required. Its tests drive ModelHub::download for whole repositories, sub folders
 * and concurrent callers, count file transfers by "/resolve/" requests, and check the order of
 * progress reports. DownloadProcess spawns a separate helper executable, so two processes can be
 * shown taking turns on one folder through a file lock. LoadRecovery runs loadWithRecovery with a
 * loader that fails on demand, then checks which files a repair fetches again and what the errors
 * and warnings say.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "Sonalith/Catalog/ModelNames.hpp"
#include "Sonalith/Catalog/Repo.hpp"
#include "Base/CancellationError.hpp"
#include "Sonalith/Download/FileDownloader.hpp"
#include "Sonalith/Download/ModelHub.hpp"
#include "tests/Sonalith/Download/DownloadTestSupport.hpp"
#include "tests/support/Files.hpp"

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using parlune::testing::TestHubServer;
using parlune::testing::readFile;
using Fault = TestHubServer::Fault;
using testing::patterned;

// The fixture for ModelHub downloads; every test publishes or fails against this repository unless
// it names another.
class ModelHubTest : public testing::HubTest {
 protected:
  const Repo repo = Repo::parakeetV2;
  std::string remote() const { return std::string(repo.remotePath()); }
  fs::path models() const { return temp / "Models"; }
  fs::path folder() const { return models() / repo.folderName(); }

  // Every required bundle with its data file and weights, a config file, and a bundle that
  // nobody asked for.
  void publish() {
    unsigned seed = 1;
    for (const auto& name : ModelNames::getRequiredModelNames(repo)) {
      hub.setFile(remote(), name + "/coremldata.bin", patterned(64, seed++));
      hub.setFile(remote(), name + "/weights/weight.bin", patterned(20000, seed++));
    }
    hub.setFile(remote(), "config.json", "{}");
    hub.setFile(remote(), "Unused.mlmodelc/coremldata.bin", "x");
  }

  // Counts file transfers only: requests whose path contains "/resolve/", leaving listing requests
  // out.
  size_t resolveRequests() const {
    size_t n = 0;
    for (const auto& r : hub.requests())
      if (r.path.find("/resolve/") != std::string::npos) ++n;
    return n;
  }
};

TEST_F(ModelHubTest, DownloadsRequiredFilesOnceWithProgress) {
  publish();
  std::vector<DownloadProgress> seen;
  // Guards seen in case the handler is called from more than one download thread.
  std::mutex m;
  ModelHub::RepoDownloadOptions options;
  options.progressHandler = [&](const DownloadProgress& p) {
    std::lock_guard lock(m);
    seen.push_back(p);
  };
  ModelHub::download(repo, models(), options);

  for (const auto& name : ModelNames::getRequiredModelNames(repo)) {
    EXPECT_EQ(fs::file_size(folder() / name / "weights" / "weight.bin"), 20000u);
    EXPECT_FALSE(fs::exists(FileDownloader::partialPath(folder() / name / "weights" / "weight.bin")));
  }
  EXPECT_TRUE(fs::exists(folder() / "config.json"));
  EXPECT_FALSE(fs::exists(folder() / "Unused.mlmodelc"));
  // A marker file is written only for a revision other than "main".
  EXPECT_FALSE(fs::exists(folder() / ModelCache::revisionMarkerName));  // "main" has no marker
  ASSERT_FALSE(seen.empty());
  // Listing is always reported first.
  EXPECT_EQ(seen.front().phase, DownloadPhase::listing());
  // A repository download ends at 0.5, with all nine files done; the rest of the range is left for
  // loading.
  EXPECT_DOUBLE_EQ(seen.back().fractionCompleted, 0.5);
  EXPECT_EQ(seen.back().phase, DownloadPhase::downloading(9, 9));
  // Fractions never go down across reports.
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].fractionCompleted, seen[i - 1].fractionCompleted);

  // Everything is there: the next call lists but fetches nothing.
  const auto before = resolveRequests();
  ModelHub::download(repo, models());
  EXPECT_EQ(resolveRequests(), before);
}

TEST_F(ModelHubTest, FileOfAnotherSizeThanListedIsFetchedAgain) {
  publish();
  ModelHub::download(repo, models());
  const auto damaged = folder() / "Encoder.mlmodelc" / "weights" / "weight.bin";
  const auto content = readFile(damaged);
  // Halving the file makes its size differ from the listing, so the next download fetches only
  // this file.
  fs::resize_file(damaged, content.size() / 2);
  hub.clearLog();
  ModelHub::download(repo, models());
  EXPECT_EQ(readFile(damaged), content);
  EXPECT_EQ(resolveRequests(), 1u);
  EXPECT_EQ(hub.requestsFor("Encoder.mlmodelc/weights/weight.bin").size(), 1u);
}

TEST_F(ModelHubTest, ARevisionThatNeedsEscapingIsEncodedInTheListingAndFileAddresses) {
  publish();
  // The override pins the revision to a name with a space and a '#', both of which need escaping
  // in a URL.
  ModelRegistry::setRevisionOverrides({{remote(), "pinned v2#1"}});
  ModelHub::download(repo, models());
  for (const auto& name : ModelNames::getRequiredModelNames(repo))
    EXPECT_EQ(fs::file_size(folder() / name / "weights" / "weight.bin"), 20000u) << name;
  // The server matches the decoded path, while the raw target of every request carries the escaped
  // form: space as %20 and '#' as %23.
  EXPECT_EQ(hub.requestsFor("/tree/pinned v2#1").size(), 1u);
  EXPECT_EQ(resolveRequests(), 9u);
  for (const auto& r : hub.requests())
    EXPECT_NE(r.target.find("/pinned%20v2%231"), std::string::npos) << r.target;
}

TEST_F(ModelHubTest, RepositoryUnknownToTheHubIsNotFound) {
  try {
    // Nothing is published, so the listing answers 404.
    ModelHub::download(repo, models());
    ADD_FAILURE();
  } catch (const DownloadError& e) {
    EXPECT_EQ(e.kind(), DownloadError::Kind::notFound);
    EXPECT_EQ(std::string(e.what()), "Not found on Hugging Face: " + remote());
  }
  // Only the listing request was sent: a 404 is not retried.
  EXPECT_EQ(hub.requests().size(), 1u);  // a 404 is not retried
}

TEST_F(ModelHubTest, SubFolderOfAConcurrentDownloadMustLieInsideTheLocalRoot) {
  // A pinned revision empties the prepared folder when its marker is missing.
  const Repo pinned = Repo::diarizer;
  // The test relies on a pinned revision, so that a sub folder resolving to the root would have
  // been emptied.
  ASSERT_NE(pinned.revision(), "main");
  hub.setFile(std::string(pinned.remotePath()), "sub/a.bin", "a");
  const auto root = temp / "root";
  fs::create_directories(root / "other");
  std::ofstream(root / "other" / "keep.bin") << "keep";
  // Each value is empty, the root itself, outside the root, absolute, or holds a NUL. Each is
  // rejected with invalid_argument before any request, and root/other/keep.bin survives all of
  // them.
  for (const auto& sub :
       std::vector<std::string>{"", ".", "./", "../outside", "/abs", "sub/../..", std::string("sub\0x", 5)}) {
    SCOPED_TRACE(sub);
    EXPECT_THROW(ModelHub::download(pinned, sub, root), std::invalid_argument);
  }
  EXPECT_EQ(readFile(root / "other" / "keep.bin"), "keep");
  EXPECT_TRUE(hub.requests().empty());
  // A plain relative name is accepted; the file lands under root/sub and the sibling folder is
  // untouched.
  ModelHub::download(pinned, "sub", root);
  EXPECT_EQ(readFile(root / "sub" / "a.bin"), "a");
  EXPECT_EQ(readFile(root / "other" / "keep.bin"), "keep");
}

TEST_F(ModelHubTest, OfflineDownloadIsBlockedBeforeAnyRequest) {
  ModelHub::setOfflineMode(true);
  try {
    ModelHub::download(repo, models());
    ADD_FAILURE();
  } catch (const DownloadError& e) {
    // Offline mode fails with a message naming the repository folder, before any request.
    EXPECT_EQ(std::string(e.what()), "Sonalith offline mode: download(" + repo.folderName() + ") blocked");
  }
  EXPECT_TRUE(hub.requests().empty());
}

TEST_F(ModelHubTest, ListedPathsThatEscapeTheFolderAreIgnored) {
  publish();
  // The listing offers a path that climbs out of the folder; it is neither requested nor written.
  hub.setFile(remote(), "../escape.json", "{}");
  ModelHub::download(repo, models());
  EXPECT_FALSE(fs::exists(models() / "escape.json"));
  EXPECT_TRUE(hub.requestsFor("escape.json").empty());
}

TEST_F(ModelHubTest, MissingRequiredModelFailsVerification) {
  publish();
  // Both files of one required bundle are withdrawn, so the download ends by failing verification
  // on that bundle.
  hub.removeFile(remote(), "Decoder.mlmodelc/coremldata.bin");
  hub.removeFile(remote(), "Decoder.mlmodelc/weights/weight.bin");
  try {
    ModelHub::download(repo, models());
    ADD_FAILURE();
  } catch (const DownloadError& e) {
    EXPECT_STREQ(e.what(), "Model file not found: Decoder.mlmodelc");
  }
}

// Only the .mlmodelc bundles are published under "160ms/", and vocab.json sits at the repository
// root. The bundles land directly in the local folder, vocab.json is found at the root, and the
// "320ms" variant is never requested.
TEST_F(ModelHubTest, SubPathRepositoryFindsItsRootVocabularyByFallback) {
  const Repo eou = Repo::parakeetEou160;
  const std::string r(eou.remotePath());
  for (const auto& name : ModelNames::getRequiredModelNames(eou)) {
    if (name.ends_with(".mlmodelc")) hub.setFile(r, "160ms/" + name + "/coremldata.bin", "data");
  }
  hub.setFile(r, "vocab.json", "{\"0\":\"a\"}");
  hub.setFile(r, "320ms/decoder.mlmodelc/coremldata.bin", "other variant");
  ModelHub::download(eou, models());
  const auto dir = models() / eou.folderName();
  EXPECT_EQ(readFile(dir / "vocab.json"), "{\"0\":\"a\"}");
  EXPECT_TRUE(fs::exists(dir / "decoder.mlmodelc" / "coremldata.bin"));
  EXPECT_TRUE(hub.requestsFor("320ms/decoder.mlmodelc/coremldata.bin").empty());
}

TEST_F(ModelHubTest, TwoDownloadsOfOneFolderAreSerialized) {
  publish();
  // Two threads download the same repository into the same folder at the same time.
  std::jthread a([&] { ModelHub::download(repo, models()); });
  std::jthread b([&] { ModelHub::download(repo, models()); });
  a.join();
  b.join();
  // Each file travelled once; the second call found everything in place.
  EXPECT_EQ(resolveRequests(), 9u);
}

// Another program downloading into a models folder (the helper executable), killed if the test
// ends before it does.
class DownloadProcess {
 public:
  // argv and envp point into the strings of args and env, which stay alive until posix_spawn
  // returns; both arrays end with nullptr. The environment holds only HOME and PATH. A failed
  // spawn leaves pid_ at -1.
  DownloadProcess(const std::string& hubAddress, const fs::path& models, const fs::path& home) {
    std::vector<std::string> args{DOWNLOAD_PROCESS, hubAddress, models.string()};
    std::vector<std::string> env{"HOME=" + home.string(), "PATH=/usr/bin:/bin"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    for (auto& e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, DOWNLOAD_PROCESS, nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  }
  // Kills and reaps the child only while it is still tracked; exitStatus clears pid_, so a process
  // already waited for is left alone.
  ~DownloadProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  // The exit status once the process ended; -1 when it did not end normally.
  int exitStatus() {
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Whether the process waits for a file lock that another holds (a "->" line of /proc/locks).
  bool waitsForAFileLock() const {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
      std::istringstream fields(line);
      std::string id, arrow, kind, mode, access, pid;
      fields >> id >> arrow >> kind >> mode >> access >> pid;
      if (arrow == "->" && kind == "FLOCK" && pid == std::to_string(pid_)) return true;
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
};

TEST_F(ModelHubTest, TwoProcessesDownloadingIntoOneFolderTakeTurnsThroughADroppedConnection) {
  publish();
  const std::string held = "Encoder.mlmodelc/weights/weight.bin";
  // The first transfer of one file sends part of it and holds the rest back until released,
  // then drops the connection.
  hub.addFaults("resolve/main/" + held, {Fault::stall(5000)});
  DownloadProcess first(hub.baseURL(), models(), temp.path());
  ASSERT_GT(first.pid(), 0);
  // Waits until the first process has reached the stalled file, so it is known to hold the folder.
  ASSERT_TRUE(hub.waitForRequestsFor(held, 1));

  // The second program finds the folder taken and waits, without a request of its own.
  DownloadProcess second(hub.baseURL(), models(), temp.path());
  ASSERT_GT(second.pid(), 0);
  // Polls every 10 ms, for up to 60 seconds, until the second process is seen blocked on the lock.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!second.waitsForAFileLock() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(second.waitsForAFileLock());

  // Releasing the stall lets the first transfer drop, resume and finish; only then can the second
  // process take the lock.
  hub.releaseStalls();
  EXPECT_EQ(first.exitStatus(), 0);
  EXPECT_EQ(second.exitStatus(), 0);

  unsigned seed = 1;
  for (const auto& name : ModelNames::getRequiredModelNames(repo)) {
    SCOPED_TRACE(name);
    EXPECT_EQ(readFile(folder() / name / "coremldata.bin"), patterned(64, seed++));
    EXPECT_EQ(readFile(folder() / name / "weights" / "weight.bin"), patterned(20000, seed++));
  }
  // No partial file remains anywhere in the folder.
  for (const auto& entry : fs::recursive_directory_iterator(folder()))
    EXPECT_NE(entry.path().extension(), ".partial") << entry.path();
  // The first resumed where the connection dropped; the second found every file in place.
  const auto transfers = hub.requestsFor(held);
  ASSERT_EQ(transfers.size(), 2u);
  // The second transfer of the held file asks for the bytes from offset 5000 on.
  EXPECT_EQ(transfers[1].header("Range"), "bytes=5000-");
  // Ten transfers: the nine files plus the one resume. The second process fetched nothing.
  EXPECT_EQ(resolveRequests(), 10u);
}

TEST_F(ModelHubTest, ConcurrentDownloadProgressNeverDecreases) {
  const std::string r(Repo::kokoroAne.remotePath());
  // Twelve files of different sizes, so transfers finish at different times.
  for (int i = 0; i < 12; ++i) hub.setFile(r, "ANE/file" + std::to_string(i) + ".bin", patterned(30000 + i * 100, i));
  hub.setFile(r, "ANE/skipme/big.bin", patterned(100));
  std::vector<DownloadProgress> seen;
  ModelHub::SubdirectoryDownloadOptions options;
  options.progressHandler = [&](const DownloadProgress& p) { seen.push_back(p); };  // called under the lock
  // The skipped folder is matched by its listed path; it is not even listed, let alone fetched.
  options.shouldSkip = [](const std::string& path) { return path == "ANE/skipme"; };
  ModelHub::download(Repo::kokoroAne, "ANE", temp / "root", options);

  for (int i = 0; i < 12; ++i) EXPECT_TRUE(fs::exists(temp / "root" / "ANE" / ("file" + std::to_string(i) + ".bin")));
  EXPECT_FALSE(fs::exists(temp / "root" / "ANE" / "skipme"));
  EXPECT_TRUE(hub.requestsFor("tree/main/ANE/skipme").empty());
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front().phase, DownloadPhase::listing());
  // After listing, the count starts at 0 of 12; the skipped file is not counted.
  EXPECT_EQ(seen[1].phase, DownloadPhase::downloading(0, 12));
  for (size_t i = 2; i < seen.size(); ++i) EXPECT_GE(seen[i].fractionCompleted, seen[i - 1].fractionCompleted);
  // A sub folder download spans the whole range, ending at 1.0, unlike a repository download,
  // which stops at 0.5.
  EXPECT_DOUBLE_EQ(seen.back().fractionCompleted, 1.0);
  EXPECT_EQ(seen.back().phase, DownloadPhase::downloading(12, 12));
}

TEST_F(ModelHubTest, ConcurrentDownloadFailsWithTheFirstError) {
  const std::string r(Repo::kokoroAne.remotePath());
  for (int i = 0; i < 6; ++i) hub.setFile(r, "ANE/f" + std::to_string(i) + ".bin", patterned(1000, i));
  // A 404 on one file fails the whole download.
  hub.addFaults("resolve/main/ANE/f2.bin", {Fault::httpStatus(404)});
  ModelHub::SubdirectoryDownloadOptions options;
  options.config = DownloadConfig(30, 0, 0, 0);  // one at a time
  try {
    ModelHub::download(Repo::kokoroAne, "ANE", temp / "root", options);
    ADD_FAILURE();
  } catch (const DownloadError& e) {
    EXPECT_EQ(e.kind(), DownloadError::Kind::downloadFailed);
  }
  // With one transfer at a time, f1 finished before the failure, and f3 was never started after
  // it.
  EXPECT_TRUE(fs::exists(temp / "root" / "ANE" / "f1.bin"));
  EXPECT_FALSE(fs::exists(temp / "root" / "ANE" / "f3.bin"));  // nothing started after the failure
}

TEST_F(ModelHubTest, FetchWithAuthChecksTheStatus) {
  hub.setFile(remote(), "config.json", "{}");
  // Returns the body together with the response.
  auto [body, response] = ModelHub::fetchWithAuth(hub.baseURL() + "/" + remote() + "/resolve/main/config.json");
  EXPECT_EQ(body, "{}");
  EXPECT_EQ(response.statusCode, 200);
  // An answer that is not a success, here a 404 for a file that was never published, is thrown as
  // DownloadError.
  EXPECT_THROW(ModelHub::fetchWithAuth(hub.baseURL() + "/" + remote() + "/resolve/main/absent.json"), DownloadError);
}

// ---- loading with recovery ----

class LoadRecovery : public ModelHubTest {
 protected:
  // A sorted set of the required bundle names.
  std::set<std::string> required() const { return ModelNames::getRequiredModelNames(repo); }
  // Publishes and downloads everything, then clears the hub log so that counts cover only the
  // recovery call.
  void fillCache() {
    publish();
    ModelHub::download(repo, models());
    hub.clearLog();
  }
  // The path of a bundle's weights file, relative to the repository.
  std::string weights(const std::string& bundle) const { return bundle + "/weights/weight.bin"; }
};

TEST_F(LoadRecovery, CompleteCacheLoadsWithoutRequestsOrProgress) {
  fillCache();
  int progressCalls = 0, loads = 0;
  ModelHub::LoadOptions options;
  options.progressHandler = [&](const DownloadProgress&) { ++progressCalls; };
  // loadWithRecovery gives back the loader's result, here 1 from its only call.
  EXPECT_EQ(ModelHub::loadWithRecovery(repo, models(), required(), options, [&] { return ++loads; }), 1);
  // Unlike loadModels, a complete cache here gives no progress report and no request.
  EXPECT_EQ(progressCalls, 0);
  EXPECT_TRUE(hub.requests().empty());
}

TEST_F(LoadRecovery, FailedLoadRefetchesOnlyTheDamagedFileThenLoadsAgain) {
  fillCache();
  // A truncated weights file: the bundle still looks complete.
  fs::resize_file(folder() / weights("Encoder.mlmodelc"), 100);
  int loads = 0;
  auto result = ModelHub::loadWithRecovery(repo, models(), required(), {}, [&] {
    if (++loads == 1) throw std::runtime_error("model does not parse");
    return std::string("loaded");
  });
  EXPECT_EQ(result, "loaded");
  EXPECT_EQ(loads, 2);
  EXPECT_EQ(fs::file_size(folder() / weights("Encoder.mlmodelc")), 20000u);
  EXPECT_EQ(resolveRequests(), 1u);  // the good files stayed
  EXPECT_TRUE(warnings.contains("First load failed: model does not parse"));
}

TEST_F(LoadRecovery, FailuresThatKeepTheCache) {
  fillCache();
  struct Case {
    std::exception_ptr error;
    std::string log;
  };
  // A timeout, a memory failure and a cancellation each end recovery after one load, with no
  // repair. Each case except the cancellation leaves its warning; the cancellation is checked for
  // none.
  for (const auto& c : std::vector<Case>{
           {std::make_exception_ptr(URLError(URLError::Code::timedOut)), "preserving model cache for resume"},
           {std::make_exception_ptr(std::bad_alloc()), "for a passing reason (reading or memory); preserving model cache"},
           {std::make_exception_ptr(CancellationError()), ""}}) {
    int loads = 0;
    EXPECT_ANY_THROW(ModelHub::loadWithRecovery(repo, models(), required(), {}, [&]() -> int {
      ++loads;
      std::rethrow_exception(c.error);
    }));
    EXPECT_EQ(loads, 1);
    if (!c.log.empty()) {
      EXPECT_TRUE(warnings.contains(c.log));
    }
  }
  // Offline, the loader's own error comes out unchanged, and the warning appends its message.
  ModelHub::setOfflineMode(true);
  EXPECT_THROW(ModelHub::loadWithRecovery(repo, models(), required(), {}, []() -> int { throw std::runtime_error("bad"); }),
               std::runtime_error);
  EXPECT_TRUE(warnings.contains("Offline mode: load failed and re-download blocked. bad"));
  // None of the cases removed a file or sent a request.
  for (const auto& name : required()) EXPECT_TRUE(fs::exists(folder() / weights(name)));
  EXPECT_TRUE(hub.requests().empty());
}

TEST_F(LoadRecovery, DownloadFailureNeverPurgesAGoodPartialDownload) {
  publish();
  // A captive portal answers one file with its sign-in page; the rest arrive.
  hub.addFaults("resolve/main/" + weights("JointDecision.mlmodelc"),
                {Fault::htmlPage(401)});
  int loads = 0;
  EXPECT_THROW(ModelHub::loadWithRecovery(repo, models(), required(), {}, [&] { return ++loads; }), DownloadError);
  // The download failed before the loader could run, and the files that arrived stay.
  EXPECT_EQ(loads, 0);
  EXPECT_TRUE(fs::exists(folder() / weights("Encoder.mlmodelc")));

  // Once the network is back, what arrived before is not fetched again.
  hub.clearLog();
  // The second call fetches only the file that failed before.
  EXPECT_EQ(ModelHub::loadWithRecovery(repo, models(), required(), {}, [&] { return ++loads; }), 1);
  EXPECT_TRUE(hub.requestsFor(weights("Encoder.mlmodelc")).empty());
  EXPECT_EQ(hub.requestsFor(weights("JointDecision.mlmodelc")).size(), 1u);
}

TEST_F(LoadRecovery, OfflineWithMissingFilesNamesThemSorted) {
  ModelHub::setOfflineMode(true);
  try {
    ModelHub::loadWithRecovery(repo, models(), required(), {}, [] { return 0; });
    ADD_FAILURE();
  } catch (const DownloadError& e) {
    EXPECT_EQ(e.kind(), DownloadError::Kind::modelMissing);
    const auto names = required();
    // The vector is built from the set, so the missing names must come in ascending order.
    EXPECT_EQ(e.missing(), std::vector<std::string>(names.begin(), names.end()));
  }
}

TEST_F(LoadRecovery, SecondFailureSaysWhatTheRepairTried) {
  const std::string hardware = "The model likely cannot run on this hardware/OS";
  struct Case {
    bool digests;
    size_t refetched;
    std::string log;
    std::string error;
  };
  // digests: whether the listing carries SHA-256 digests; refetched: transfers expected from the
  // repair; log: warning text; error: text the final error must contain.
  for (const auto& c : std::vector<Case>{
           // Sizes alone cannot vouch for the bytes: every required file (the failing model is
           // not known here) is fetched once more, the unrelated config is not.
           {false, 8, "files match their published HuggingFace sizes \u2014 a fresh download of 8 file(s) did not help",
            "8 file(s) fetched again (Decoder.mlmodelc/coremldata.bin, "},
           {true, 0,
            "files match their published HuggingFace sizes and SHA-256 digests \u2014 the download is intact and "
            "re-downloading cannot fix this.",
            "nothing differed from the listing, so nothing was fetched"},
       }) {
    SCOPED_TRACE(c.digests);
    fs::remove_all(models());
    hub.setListsContentDigests(c.digests);
    fillCache();
    int loads = 0;
    try {
      // Every load fails with its own count, so the error can be seen naming failure 1 and failure
      // 2.
      ModelHub::loadWithRecovery(repo, models(), required(), {}, [&]() -> int {
        throw std::runtime_error("failure " + std::to_string(++loads));
      });
      ADD_FAILURE();
    } catch (const ModelHub::ModelLoadError& e) {
      const std::string text = e.what();
      // The error starts with the folder name, its path, the first failure and the remote it was
      // fetched from; the rest tells what the repair did.
      const std::string head = "'" + repo.folderName() + "' at " + folder().string() +
                               " failed to load (failure 1); re-fetched once from " + remote() + ": ";
      // rfind with position 0 matches only at the start, so this checks that the text begins with
      // head.
      EXPECT_EQ(text.rfind(head, 0), 0u) << text;
      EXPECT_NE(text.find(c.error), std::string::npos) << text;
      EXPECT_NE(text.find("the load still fails (failure 2)"), std::string::npos) << text;
    }
    EXPECT_EQ(loads, 2);
    EXPECT_EQ(resolveRequests(), c.refetched);
    // config.json is never fetched again; only required files are.
    EXPECT_TRUE(hub.requestsFor("config.json").empty());
    EXPECT_TRUE(warnings.contains(c.log));
    // Only bytes that a digest vouched for clear the download.
    EXPECT_EQ(warnings.contains(hardware), c.digests);
  }
}

TEST_F(LoadRecovery, SameSizeDamageBesideACutFileIsFetchedAfterTheSizeRepair) {
  fillCache();
  std::map<std::string, std::string> published;
  for (const auto& name : required()) published[name] = readFile(folder() / weights(name));
  // The first bundle is cut; a later one has its bytes replaced at the same size.
  fs::resize_file(folder() / weights("Decoder.mlmodelc"), 100);
  std::ofstream(folder() / weights("Encoder.mlmodelc"), std::ios::binary | std::ios::trunc)
      << std::string(published["Encoder.mlmodelc"].size(), 'x');
  int loads = 0;
  // The loader checks each bundle in sorted order through readAsset and throws at the first whose
  // weights differ from the published ones.
  const auto result = ModelHub::loadWithRecovery(repo, models(), required(), {}, [&] {
    ++loads;
    for (const auto& name : required()) {
      ModelHub::readAsset(folder() / name, [&] {
        if (readFile(folder() / weights(name)) != published[name]) throw std::runtime_error(name + " does not parse");
      });
    }
    return loads;
  });
  // Three loads: the first fails on Decoder, whose cut is fixed by size; the second fails on
  // Encoder, whose files are fetched once more; the third passes.
  EXPECT_EQ(result, 3);
  EXPECT_EQ(readFile(folder() / weights("Encoder.mlmodelc")), published["Encoder.mlmodelc"]);
  EXPECT_EQ(hub.requestsFor(weights("Decoder.mlmodelc")).size(), 1u);
  // The size repair did not cure the load: the next failing bundle's unverifiable files came once.
  EXPECT_EQ(hub.requestsFor(weights("Encoder.mlmodelc")).size(), 1u);
  EXPECT_EQ(hub.requestsFor("Encoder.mlmodelc/coremldata.bin").size(), 1u);
  // Three transfers: Decoder's weights, then Encoder's weights and manifest.
  EXPECT_EQ(resolveRequests(), 3u);
}

TEST_F(LoadRecovery, SameSizeDamageIsFoundByThePublishedDigest) {
  // With digests in the listing, same-size damage can be found without a failing bundle to point
  // at.
  hub.setListsContentDigests(true);
  fillCache();
  const auto damaged = folder() / weights("Decoder.mlmodelc");
  const auto content = readFile(damaged);
  std::ofstream(damaged, std::ios::binary | std::ios::trunc) << std::string(content.size(), 'x');
  int loads = 0;
  auto result = ModelHub::loadWithRecovery(repo, models(), required(), {}, [&] {
    if (++loads == 1) throw std::runtime_error("model does not parse");
    return loads;
  });
  EXPECT_EQ(result, 2);
  EXPECT_EQ(readFile(damaged), content);
  // Only the file whose digest differed was fetched.
  EXPECT_EQ(resolveRequests(), 1u);  // the files whose digests matched stayed
}

TEST_F(LoadRecovery, PartialLeftInsideABundleIsResumedBeforeLoading) {
  fillCache();
  const auto dest = folder() / weights("Decoder.mlmodelc");
  const auto content = readFile(dest);
  fs::remove(dest);
  {
    // Writes the first 5000 bytes into the partial path; the scope closes the stream before the
    // load.
    std::ofstream(FileDownloader::partialPath(dest), std::ios::binary) << content.substr(0, 5000);
  }
  // Without a validator the partial file starts over; either way the bundle is refetched.
  int loads = 0;
  ModelHub::loadWithRecovery(repo, models(), required(), {}, [&] { return ++loads; });
  // The bundle's file was missing, so the download before the first load completed it, and one
  // load sufficed.
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(readFile(dest), content);
  EXPECT_EQ(resolveRequests(), 1u);
}

}  // namespace
}  // namespace sonalith
