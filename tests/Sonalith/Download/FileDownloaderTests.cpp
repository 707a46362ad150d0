/*
 * Exercises FileDownloader against a local TestHubServer that serves repository files and injects
 * faults per path. It covers resuming with Range and If-Range, the sidecar that keeps the
 * validator, retries and Retry-After waits, stall and idle handling, cancellation, offline mode,
 * the outcomes of ensure, digest checks and where the token is sent. Each test puts a file on the
 * hub, queues faults, downloads into one fixed partial path under temp, then checks the bytes, the
 * hub's request log and the waits or warnings that the HubTest fixture records. Queued faults are
 * used up by successive requests, so the count of logged requests shows how many attempts ran.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "Base/CancellationError.hpp"
#include "Sonalith/Download/FileDownloader.hpp"
#include "Sonalith/Download/HttpClient.hpp"
#include "Base/FileDigest.hpp"
#include "tests/Sonalith/Download/DownloadTestSupport.hpp"
#include "tests/support/Files.hpp"

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using parlune::testing::TestHubServer;
using parlune::testing::readFile;
using parlune::testing::writeFile;
using Fault = TestHubServer::Fault;
using testing::patterned;

// Fixture helpers build hub URLs, name the partial file and its sidecar, and call
// FileDownloader::download with four attempts and 1.0 as the delay argument. The single recorded
// wait of 1.0 in the first test comes from that argument.
class FileDownloaderTest : public testing::HubTest {
 protected:
  static constexpr const char* repo = "Corvanti/files";

  // The URL has the form base/repo/resolve/main/path, which is why faults and request lookups are
  // keyed on "resolve/main/" plus the path.
  HttpRequest requestFor(const std::string& path) {
    HttpRequest r;
    r.url = hub.baseURL() + "/" + repo + "/resolve/main/" + path;
    r.timeoutSeconds = 30;
    return r;
  }

  // Every download in these tests writes to this one path, so looping tests remove it and its
  // sidecar between cases.
  fs::path partial() const { return temp / "model.bin.partial"; }
  fs::path sidecar() const { return FileDownloader::sidecarPath(partial()); }

  // The config's second and third values are the stall window's byte minimum and length. Zero
  // there, as in this default, is what most tests use; the stall tests pass nonzero values.
  fs::path download(const std::string& path, int64_t expected, DownloadConfig config = DownloadConfig(30, 0, 0, 4),
                    ByteProgressCallback progress = {}, int attempts = 4) {
    return FileDownloader::download(requestFor(path), path, expected, partial(), progress, attempts, 1.0, config);
  }

  // A partial file with the first `bytes` of `content` and the server's current validator.
  void leavePartial(const std::string& path, const std::string& content, size_t bytes) {
    // A drop after exactly `bytes` leaves that prefix on disk. With one attempt nothing retries
    // over it, so the caller gets the URLError and the state is ready to resume.
    hub.addFaults("resolve/main/" + path, {Fault::dropAfter(static_cast<int64_t>(bytes))});
    EXPECT_THROW(download(path, static_cast<int64_t>(content.size()), DownloadConfig(30, 0, 0, 4), {}, 1), URLError);
    ASSERT_EQ(fs::file_size(partial()), bytes);
    ASSERT_TRUE(fs::exists(sidecar()));
    // The log is cleared so that the calling test's requests[0] is the resume request.
    hub.clearLog();
  }
};

// The connection drops at 100000 of 300000 bytes, and the second attempt must ask only for the
// rest, guarded by the validator.
TEST_F(FileDownloaderTest, DropMidwayResumesWithRangeAndIfRangeAndYieldsTheWholeFile) {
  const auto content = patterned(300000);
  hub.setFile(repo, "model.bin", content);
  hub.addFaults("resolve/main/model.bin", {Fault::dropAfter(100000)});

  std::vector<int64_t> written;
  auto result = download("model.bin", 300000, DownloadConfig(30, 0, 0, 4),
                         [&](int64_t w, int64_t total) {
                           written.push_back(w);
                           EXPECT_EQ(total, 300000);
                         });
  EXPECT_EQ(readFile(result), content);
  EXPECT_FALSE(fs::exists(sidecar()));
  auto requests = hub.requestsFor("resolve/main/model.bin");
  // One request is cut short and one resumes; a third would mean the resume was refused.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].header("Range"));
  EXPECT_EQ(requests[1].header("Range"), "bytes=100000-");
  EXPECT_TRUE(requests[1].header("If-Range").has_value());
  // There is one failure between them, so only the first backoff wait of 1.0 is recorded.
  EXPECT_EQ(recordedWaits(), std::vector<double>{1.0});
  // The resumed transfer counts on from the bytes already on disk.
  auto firstAfterResume = std::find_if(written.begin(), written.end(), [](int64_t w) { return w > 100000; });
  ASSERT_NE(firstAfterResume, written.end());
  EXPECT_TRUE(std::is_sorted(firstAfterResume, written.end()));
}

TEST_F(FileDownloaderTest, ValidatorKindsDecideWhatTheSidecarHolds) {
  struct Case {
    TestHubServer::Validator validator;
    bool sidecarKept;
    bool resumes;
  };
  // Strong ETags and Last-Modified dates can guard a resume. A weak tag or no validator leaves the
  // retry to start from zero.
  for (auto c : {Case{TestHubServer::Validator::strongETag, true, true},
                 Case{TestHubServer::Validator::weakETag, false, false},
                 Case{TestHubServer::Validator::lastModified, true, true},
                 Case{TestHubServer::Validator::none, false, false}}) {
    SCOPED_TRACE(static_cast<int>(c.validator));
    // Leftovers from the previous case are removed so that each validator kind starts without a
    // partial file.
    fs::remove(partial());
    fs::remove(sidecar());
    const auto content = patterned(50000, 7);
    hub.setFile(repo, "v.bin", content, c.validator);
    hub.addFaults("resolve/main/v.bin", {Fault::dropAfter(20000)});
    // Clearing after setFile and addFaults keeps requests[0] and requests[1] scoped to this case's
    // two attempts.
    hub.clearLog();
    auto result = download("v.bin", 50000);
    EXPECT_EQ(readFile(result), content);
    auto requests = hub.requestsFor("resolve/main/v.bin");
    ASSERT_EQ(requests.size(), 2u);
    // A weak tag is never used, so without another validator there is nothing to resume by.
    EXPECT_EQ(requests[1].header("Range").has_value(), c.resumes);
  }
}

TEST_F(FileDownloaderTest, LastModifiedIsKeptWhenTheETagIsWeak) {
  // The server sends a weak tag only; the sidecar must not keep it.
  const auto content = patterned(40000, 3);
  hub.setFile(repo, "model.bin", content, TestHubServer::Validator::weakETag);
  hub.addFaults("resolve/main/model.bin", {Fault::dropAfter(1000)});
  EXPECT_THROW(download("model.bin", 40000, DownloadConfig(30, 0, 0, 4), {}, 1), URLError);
  // With only a weak tag on offer, no sidecar is written, which makes the later partial file
  // unusable for a resume.
  EXPECT_FALSE(fs::exists(sidecar()));

  hub.setFile(repo, "model.bin", content, TestHubServer::Validator::lastModified);
  hub.addFaults("resolve/main/model.bin", {Fault::dropAfter(1000)});
  EXPECT_THROW(download("model.bin", 40000, DownloadConfig(30, 0, 0, 4), {}, 1), URLError);
  const auto stored = readFile(sidecar());
  // HTTP dates end in GMT, so finding it shows that the Last-Modified value itself went into the
  // sidecar.
  EXPECT_NE(stored.find("GMT"), std::string::npos);
}

// Without a sidecar the stale bytes cannot be tied to the server's current file, so they are
// thrown away and the file is fetched from zero.
TEST_F(FileDownloaderTest, PartialWithoutSidecarIsDiscarded) {
  const auto content = patterned(10000);
  hub.setFile(repo, "model.bin", content);
  writeFile(partial(), "stale bytes");
  EXPECT_EQ(readFile(download("model.bin", 10000)), content);
  auto requests = hub.requestsFor("resolve/main/model.bin");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].header("Range"));
}

// A partial file already at the expected size with a sidecar is taken as complete. It is returned
// without asking the hub, and the sidecar is cleaned up.
TEST_F(FileDownloaderTest, CompletePartialIsReturnedWithoutRequest) {
  const auto content = patterned(5000);
  writeFile(partial(), content);
  writeFile(sidecar(), "\"abc\"\n");
  EXPECT_EQ(readFile(download("model.bin", 5000)), content);
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_FALSE(fs::exists(sidecar()));
}

TEST_F(FileDownloaderTest, FullSizePartialThatIsAnErrorPageOrTooLargeStartsOver) {
  const auto content = patterned(600);
  hub.setFile(repo, "model.bin", content);
  // Both cases start over. The first holds 600 bytes, the expected size, that begin with a
  // 21-character HTML prefix followed by 579 filler bytes. The second holds 900 bytes, more than
  // the 600 expected.
  for (std::string bad : {std::string("<!DOCTYPE html><html>") + std::string(600 - 21, 'x'), patterned(900, 5)}) {
    writeFile(partial(), bad);
    writeFile(sidecar(), "\"abc\"");
    hub.clearLog();
    EXPECT_EQ(readFile(download("model.bin", 600)), content);
    auto requests = hub.requestsFor("resolve/main/model.bin");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].header("Range"));
  }
}

TEST_F(FileDownloaderTest, ChangedValidatorGivesWholeFileFromZero) {
  const auto original = patterned(80000, 1);
  hub.setFile(repo, "model.bin", original);
  leavePartial("model.bin", original, 30000);

  const auto replaced = patterned(80000, 2);
  hub.setFile(repo, "model.bin", replaced);  // new ETag, so If-Range fails and a 200 comes back
  std::vector<int64_t> written;
  // If-Range fails against the new tag, so the server sends the whole file and the 30000 bytes on
  // disk must not be kept as a prefix.
  auto result = download("model.bin", 80000, DownloadConfig(30, 0, 0, 4), [&](int64_t w, int64_t) { written.push_back(w); });
  EXPECT_EQ(readFile(result), replaced);
  ASSERT_FALSE(written.empty());
  EXPECT_LT(written.front(), 30000 + 1);  // progress starts again from the first chunk
}

// The resumed answer is a partial response starting at 10000 while the request asked for 20000.
// Appending it would duplicate 10000 bytes, so the downloader discards the partial file.
TEST_F(FileDownloaderTest, PartialAnswerStartingElsewhereIsNeverAppended) {
  const auto content = patterned(60000);
  hub.setFile(repo, "model.bin", content);
  leavePartial("model.bin", content, 20000);
  hub.addFaults("resolve/main/model.bin", {Fault::wrongRangeStart(10000)});

  auto result = download("model.bin", 60000);
  EXPECT_EQ(readFile(result), content);
  auto requests = hub.requestsFor("resolve/main/model.bin");
  ASSERT_EQ(requests.size(), 2u);
  // leavePartial cleared the log, so this first request is the resume from the 20000 bytes already
  // kept.
  EXPECT_EQ(requests[0].header("Range"), "bytes=20000-");
  EXPECT_FALSE(requests[1].header("Range"));  // the bad partial file was dropped
}

TEST_F(FileDownloaderTest, RangeNotSatisfiableClearsAndStartsOver) {
  const auto content = patterned(3000);
  hub.setFile(repo, "model.bin", content);
  // A whole file in the partial file with the current validator and an unknown expected size
  // asks for bytes past the end.
  leavePartial("model.bin", content, 10);
  // The partial file is overwritten with all 3000 bytes, while the sidecar from leavePartial still
  // holds the current validator.
  writeFile(partial(), content);
  // With an expected size of -1 the downloader cannot tell the file is complete, so it asks for
  // bytes=3000- and gets a range-not-satisfiable answer.
  auto result = FileDownloader::download(requestFor("model.bin"), "model.bin", -1, partial(), {}, 4, 1.0,
                                         DownloadConfig(30, 0, 0, 4));
  EXPECT_EQ(readFile(result), content);
  auto requests = hub.requestsFor("resolve/main/model.bin");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Range"), "bytes=3000-");
  EXPECT_FALSE(requests[1].header("Range"));
}

// 404 and 401 end at once as downloadFailed with the status in the message. Server errors, HTML
// pages, short bodies and 429 are retried, and the second request succeeds.
TEST_F(FileDownloaderTest, StatusFailuresAreRetriedOrNotByTheirClass) {
  struct Case {
    Fault fault;
    bool retried;
  };
  const auto content = patterned(2000);
  hub.setFile(repo, "model.bin", content);
  for (auto& c : std::vector<Case>{{Fault::httpStatus(404), false},
                                   {Fault::httpStatus(401), false},
                                   {Fault::httpStatus(500), true},
                                   {Fault::httpStatus(502), true},
                                   {Fault::htmlPage(200), true},
                                   {Fault::htmlPage(200, "application/octet-stream"), true},
                                   {Fault::shortBody(1500), true},
                                   {Fault::rateLimited(429, "3"), true}}) {
    // The status labels each case, so a failure shows which fault was active.
    SCOPED_TRACE(c.fault.status);
    // A partial file left by the previous case would turn the next first request into a resume.
    fs::remove(partial());
    hub.clearLog();
    hub.addFaults("resolve/main/model.bin", {c.fault});
    if (c.retried) {
      EXPECT_EQ(readFile(download("model.bin", 2000)), content);
      EXPECT_EQ(hub.requestsFor("resolve/main/model.bin").size(), 2u);
    } else {
      try {
        download("model.bin", 2000);
        ADD_FAILURE() << "no failure";
      } catch (const DownloadError& e) {
        EXPECT_EQ(e.kind(), DownloadError::Kind::downloadFailed);
        EXPECT_NE(std::string(e.what()).find(std::to_string(c.fault.status)), std::string::npos);
      }
      EXPECT_EQ(hub.requestsFor("resolve/main/model.bin").size(), 1u);
    }
  }
}

// Each rejected body is reported as invalidArtifact with its own reason. The Content-Type is
// lowercased in the text, and a binary type is still caught by the body's leading markup.
TEST_F(FileDownloaderTest, ErrorPagesAndShortBodiesNameTheirReason) {
  hub.setFile(repo, "model.bin", patterned(5000));
  struct Case {
    Fault fault;
    std::string reason;
  };
  for (auto& c : std::vector<Case>{
           {Fault::htmlPage(200, "Text/HTML; charset=UTF-8"), "server returned Content-Type: text/html; charset=utf-8"},
           {Fault::htmlPage(200, "application/octet-stream"), "response body begins with HTML markup"},
           {Fault::shortBody(4990), "size mismatch (expected 5000 bytes, got 4990)"}}) {
    fs::remove(partial());
    hub.addFaults("resolve/main/model.bin", {c.fault});
    try {
      download("model.bin", 5000, DownloadConfig(30, 0, 0, 4), {}, 1);
      ADD_FAILURE();
    } catch (const DownloadError& e) {
      EXPECT_EQ(e.kind(), DownloadError::Kind::invalidArtifact);
      EXPECT_EQ(e.detail(), c.reason);
    }
    // Neither the partial file nor the sidecar survives, so no rejected bytes can be resumed
    // later.
    EXPECT_FALSE(fs::exists(partial()));
    EXPECT_FALSE(fs::exists(sidecar()));
  }
}

TEST_F(FileDownloaderTest, RetryAfterRaisesTheWaitAndIsCapped) {
  hub.setFile(repo, "model.bin", patterned(100));
  hub.addFaults("resolve/main/model.bin",
                {Fault::rateLimited(429, "10"), Fault::rateLimited(503, "120"), Fault::rateLimited(429, "2")});
  // The three queued rate-limit answers use three of the four attempts, and the fourth succeeds.
  download("model.bin", 100);
  // 10 s over a 1 s backoff, 120 s capped at 30 s, and 2 s below the 4 s backoff.
  EXPECT_EQ(recordedWaits(), (std::vector<double>{10.0, 30.0, 4.0}));
  // Waits that come from the server's Retry-After are marked as such; plain backoff waits are not.
  EXPECT_TRUE(warnings.contains("Retrying in 10.0s (server Retry-After)."));
  EXPECT_TRUE(warnings.contains("Retrying in 4.0s."));
}

TEST_F(FileDownloaderTest, RetryAfterAsAnHttpDate) {
  hub.setFile(repo, "model.bin", patterned(100));
  hub.addFaults("resolve/main/model.bin", {Fault::rateLimited(503, "Wed, 21 Oct 2099 07:28:00 GMT")});
  download("model.bin", 100);
  // A Retry-After given as a date resolves to a wait at the 30-second cap here.
  EXPECT_EQ(recordedWaits(), std::vector<double>{30.0});
}

// Both attempts are rate limited. The last error keeps its rateLimited kind and status 429 and is
// not turned into a generic download failure.
TEST_F(FileDownloaderTest, LastRateLimitedFailureReachesTheCallerUnwrapped) {
  hub.setFile(repo, "model.bin", patterned(100));
  hub.addFaults("resolve/main/model.bin", {Fault::rateLimited(429, "1"), Fault::rateLimited(429, "1")});
  try {
    download("model.bin", 100, DownloadConfig(30, 0, 0, 4), {}, 2);
    ADD_FAILURE();
  } catch (const DownloadError& e) {
    EXPECT_EQ(e.kind(), DownloadError::Kind::rateLimited);
    EXPECT_EQ(e.statusCode(), 429);
    EXPECT_STREQ(e.what(), "Hugging Face rate limit encountered: Rate limited while downloading model.bin (HTTP 429)");
  }
}

// The stall watchdog ticking on demand instead of on a timer.
class ManualWatchdog {
 public:
  // Replaces the timed wait between watchdog checks with one that blocks until tick() grants a
  // turn or the transfer's stop token fires. The destructor removes the hook so later tests use
  // the real timer.
  ManualWatchdog() {
    FileDownloader::setStallWatchdogWaitForTesting([this](double, std::stop_token stop) { return wait(stop); });
  }
  ~ManualWatchdog() { FileDownloader::setStallWatchdogWaitForTesting(nullptr); }
  // One tick; returns once the watchdog has checked the window and waits again (or its
  // transfer has ended).
  void tick() {
    // Handshake: it waits until the watchdog is blocked, grants one turn, then waits until the
    // watchdog has entered its next wait. Because ended_ is also accepted, tick cannot hang once
    // the transfer stops the watchdog.
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_; });
    const int seen = waits_;
    ++granted_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return waits_ > seen || ended_; });
  }

 private:
  // Returns true for a granted tick and false when stop is requested. In the false case ended_ is
  // raised so that a pending tick() returns.
  bool wait(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    ++waits_;
    waiting_ = true;
    changed_.notify_all();
    // This overload returns the predicate's value; false here means the stop token ended the wait
    // before any grant.
    const bool ticked = changed_.wait(lock, stop, [&] { return granted_ > 0; });
    waiting_ = false;
    if (!ticked) {
      ended_ = true;
      changed_.notify_all();
      return false;
    }
    // Each granted tick lets through exactly one check.
    --granted_;
    return true;
  }

  std::mutex mutex_;
  std::condition_variable_any changed_;
  // waits_ counts entries into wait, which tick() compares to know the check has finished.
  int waits_ = 0;
  // granted_ holds ticks handed out but not yet used.
  int granted_ = 0;
  bool waiting_ = false;
  bool ended_ = false;
};

// The server sends 50000 bytes and then goes silent. A window needing 1 byte in 1 second passes on
// the first tick and fails on the second, which cancels the attempt for a retry that resumes.
TEST_F(FileDownloaderTest, StallWatchdogCancelsAndTheNextAttemptResumes) {
  const auto content = patterned(200000);
  hub.setFile(repo, "model.bin", content);
  hub.addFaults("resolve/main/model.bin", {Fault::stall(50000)});
  ManualWatchdog watchdog;
  std::promise<void> received;
  std::once_flag once;
  // Runs on another thread because download blocks until the stall is handled, while this thread
  // drives the ticks.
  auto result = std::async(std::launch::async, [&] {
    return download("model.bin", 200000, DownloadConfig(30, 1, 1, 4), [&](int64_t written, int64_t) {
      if (written >= 50000) std::call_once(once, [&] { received.set_value(); });
    });
  });
  // Waiting for 50000 bytes to be written ensures the first window actually sees progress.
  received.get_future().wait();
  watchdog.tick();  // sees the 50000 bytes
  watchdog.tick();  // sees nothing new
  EXPECT_EQ(readFile(result.get()), content);
  auto requests = hub.requestsFor("resolve/main/model.bin");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("Range"), "bytes=50000-");
  EXPECT_TRUE(warnings.contains("Download of model.bin stalled (<1 bytes in 1s); cancelling for retry."));
  EXPECT_TRUE(warnings.contains("stalled (no meaningful progress for 1s); cancelled for retry. Retrying in 1.0s."));
}

// The resume starts at 200000 and brings only 1000 more bytes, under the 50000-byte window
// minimum. If the bytes already on disk counted, the window would pass.
TEST_F(FileDownloaderTest, StallWindowOfAResumeStartsAtTheResumeOffset) {
  const auto content = patterned(300000);
  hub.setFile(repo, "model.bin", content);
  leavePartial("model.bin", content, 200000);
  // The resumed answer brings 1000 bytes, then nothing.
  hub.addFaults("resolve/main/model.bin", {Fault::stall(1000)});
  ManualWatchdog watchdog;
  std::promise<void> received;
  std::once_flag once;
  auto result = std::async(std::launch::async, [&] {
    // 50000 bytes per window: the 200000 already on disk must not count towards them.
    return download("model.bin", 300000, DownloadConfig(30, 50000, 3600, 4),
                    [&](int64_t written, int64_t) {
                      if (written > 200000) std::call_once(once, [&] { received.set_value(); });
                    },
                    1);
  });
  received.get_future().wait();
  // A single tick judges the first window, and only the 1000 bytes received since the resume count
  // toward it.
  watchdog.tick();
  hub.releaseStalls();  // a transfer still running now ends with a dropped connection
  try {
    result.get();
    ADD_FAILURE();
  } catch (const DownloadError& e) {
    EXPECT_EQ(e.kind(), DownloadError::Kind::stalled);
  } catch (const std::exception& e) {
    // Any other exception means the window passed and the attempt only ended when the stalled
    // connection was dropped.
    ADD_FAILURE() << "the first window passed: " << e.what();
  }
  // The kept file is 200000 + 1000 = 201000 bytes.
  EXPECT_EQ(fs::file_size(partial()), 201000u);  // kept for the next attempt
}

// With no watchdog, a one-second request timeout ends the silent transfer after 1000 bytes as
// timedOut, and with one attempt this reaches the caller.
TEST_F(FileDownloaderTest, IdleTimeoutEndsAStalledTransferAsTimedOut) {
  hub.setFile(repo, "model.bin", patterned(20000));
  hub.addFaults("resolve/main/model.bin", {Fault::stall(1000)});
  auto request = requestFor("model.bin");
  request.timeoutSeconds = 1;
  try {
    FileDownloader::download(request, "model.bin", 20000, partial(), {}, 1, 1.0, DownloadConfig(1, 0, 0, 4));
    ADD_FAILURE();
  } catch (const URLError& e) {
    EXPECT_EQ(e.code(), URLError::Code::timedOut);
  }
  EXPECT_EQ(fs::file_size(partial()), 1000u);  // kept for the next attempt
  // Releasing the stalls lets the hub finish the connection it is still holding.
  hub.releaseStalls();
}

// The canceller waits until the hub has seen the request, so the stop lands while the downloader
// waits for the first byte. A cancellation is never retried.
TEST_F(FileDownloaderTest, CancelFromAnotherThreadDuringASlowFirstByte) {
  hub.setFile(repo, "model.bin", patterned(1000));
  hub.addFaults("resolve/main/model.bin", {Fault::slowFirstByte()});
  std::stop_source stop;
  std::jthread canceller([&] {
    hub.waitForRequests(1);
    stop.request_stop();
  });
  try {
    FileDownloader::download(requestFor("model.bin"), "model.bin", 1000, partial(), {}, 4, 1.0,
                             DownloadConfig(30, 0, 0, 4), std::nullopt, stop.get_token());
    ADD_FAILURE();
  } catch (const URLError& e) {
    EXPECT_EQ(e.code(), URLError::Code::cancelled);
    // The cancelled URLError also counts as a cancellation in the shared sense used by
    // isCancellation.
    EXPECT_TRUE(isCancellation(std::current_exception()));
  }
  EXPECT_TRUE(recordedWaits().empty());  // not retried
  hub.releaseStalls();
}

// A token stopped beforehand raises CancellationError before any request goes out.
TEST_F(FileDownloaderTest, CancelledBeforeTheStartMakesNoRequest) {
  hub.setFile(repo, "model.bin", patterned(1000));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(FileDownloader::download(requestFor("model.bin"), "model.bin", 1000, partial(), {}, 4, 1.0,
                                        DownloadConfig(30, 0, 0, 4), std::nullopt, stop.get_token()),
               CancellationError);
  EXPECT_TRUE(hub.requests().empty());
}

// The final false has the hub send no Content-Length; with the expected size also -1, progress
// reports an unknown total of -1.
TEST_F(FileDownloaderTest, BodyWithoutContentLength) {
  const auto content = patterned(70000);
  hub.setFile(repo, "model.bin", content, TestHubServer::Validator::strongETag, false);
  std::vector<int64_t> totals;
  auto result = download("model.bin", -1, DownloadConfig(30, 0, 0, 4), [&](int64_t, int64_t t) { totals.push_back(t); });
  EXPECT_EQ(readFile(result), content);
  ASSERT_FALSE(totals.empty());
  EXPECT_EQ(totals.front(), -1);
}

// Offline mode refuses before doing anything: the partial file keeps its bytes and no request is
// made.
TEST_F(FileDownloaderTest, OfflineModeTouchesNothing) {
  writeFile(partial(), "abc");
  HFClient::setOfflineMode(true);
  try {
    download("model.bin", 10);
    ADD_FAILURE();
  } catch (const DownloadError& e) {
    EXPECT_STREQ(e.what(), "Sonalith offline mode: download(model.bin) blocked");
  }
  EXPECT_EQ(readFile(partial()), "abc");
  EXPECT_TRUE(hub.requests().empty());
}

// The path contains a space, which must go out percent-encoded as %20. After a successful download
// the partial file is moved away, so its path no longer exists.
TEST_F(FileDownloaderTest, EnsureOutcomes) {
  const auto content = patterned(1234);
  hub.setFile(repo, "dir/with blank.bin", content);
  const auto dest = temp / "out" / "dir" / "with blank.bin";
  EXPECT_EQ(FileDownloader::ensure(RemoteFile{"dir/with blank.bin", 1234}, repo, dest, "main", std::nullopt,
                                   DownloadConfig(30, 0, 0, 4), std::nullopt, {}),
            FileDownloader::Outcome::downloaded);
  EXPECT_EQ(readFile(dest), content);
  EXPECT_EQ(hub.requests().at(0).target, "/Corvanti/files/resolve/main/dir/with%20blank.bin");
  EXPECT_FALSE(fs::exists(FileDownloader::partialPath(dest)));

  // The file on disk matches the listed 1234 bytes, so nothing is fetched.
  EXPECT_EQ(FileDownloader::ensure(RemoteFile{"dir/with blank.bin", 1234}, repo, dest, "main", std::nullopt,
                                   DownloadConfig(30, 0, 0, 4), std::nullopt, {}),
            FileDownloader::Outcome::alreadyPresent);
  const auto empty = temp / "out" / "empty.txt";
  // A listed size of zero creates the file locally without a request, which is why the log still
  // holds one request.
  EXPECT_EQ(FileDownloader::ensure(RemoteFile{"empty.txt", 0}, repo, empty, "main", std::nullopt,
                                   DownloadConfig(30, 0, 0, 4), std::nullopt, {}),
            FileDownloader::Outcome::createdEmpty);
  EXPECT_EQ(fs::file_size(empty), 0u);
  EXPECT_EQ(hub.requests().size(), 1u);

  // A file of another size than the listed one is fetched again.
  fs::resize_file(dest, 600);
  EXPECT_EQ(FileDownloader::ensure(RemoteFile{"dir/with blank.bin", 1234}, repo, dest, "main", std::nullopt,
                                   DownloadConfig(30, 0, 0, 4), std::nullopt, {}),
            FileDownloader::Outcome::downloaded);
  EXPECT_EQ(readFile(dest), content);
  // Without a listed size there is nothing to compare with.
  fs::resize_file(dest, 600);
  // A listed size of -1 gives nothing to compare with, so the 600-byte file is accepted; only the
  // earlier refetch added a request.
  EXPECT_EQ(FileDownloader::ensure(RemoteFile{"dir/with blank.bin", -1}, repo, dest, "main", std::nullopt,
                                   DownloadConfig(30, 0, 0, 4), std::nullopt, {}),
            FileDownloader::Outcome::alreadyPresent);
  EXPECT_EQ(hub.requests().size(), 2u);
}

TEST_F(FileDownloaderTest, PublishedDigestIsCheckedBeforeTheFileTakesItsPlace) {
  const auto content = patterned(30000);
  hub.setFile(repo, "model.bin", content);
  const auto dest = temp / "model.bin";  // its partial file is partial()
  auto ensure = [&](const std::string& digest) {
    return FileDownloader::ensure(RemoteFile{"model.bin", 30000, digest}, repo, dest, "main", std::nullopt,
                                  DownloadConfig(30, 0, 0, 4), std::nullopt, {});
  };

  // A partial file damaged where it was written already: the resume completes it at the listed
  // size, the digest refuses it, and the next attempt fetches the file whole.
  leavePartial("model.bin", content, 10000);
  {
    // Byte 100 lies inside the 10000 bytes already kept. The resume therefore reaches the full
    // size but fails the digest, and the next attempt fetches the file whole.
    std::fstream damaged(partial(), std::ios::in | std::ios::out | std::ios::binary);
    damaged.seekp(100);
    damaged.put('#');
  }
  EXPECT_EQ(ensure(FileDigest::sha256OfBytes(content)), FileDownloader::Outcome::downloaded);
  EXPECT_EQ(readFile(dest), content);
  auto requests = hub.requestsFor("resolve/main/model.bin");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Range"), "bytes=10000-");
  EXPECT_FALSE(requests[1].header("Range"));
  EXPECT_TRUE(warnings.contains("content differs from the published SHA-256"));

  // Bytes that never match the listing never reach the destination; the copy there stays.
  writeFile(dest, "old copy");
  hub.clearLog();
  try {
    // This digest can never match, so every attempt downloads the whole file and is rejected. The
    // error is invalidArtifact, and the old destination file stays in place.
    ensure(FileDigest::sha256OfBytes("other bytes"));
    ADD_FAILURE();
  } catch (const DownloadError& e) {
    EXPECT_EQ(e.kind(), DownloadError::Kind::invalidArtifact);
    EXPECT_NE(std::string(e.what()).find("content differs from the published SHA-256"), std::string::npos) << e.what();
  }
  EXPECT_EQ(readFile(dest), "old copy");
  EXPECT_FALSE(fs::exists(partial()));
  EXPECT_FALSE(fs::exists(sidecar()));
  EXPECT_EQ(hub.requestsFor("resolve/main/model.bin").size(), 4u);  // every attempt fetched it whole
}

TEST_F(FileDownloaderTest, TokenGoesToTheHubButNotAcrossARedirect) {
  // The token comes from the environment and is added as a Bearer header by HFClient::authorize.
  Environment::ScopedOverride token(std::map<std::string, std::string, std::less<>>{{"HF_TOKEN", "secret"}});
  TestHubServer cdn;
  const auto content = patterned(500);
  cdn.setFile(repo, "model.bin", content);
  hub.setFile(repo, "model.bin", content);
  hub.setFile(repo, "other.bin", content);
  // model.bin redirects to a second server, which is a different origin. other.bin redirects by
  // relative path back to the hub, which is the same origin.
  hub.addFaults("resolve/main/model.bin", {Fault::redirect(cdn.baseURL() + "/" + repo + "/resolve/main/model.bin")});
  hub.addFaults("resolve/main/other.bin", {Fault::redirect("/" + std::string(repo) + "/resolve/main/model.bin")});

  for (const char* path : {"model.bin", "other.bin"}) {
    auto request = requestFor(path);
    HFClient::authorize(request);
    fs::remove(partial());
    EXPECT_EQ(readFile(FileDownloader::download(request, path, 500, partial(), {}, 1, 1.0, DownloadConfig(30, 0, 0, 4))),
              content);
  }
  auto hubRequests = hub.requests();
  // The hub sees the model.bin request, the other.bin request, and the redirected other.bin
  // request, all carrying the token. The second server sees one request without it.
  ASSERT_EQ(hubRequests.size(), 3u);
  for (const auto& r : hubRequests) EXPECT_EQ(r.header("Authorization"), "Bearer secret");  // same origin
  ASSERT_EQ(cdn.requests().size(), 1u);
  EXPECT_FALSE(cdn.requests()[0].header("Authorization"));
}

TEST_F(FileDownloaderTest, FetchDataChecksStatusTypeAndBody) {
  hub.setFile(repo, "vocab.json", "{\"a\":1}");
  const auto address = hub.baseURL() + "/" + repo + "/resolve/main/vocab.json";
  // fetchData returns the body as a string, using the same attempt count and delay arguments as
  // download.
  EXPECT_EQ(FileDownloader::fetchData(address, "vocabulary", 4, 1.0), "{\"a\":1}");

  hub.addFaults("resolve/main/vocab.json", {Fault::rateLimited(503, "5")});
  // The 503 answer's Retry-After of 5 seconds raises the wait above the 1.0 backoff.
  EXPECT_EQ(FileDownloader::fetchData(address, "vocabulary", 4, 1.0), "{\"a\":1}");
  EXPECT_EQ(recordedWaits(), std::vector<double>{5.0});

  // A 200 answer with an empty body is rejected with the detail "empty file". A single attempt
  // lets the error surface without a retry.
  hub.addFaults("resolve/main/vocab.json", {Fault::httpStatus(200, "", "application/json")});
  try {
    FileDownloader::fetchData(address, "vocabulary", 1, 1.0);
    ADD_FAILURE();
  } catch (const DownloadError& e) {
    EXPECT_EQ(e.detail(), "empty file");
  }
  hub.addFaults("resolve/main/vocab.json", {Fault::httpStatus(404)});
  EXPECT_THROW(FileDownloader::fetchData(address, "vocabulary", 4, 1.0), DownloadError);
}

}  // namespace
}  // namespace sonalith
