/*
 * Tests the recursive repository tree listing against a local test hub server, and the on-disk
 * model cache helpers against a temporary folder. TreeListing tests add files to the hub, queue
 * faults on a request suffix with addFaults, and list through list(). They then compare the
 * returned paths with the hub's request log and with the waits and warnings captured by HubTest.
 * Some listing tests skip the hub and pass their own fetch callable to listTree. The cache tests
 * call the include rule, withoutEscapingPaths and the ModelCache functions directly and check what
 * is left on disk.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "Sonalith/Download/DownloadTypes.hpp"
#include "Sonalith/Download/HFTreeLister.hpp"
#include "Sonalith/Download/ModelCache.hpp"
#include "Sonalith/Download/ModelHub.hpp"
#include "tests/Sonalith/Download/DownloadTestSupport.hpp"
#include "tests/support/Files.hpp"

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using parlune::testing::TestHubServer;
using parlune::testing::writeFile;
using Fault = TestHubServer::Fault;
using Env = std::map<std::string, std::string, std::less<>>;

// Reduces listing results to their paths so order and content can be checked in one comparison.
std::vector<std::string> paths(const std::vector<RemoteFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.path);
  return out;
}

class TreeListing : public testing::HubTest {
 protected:
  static constexpr const char* repo = "Corvanti/tree";
  // Lists one folder of the fixture repo at revision main, using a fetch built from
  // HFClient::session() so hub faults, auth headers and offline mode all reach the request.
  std::vector<RemoteFile> list(const std::string& folder = "", HFTreeLister::IncludeRule rule = nullptr) {
    // A null rule becomes one that accepts every file and folder, so listTree always gets a
    // callable.
    if (!rule) rule = [](const std::string&, bool) { return true; };
    return HFTreeLister::listTree(repo, "main", folder, rule, HFTreeLister::fetch(HFClient::session()));
  }
};

TEST_F(TreeListing, PagesDepthFirstInListingOrder) {
  hub.setFile(repo, "a.txt", "1");
  hub.setFile(repo, "b/inner1.bin", "22");
  hub.setFile(repo, "b/inner2.bin", "333");
  hub.setFile(repo, "c.txt", "4444");
  // With one entry per page the root needs three pages: a.txt, folder b, c.txt. The folder's files
  // appear where the folder stood, so the order is depth-first rather than all root entries first.
  hub.setTreePageSize(1);
  auto files = list();
  EXPECT_EQ(paths(files), (std::vector<std::string>{"a.txt", "b/inner1.bin", "b/inner2.bin", "c.txt"}));
  // files[2] is b/inner2.bin, whose content "333" gives size 3.
  EXPECT_EQ(files[2].size, 3);
  EXPECT_GE(hub.requestsFor("tree/main").size(), 3u);  // the root took three pages
}

TEST_F(TreeListing, RefusedFolderIsNeverRequested) {
  hub.setFile(repo, "keep.json", "{}");
  hub.setFile(repo, "skip/x.json", "{}");
  // The rule is asked about "skip" with dir true. Returning false prunes the folder, so its tree
  // URL is never fetched and skip/x.json never appears.
  auto files = list("", [](const std::string& p, bool dir) { return !(dir && p == "skip"); });
  EXPECT_EQ(paths(files), std::vector<std::string>{"keep.json"});
  EXPECT_TRUE(hub.requestsFor("tree/main/skip").empty());
}

TEST_F(TreeListing, RepeatedCursorStopsWithWarning) {
  hub.setFile(repo, "a.txt", "1");
  const auto self = hub.baseURL() + "/api/models/" + repo + "/tree/main";
  // The queued fault adds a next Link that points back at the first page's own URL. The lister
  // notices the repeat, keeps the one page it already has, and warns instead of looping.
  hub.addFaults("tree/main", {Fault::linkNext(self)});
  auto files = list();
  EXPECT_EQ(paths(files), std::vector<std::string>{"a.txt"});
  EXPECT_TRUE(warnings.contains("Pagination cursor for repo root repeats " + self + "; stopping after 1 page(s)."));
}

TEST_F(TreeListing, FailuresNameTheirCause) {
  hub.setFile(repo, "sub/a.txt", "1");
  struct Case {
    std::string folder;
    Fault fault;
    // Retryable faults (503, 429, HTML 500) are queued four times and all four are used before the
    // error. 404s and malformed bodies fail after a single request.
    size_t attempts;  // the fault is served this often; passing failures are retried
    DownloadError::Kind kind;
    std::string message;
  };
  for (auto& c : std::vector<Case>{
           {"", Fault::httpStatus(503), 4, DownloadError::Kind::rateLimited,
            "Hugging Face rate limit encountered: Rate limited while listing files (HTTP 503)"},
           {"sub", Fault::httpStatus(429), 4, DownloadError::Kind::rateLimited,
            "Hugging Face rate limit encountered: Rate limited while listing files in sub (HTTP 429)"},
           {"sub", Fault::htmlPage(500), 4, DownloadError::Kind::downloadFailed,
            "Failed to download listing of Corvanti/tree/sub: The operation couldn't be completed. (HTTP error 500.)"},
           {"", Fault::htmlPage(404), 1, DownloadError::Kind::htmlErrorResponse, ""},
           {"", Fault::httpStatus(404, R"({"error":"Repository not found"})", "application/json"), 1,
            DownloadError::Kind::notFound, "Not found on Hugging Face: Corvanti/tree"},
           {"sub", Fault::httpStatus(404, R"({"error":"Entry not found"})", "application/json"), 1,
            DownloadError::Kind::notFound, "Not found on Hugging Face: Corvanti/tree/sub"},
           // A failed status with an empty JSON list is a failure, not an empty repository.
           {"", Fault::httpStatus(401, "[]", "application/json"), 1, DownloadError::Kind::invalidResponse, ""},
           {"", Fault::httpStatus(200, R"({"not":"a list"})", "application/json"), 1,
            DownloadError::Kind::invalidResponse, ""},
       }) {
    SCOPED_TRACE(std::to_string(c.fault.status) + " " + c.folder);
    const std::string suffix = c.folder.empty() ? "tree/main" : "tree/main/" + c.folder;
    // Clearing the log makes requestsFor count only this case's requests.
    hub.clearLog();
    hub.addFaults(suffix, std::vector<Fault>(c.attempts, c.fault));
    try {
      list(c.folder);
      ADD_FAILURE();
    } catch (const DownloadError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      // An empty expected message means only the error kind is checked.
      if (!c.message.empty()) {
        EXPECT_EQ(e.what(), c.message);
      }
      // For downloadFailed the wrapped cause must still be the HTTP status error carrying 500.
      if (c.kind == DownloadError::Kind::downloadFailed) {
        try {
          std::rethrow_exception(e.underlying());
        } catch (const HTTPStatusError& status) {
          EXPECT_EQ(status.code(), 500);
        }
      }
    }
    // The request count must equal the queued faults: one retry too many or too few breaks this
    // line.
    EXPECT_EQ(hub.requestsFor(suffix).size(), c.attempts);
  }
}

TEST_F(TreeListing, PassingPageFailuresAreRetriedWithTheServersWait) {
  hub.setFile(repo, "a.txt", "1");
  hub.setFile(repo, "b.txt", "22");
  hub.setFile(repo, "sub/c.txt", "333");
  // One entry per page, so the root takes two pages (a.txt, b.txt) plus the sub-folder's page.
  hub.setTreePageSize(1);
  // The first page fails twice, the sub-folder's page twice.
  hub.addFaults("tree/main", {Fault::httpStatus(500), Fault::rateLimited(503, "7")});
  // A Retry-After date far in the future is tried here, so the wait cap is exercised.
  hub.addFaults("tree/main/sub", {Fault::rateLimited(429, "Wed, 21 Oct 2099 07:28:00 GMT"), Fault::httpStatus(502)});
  auto files = list();
  EXPECT_EQ(paths(files), (std::vector<std::string>{"a.txt", "b.txt", "sub/c.txt"}));
  // 1 s; the server's 7 s over the 2 s back-off; a far date capped at 30 s; 2 s.
  EXPECT_EQ(recordedWaits(), (std::vector<double>{1.0, 7.0, 30.0, 2.0}));
  // The warning numbers the attempt and names the server's Retry-After as the source of the 7
  // second wait.
  EXPECT_TRUE(warnings.contains("Download attempt 2 for listing of Corvanti/tree failed: Hugging Face rate limit "
                                "encountered: Rate limited while listing files (HTTP 503). Retrying in 7.0s (server "
                                "Retry-After)."));
}

TEST_F(TreeListing, FolderNamedOutsideTheFolderListedFailsAtOnce) {
  struct Case {
    std::string folder;              // listed
    std::vector<std::string> named;  // the folders its page names
  };
  // Each listed folder gets a page naming directories that are the folder itself, its parent, a
  // sibling, a name sharing only a string prefix, or the same child twice.
  const std::vector<Case> cases{
      {"self", {"self"}},
      {"parent/child", {"parent"}},
      {"sibling", {"other"}},
      {"prefix", {"prefixed"}},
      {"twice", {"twice/a", "twice/a"}},
  };
  // Files are added first so every folder, listed or named, exists on the hub.
  for (const auto& c : cases) {
    hub.setFile(repo, c.folder + "/x.bin", "1");
    for (const auto& n : c.named) hub.setFile(repo, n + "/y.bin", "2");
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    nlohmann::json page = nlohmann::json::array();
    for (const auto& n : c.named) page.push_back({{"type", "directory"}, {"path", n}});
    // As often as a runaway walk would ask for it.
    const std::string suffix = "tree/main/" + c.folder;
    // Forty copies are queued, yet the check below expects exactly one request: the lister must
    // reject the bad page at once rather than walk into it.
    hub.addFaults(suffix, std::vector<Fault>(40, Fault::httpStatus(200, page.dump(), "application/json")));
    try {
      list(c.folder);
      ADD_FAILURE();
    } catch (const DownloadError& e) {
      EXPECT_EQ(e.kind(), DownloadError::Kind::invalidResponse);
    }
    EXPECT_EQ(hub.requestsFor(suffix).size(), 1u);
  }
}

// Two fetches that never end on their own. Neither repeats a cursor, so only depth and page limits
// inside the lister can stop them. Both must fail with invalidResponse after more than one
// request.
TEST_F(TreeListing, EndlessNestingAndEndlessPagesFail) {
  int requests = 0;
  // Every folder holds a deeper one.
  auto nested = [&](const std::string& address) {
    ++requests;
    // The tail is the URL after /tree/main: empty for the root, then "/d", which gives child paths
    // "d", "d/d" and so on.
    const auto tail = address.substr(address.find("/tree/main") + std::string("/tree/main").size());
    HFTreeLister::Page p;
    p.response.statusCode = 200;
    p.body = nlohmann::json::array({{{"type", "directory"}, {"path", (tail.empty() ? "" : tail.substr(1) + "/") + "d"}}})
                 .dump();
    return p;
  };
  // Every page points to a new one.
  auto paged = [&](const std::string& address) {
    ++requests;
    HFTreeLister::Page p;
    p.response.statusCode = 200;
    p.body = "[]";
    // The query is stripped and the request count appended, so every next URL is new and the
    // cursors do not pile up.
    p.response.headers.set("Link", "<" + address.substr(0, address.find('?')) + "?cursor=" + std::to_string(requests) +
                                       ">; rel=\"next\"");
    return p;
  };
  for (const HFTreeLister::Fetch& fetch : {HFTreeLister::Fetch(nested), HFTreeLister::Fetch(paged)}) {
    // The shared counter is reset so each fetch's own request count is checked.
    requests = 0;
    try {
      HFTreeLister::listTree(repo, "main", "", [](auto&&, bool) { return true; }, fetch);
      ADD_FAILURE();
    } catch (const DownloadError& e) {
      EXPECT_EQ(e.kind(), DownloadError::Kind::invalidResponse);
    }
    EXPECT_GT(requests, 1);
  }
}

TEST_F(TreeListing, EntriesAreReadLeniently) {
  // Entry a has size 5. Entry b has no size and c a fractional one; both are kept with size -1.
  // Entry d has type link, e has no type and the next has a numeric path; these three are dropped.
  // Entry f keeps size 0.
  auto page = R"([{"type":"file","path":"a","size":5},{"type":"file","path":"b"},{"type":"file","path":"c","size":1.5},
                 {"type":"link","path":"d"},{"path":"e"},{"type":"file","path":7},{"type":"file","path":"f","size":0}])";
  auto fetch = [&](const std::string&) {
    HFTreeLister::Page p;
    p.body = page;
    p.response.statusCode = 200;
    return p;
  };
  auto files = HFTreeLister::listTree("o/r", "main", "", [](auto&&, bool) { return true; }, fetch);
  EXPECT_EQ(files, (std::vector<RemoteFile>{{"a", 5}, {"b", -1}, {"c", -1}, {"f", 0}}));
  page = "[]";
  // An empty JSON list on a successful page is an empty listing, not an error.
  EXPECT_TRUE(HFTreeLister::listTree("o/r", "main", "", [](auto&&, bool) { return true; }, fetch).empty());
}

TEST_F(TreeListing, TokenNeverFollowsANextPageOnAnotherOrigin) {
  // With a token set, the next Link points to a second server, which is a different origin.
  Environment::ScopedOverride token(Env{{"HF_TOKEN", "secret"}});
  TestHubServer other;
  other.setFile(repo, "far.txt", "x");
  hub.setFile(repo, "near.txt", "y");
  hub.addFaults("tree/main", {Fault::linkNext(other.baseURL() + "/api/models/" + repo + "/tree/main")});
  auto files = list();
  // Both pages' files are joined in page order. Only the first server received the Bearer header,
  // and the second server's one request carried no Authorization at all.
  EXPECT_EQ(paths(files), (std::vector<std::string>{"near.txt", "far.txt"}));
  EXPECT_EQ(hub.requests().at(0).header("Authorization"), "Bearer secret");
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_FALSE(other.requests()[0].header("Authorization"));
}

TEST_F(TreeListing, OfflineBlocksThePageFetch) {
  HFClient::setOfflineMode(true);
  try {
    list();
    ADD_FAILURE();
  } catch (const DownloadError& e) {
    // The offline error names the API path that would have been fetched.
    EXPECT_STREQ(e.what(), "Sonalith offline mode: listTree(/api/models/Corvanti/tree/tree/main) blocked");
  }
}

TEST(ListedPaths, EscapingPathsAreDropped) {
  // Dropped entries: a parent-relative path, an absolute path, one whose ".." climbs above the
  // root, and one with an empty component. The kept entries stay in their input order.
  auto kept = withoutEscapingPaths({{"ok/a.bin", 1}, {"../evil", 1}, {"/etc/passwd", 1}, {"a/../../b", 1}, {"a//b", 1}, {"fine", 2}});
  EXPECT_EQ(paths(kept), (std::vector<std::string>{"ok/a.bin", "fine"}));
}

TEST(IncludeRule, FollowsTheRepositoryLayout) {
  // Without a sub-path, entries ending in "/" name bundles: the folder and everything inside it
  // are included. "vocab.json/" also admits the plain file vocab.json. config.json and notes.txt
  // pass without being listed, while big.bin and unlisted bundles do not.
  auto noSub = ModelHub::repoIncludeRule(std::nullopt, {"Encoder.mlmodelc/", "vocab.json/"});
  EXPECT_TRUE(noSub("Encoder.mlmodelc", true));
  EXPECT_TRUE(noSub("Encoder.mlmodelc/weights/w.bin", false));
  EXPECT_TRUE(noSub("vocab.json", false));
  EXPECT_TRUE(noSub("config.json", false));
  EXPECT_TRUE(noSub("notes.txt", false));
  EXPECT_FALSE(noSub("Other.mlmodelc", true));
  EXPECT_FALSE(noSub("big.bin", false));

  // With sub-path "160ms", the sub-path folder and its listed bundles are included, and so are
  // unlisted plain files directly in it. Other bundles, other sub-paths and root files are
  // excluded.
  auto sub = ModelHub::repoIncludeRule(std::string("160ms"), {"160ms/decoder.mlmodelc/", "160ms/vocab.json/"});
  EXPECT_TRUE(sub("160ms", true));
  EXPECT_TRUE(sub("160ms/decoder.mlmodelc", true));
  EXPECT_TRUE(sub("160ms/decoder.mlmodelc/coremldata.bin", false));
  EXPECT_FALSE(sub("160ms/other.mlmodelc/coremldata.bin", false));
  EXPECT_TRUE(sub("160ms/tokenizer.model", false));
  EXPECT_FALSE(sub("320ms/tokenizer.model", false));
  EXPECT_FALSE(sub("vocab.json", false));  // outside the sub-path
}

// ---- model cache ----

class ModelCacheTest : public ::testing::Test {
 protected:
  parlune::testing::TempDir temp{"sonalith-cache"};
  testing::CapturedWarnings warnings;
  // The repo subfolder inside the temp dir does not exist until a test writes into it.
  fs::path folder() const { return temp / "repo"; }
};

TEST_F(ModelCacheTest, RevisionMarkerDecidesWhetherTheFolderIsWiped) {
  const std::string pinned = "0123456789abcdef0123456789abcdef01234567";
  struct Case {
    std::optional<std::string> marker;
    std::string revision;
    bool kept;
    std::optional<std::string> markerAfter;
  };
  // No marker with branch main keeps the folder. No marker with a pinned revision wipes it and
  // writes the revision plus a newline. A marker matching after whitespace trimming keeps the
  // folder and leaves the marker untouched. Any marker with revision main wipes the folder and
  // removes the marker. A marker holding bytes that are not the revision wipes the folder and
  // rewrites the marker.
  for (const auto& c : std::vector<Case>{{std::nullopt, "main", true, std::nullopt},
                                         {std::nullopt, pinned, false, pinned + "\n"},
                                         {"  " + pinned + " \n", pinned, true, "  " + pinned + " \n"},
                                         {pinned + "\n", "main", false, std::nullopt},
                                         {std::string("\xff\xfe"), pinned, false, pinned + "\n"}}) {
    // Each case starts from a fresh folder holding only keep.bin.
    fs::remove_all(folder());
    writeFile(folder() / "keep.bin", "x");
    if (c.marker) writeFile(folder() / ModelCache::revisionMarkerName, *c.marker);
    ModelCache::prepareForDownload(folder(), c.revision);
    EXPECT_EQ(fs::exists(folder() / "keep.bin"), c.kept);
    const auto markerPath = folder() / ModelCache::revisionMarkerName;
    EXPECT_EQ(fs::exists(markerPath), c.markerAfter.has_value());
    if (c.markerAfter) {
      EXPECT_EQ(parlune::testing::readFile(markerPath), *c.markerAfter);
    }
  }
}

TEST_F(ModelCacheTest, BlockingFileIsReplacedOnlyInsideTheRoot) {
  // The regular file "a" lies inside the root, so it is removed with a warning and the directory
  // chain is built in its place.
  writeFile(folder() / "a", "blocking file");
  ModelCache::createDirectoryRobustly(folder() / "a" / "b" / "c", folder());
  EXPECT_TRUE(fs::is_directory(folder() / "a" / "b" / "c"));
  EXPECT_TRUE(warnings.contains("Removing file blocking directory creation: " + (folder() / "a").string()));

  // The root itself (or anything above it) is never removed.
  fs::remove_all(folder());
  // Here the root itself is a file: it must survive, and creating below it throws instead.
  writeFile(folder(), "not a folder");
  EXPECT_THROW(ModelCache::createDirectoryRobustly(folder() / "x", folder()), fs::filesystem_error);
  EXPECT_TRUE(fs::is_regular_file(folder()));
}

TEST_F(ModelCacheTest, CompletenessOfBundlesAndPlainFiles) {
  writeFile(folder() / "Good.mlmodelc" / "coremldata.bin", "x");
  writeFile(folder() / "Partial.mlmodelc" / "coremldata.bin", "x");
  writeFile(folder() / "Partial.mlmodelc" / "weights" / "w.bin.partial", "x");
  writeFile(folder() / "NoData.mlmodelc" / "other", "x");
  writeFile(folder() / "File.mlmodelc", "x");
  writeFile(folder() / "empty.json", "");
  const std::set<std::string> names{"Good.mlmodelc", "Partial.mlmodelc", "NoData.mlmodelc", "File.mlmodelc",
                                    "Gone.mlmodelc", "empty.json", "gone.json"};
  // Results are sorted. File.mlmodelc is a file where a bundle folder is expected, and Gone is
  // absent. NoData lacks coremldata.bin, and Partial still holds a .partial file. empty.json
  // counts as complete despite being zero bytes.
  EXPECT_EQ(ModelCache::incompleteFiles(folder(), names),
            (std::vector<std::string>{"File.mlmodelc", "Gone.mlmodelc", "NoData.mlmodelc", "Partial.mlmodelc", "gone.json"}));
  // missingModels reports only names that do not exist at all, not those with broken contents.
  EXPECT_EQ(ModelCache::missingModels(folder(), names), (std::vector<std::string>{"Gone.mlmodelc", "gone.json"}));
  try {
    ModelCache::verifyModelsPresent(folder(), {"Z.mlmodelc", "B.mlmodelc"});
    ADD_FAILURE();
  } catch (const DownloadError& e) {
    // B.mlmodelc is reported although Z.mlmodelc was written first, because B sorts first.
    EXPECT_STREQ(e.what(), "Model file not found: B.mlmodelc");
  }
  try {
    ModelCache::validateCompiledModelLayout(folder() / "NoData.mlmodelc", "NoData.mlmodelc");
    ADD_FAILURE();
  } catch (const ModelLayoutError& e) {
    EXPECT_EQ(e.code(), ModelLayoutError::Code::corruptFile);
    // The layout error points at the coremldata.bin that should exist, not at the bundle folder.
    EXPECT_EQ(e.filePath(), folder() / "NoData.mlmodelc" / "coremldata.bin");
    EXPECT_STREQ(e.what(), "Missing coremldata.bin in model: NoData.mlmodelc");
  }
}

TEST_F(ModelCacheTest, UndersizedFilesAndPurge) {
  writeFile(folder() / "a.bin", "12345");
  writeFile(folder() / "b.bin", "123");
  // Expected paths are relative to the repo and start with the sub-path "sub", which is stripped
  // to find local files. a.bin matches its 5 bytes. b.bin has 3 of 10 bytes, and missing c.bin
  // reports 0 of 4. z.bin expects 0 bytes, so it is never reported even though it is absent.
  auto small = ModelCache::undersizedFiles({{"sub/a.bin", 5}, {"sub/b.bin", 10}, {"sub/c.bin", 4}, {"sub/z.bin", 0}},
                                           folder(), std::string("sub"));
  EXPECT_EQ(small, (std::vector<std::string>{"b.bin (3/10 bytes)", "c.bin (0/4 bytes)"}));
  ModelCache::purgeCorruptedCache(folder());
  EXPECT_FALSE(fs::exists(folder()));
  // Purging a folder that is already gone raises no error and no warning.
  ModelCache::purgeCorruptedCache(folder());  // nothing there: silent
  EXPECT_TRUE(warnings.all().empty());
}

}  // namespace
}  // namespace sonalith
