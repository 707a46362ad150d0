/*
 * Tests the pinned model store against a loopback hub. It covers the data-folder rules, the
 * built-in Tesselor table and error texts, and ensureDownloaded across many disk and network
 * states. Store sets up one trial: it writes six files of deterministic bytes under the Tesselor
 * names into a source folder, pins a model to them, publishes them on the hub and points
 * XDG_DATA_HOME at a temporary folder. run calls ensureDownloaded on another thread, records every
 * progress fraction under a mutex and passes each one to an optional onReport hook. The edge-case
 * table then checks what was fetched, what is left on disk, the reports and the request headers.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <stop_token>

#include "Parlune/Cleanup/PinnedModel.hpp"
#include "Parlune/Cleanup/ProgressReportingDownload.hpp"
#include "Sonalith/Catalog/ModelRegistry.hpp"
#include "Base/CancellationError.hpp"
#include "Sonalith/Download/HttpClient.hpp"
#include "Base/Environment.hpp"
#include "Base/FileDigest.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/PinnedModelFiles.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TestHubServer.hpp"

namespace fs = std::filesystem;
using parlune::PinnedModel;
using parlune::testing::TempDir;
using parlune::testing::TestHubServer;
using parlune::testing::readFile;
using parlune::testing::writeFile;

namespace {

using Env = std::map<std::string, std::string, std::less<>>;

TEST(PinnedModelFolder, FollowsTheDataFolderRules) {
  struct Case {
    const char* name;
    Env env;
    std::optional<fs::path> folder;
  };
  const Case cases[] = {
      {"absolute XDG_DATA_HOME", {{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/u"}}, "/data/Parlune/Models"},
      {"relative XDG_DATA_HOME is ignored", {{"XDG_DATA_HOME", "data"}, {"HOME", "/home/u"}},
       "/home/u/.local/share/Parlune/Models"},
      {"neither set", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Scoped per iteration so each case sees only its own variables.
    sonalith::Environment::ScopedOverride env(c.env);
    EXPECT_EQ(PinnedModel::modelsFolder(), c.folder) << c.name;
  }
  auto model = PinnedModel::tesselor();
  model.revision = "abc";
  {
    sonalith::Environment::ScopedOverride env(Env{{"XDG_DATA_HOME", "/data"}});
    EXPECT_EQ(model.verifiedMarker(), "/data/Parlune/Models/tesselor/abc/.verified");
  }
  // With no folder, the two queries answer false, while removeUnverified and ensureDownloaded
  // throw filesystem_error instead of writing anywhere.
  sonalith::Environment::ScopedOverride none(Env{});
  EXPECT_FALSE(model.isDownloaded());
  EXPECT_FALSE(model.copyOnDisk());
  EXPECT_THROW(model.removeUnverified(), fs::filesystem_error);
  EXPECT_THROW(model.ensureDownloaded({}), fs::filesystem_error);
}

TEST(PinnedModelFolder, RemoveRetiredModelsDeletesOnlyTheRetiredFolder) {
  TempDir data;
  sonalith::Environment::ScopedOverride env(Env{{"XDG_DATA_HOME", data.path().string()}});
  const auto models = data / "Parlune" / "Models";

  PinnedModel::removeRetiredModels();  // nothing there yet: nothing happens
  EXPECT_FALSE(fs::exists(models));

  writeFile(models / "kelvra-mini" / "rev" / "model.safetensors", "weights");
  writeFile(models / "tesselor" / "rev" / "config.json", "{}");
  PinnedModel::removeRetiredModels();
  EXPECT_FALSE(fs::exists(models / "kelvra-mini"));
  EXPECT_TRUE(fs::exists(models / "tesselor" / "rev" / "config.json"));
}

TEST(PinnedModelTesselor, TableAndErrorTexts) {
  const auto model = PinnedModel::tesselor();
  // Sum of the built-in table's file sizes, the same total the progress fractions below are
  // divided by.
  EXPECT_EQ(model.totalSize(), 560'833'591);
  EXPECT_TRUE(model.revision.empty());  // not published yet: the engine says so instead of loading
  EXPECT_EQ(model.hubURL, std::string(sonalith::ModelRegistry::defaultEndpoint) + "/");  // not its overrides
  EXPECT_STREQ(PinnedModel::DownloadError::download("Tesselor", "HTTP 404 for tokenizer.json").what(),
               "Tesselor download failed: HTTP 404 for tokenizer.json");
  EXPECT_STREQ(PinnedModel::DownloadError::integrity("Tesselor", "model.safetensors").what(),
               "Tesselor file failed verification: model.safetensors");
}

// Deterministic bytes: a xorshift step per byte, each byte the low 8 bits of the state. The +1
// keeps the state nonzero even for seed 0, where shifting and xoring zero would stay zero.
// Different seeds give other content of the same size; Store uses seeds 1 to 6, so seed 99 makes
// right-size, wrong-content files.
std::string generated(size_t size, uint64_t seed) {
  std::string s(size, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    s[i] = static_cast<char>(x);
  }
  return s;
}

// A small model under the Tesselor names, served by a loopback hub, stored in a temporary data
// folder. model.safetensors spans several pieces of the transfer.
struct Store {
  Store() {
    // model.safetensors is (3 << 20) + 123 = 3,145,851 bytes, enough to span several pieces of the
    // transfer. config.json's 6,045 bytes are repeated by the cases that write other bytes of the
    // same size.
    const std::pair<const char*, size_t> table[] = {
        {"chat_template.jinja", 775},   {"config.json", 6'045},     {"model.safetensors", (3u << 20) + 123},
        {"model.safetensors.index.json", 607}, {"tokenizer.json", 19'989}, {"tokenizer_config.json", 150}};
    // Seeds follow table order, so chat_template.jinja gets seed 1; the overlong-body case relies
    // on this when its body starts with the same 775 bytes.
    uint64_t seed = 1;
    for (const auto& [name, size] : table) writeFile(source / name, generated(size, seed++));
    // The pin is taken from the source files as written, and then those same files are published.
    model = parlune::testing::pinnedModelOf(source.path(), hub.baseURL());
    parlune::testing::publish(hub, model, source.path());
  }

  fs::path modelFolder() const { return data / "Parlune" / "Models" / "tesselor"; }
  fs::path revisionFolder() const { return modelFolder() / model.revision; }
  // Key for hub faults on one file of the pinned revision.
  std::string resolveSuffix(const std::string& name) const { return "resolve/" + model.revision + "/" + name; }

  // Names of the files the hub was asked for, whatever the revision in the path.
  std::set<std::string> fetched() const {
    std::set<std::string> names;
    for (const auto& r : hub.requests())
      if (r.path.find("/resolve/") != std::string::npos) names.insert(fs::path(r.path).filename().string());
    return names;
  }

  std::vector<double> reportsSoFar() {
    std::lock_guard lock(reportsMutex);
    return reports;
  }

  // Runs the store off this thread and gives up (ending stalls) when it hangs.
  PinnedModel::Copy run() {
    auto task = std::async(std::launch::async, [this] {
      return model.ensureDownloaded(
          [this](double f) {
            {
              // Recorded before onReport runs, so a hook that requests a stop still leaves its own
              // report in the list.
              std::lock_guard lock(reportsMutex);
              reports.push_back(f);
            }
            if (onReport) onReport(f);
          },
          stop.get_token());
    });
    // On timeout the hub's stalls are released so the task can finish; otherwise get, and the
    // future's destructor, would block for good. get still rethrows whatever the store threw.
    if (task.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      hub.releaseStalls();
      ADD_FAILURE() << "the store did not finish";
    }
    return task.get();
  }

  // Every report after the first 0 is (done + received) / total for the file in transfer, in
  // order; each file fetched whole ends on its exact boundary.
  void expectTransferProgress(const std::set<std::string>& completed) {
    const auto values = reportsSoFar();
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.front(), 0.0);
    const auto total = static_cast<double>(model.totalSize());
    // Per file, the byte range (done before, done after]. With the first two files, 775 and 6,045
    // bytes, the ranges are (0, 775] and (775, 6,820].
    std::vector<std::pair<int64_t, int64_t>> ranges;  // [done before, done after] per file
    int64_t done = 0;
    for (const auto& f : model.files) {
      ranges.emplace_back(done, done + f.size);
      done += f.size;
    }
    // Every value after the first must not fall, must be a whole byte count over total (rounding
    // to bytes and dividing back gives the same double), and must lie inside some file's range.
    // For example, 775/total counts as the end of the first file, never as the start of the
    // second.
    for (size_t i = 1; i < values.size(); ++i) {
      EXPECT_GE(values[i], values[i - 1]) << "report " << i;
      const auto bytes = static_cast<int64_t>(std::llround(values[i] * total));
      EXPECT_EQ(static_cast<double>(bytes) / total, values[i]) << "report " << i << " is no byte count";
      EXPECT_TRUE(std::any_of(ranges.begin(), ranges.end(),
                              [&](auto r) { return bytes > r.first && bytes <= r.second; }))
          << "report " << i;
    }
    // Each completed file needs a report exactly at its end boundary; failed runs pass an empty
    // set because their last file may stop partway.
    for (size_t i = 0; i < model.files.size(); ++i) {
      if (!completed.count(model.files[i].name)) continue;
      const double end = static_cast<double>(ranges[i].second) / total;
      EXPECT_NE(std::find(values.begin(), values.end(), end), values.end()) << model.files[i].name << " end";
    }
  }

  void installCopy() { parlune::testing::installVerifiedCopy(model, source.path()); }

  TempDir data{"pinned-model-data"};
  TempDir source{"pinned-model-source"};
  sonalith::Environment::ScopedOverride env{Env{{"XDG_DATA_HOME", data.path().string()}}};
  TestHubServer hub;
  PinnedModel model;
  std::stop_source stop;
  std::function<void(double)> onReport;
  std::mutex reportsMutex;
  std::vector<double> reports;
  std::map<std::string, ino_t> inodes;
};

ino_t inodeOf(const fs::path& p) {
  struct stat st {};
  // Gives 0 when stat fails.
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::set<std::string> allNames(const PinnedModel& model) {
  std::set<std::string> names;
  for (const auto& f : model.files) names.insert(f.name);
  return names;
}

TEST(PinnedModelStore, EdgeCases) {
  // none means no report at all, zeroOnly means only the opening 0, and transfers means the values
  // are checked by expectTransferProgress.
  enum class Reports { none, zeroOnly, transfers };
  struct Case {
    const char* name;
    std::function<void(Store&)> arrange;
    std::optional<std::string> error;  // the failure's text; none for success
    bool cancelled = false;            // the failure is a cancellation
    std::set<std::string> fetched;
    Reports reports = Reports::transfers;
    // Whether the returned copy was accepted by marker and sizes, without hashing.
    bool checkedBySize = false;
    std::function<void(Store&)> verify = {};
  };
  // A throwaway Store only supplies the full set of names; every case below builds its own.
  const auto all = allNames(Store().model);
  const Case cases[] = {
      {"nothing on disk", [](auto&) {}, {}, false, all},
      {"marker and sizes right, a stray old revision beside it",
       [](auto& t) {
         t.installCopy();
         // A folder beside the current revision, which a successful run must remove.
         writeFile(t.modelFolder() / "fedcba9876543210fedcba9876543210fedcba98" / "config.json", "old");
       },
       {}, false, {}, Reports::none, true,
       [](auto& t) { EXPECT_FALSE(fs::exists(t.modelFolder() / "fedcba9876543210fedcba9876543210fedcba98")); }},
      {"marker, one file short",
       [](auto& t) {
         t.installCopy();
         // Cut short under the marker, so only this file is fetched again.
         fs::resize_file(t.revisionFolder() / "tokenizer.json", 100);
         // Its inode is recorded so verify can show config.json was left in place, not rewritten.
         t.inodes["config.json"] = inodeOf(t.revisionFolder() / "config.json");
       },
       {}, false, {"tokenizer.json"}, Reports::transfers, false,
       [](auto& t) { EXPECT_EQ(inodeOf(t.revisionFolder() / "config.json"), t.inodes["config.json"]); }},
      {"every file intact, no marker", [](auto& t) {
         t.installCopy();
         // Without a marker the files are hashed: nothing is fetched and only the opening 0 is
         // reported.
         fs::remove(t.model.verifiedMarker());
       },
       {}, false, {}, Reports::zeroOnly},
      {"right size, wrong content, no marker",
       [](auto& t) {
         t.installCopy();
         fs::remove(t.model.verifiedMarker());
         // Same size as the source file, so only hashing finds it; only config.json is refetched.
         writeFile(t.revisionFolder() / "config.json", generated(6'045, 99));
       },
       {}, false, {"config.json"}},
      {"the hub answers 404 for tokenizer.json",
       [](auto& t) { t.hub.addFaults(t.resolveSuffix("tokenizer.json"), {TestHubServer::Fault::httpStatus(404)}); },
       "Tesselor download failed: HTTP 404 for tokenizer.json", false,
       {"chat_template.jinja", "config.json", "model.safetensors", "model.safetensors.index.json", "tokenizer.json"},
       Reports::transfers, false,
       [](auto& t) {
         // The run stops at the failing file: tokenizer_config.json, listed after it, is never
         // requested. Files finished before the failure stay on disk, and the failed one does not.
         for (const auto* kept : {"chat_template.jinja", "config.json", "model.safetensors", "model.safetensors.index.json"})
           EXPECT_TRUE(fs::exists(t.revisionFolder() / kept)) << kept;
         EXPECT_FALSE(fs::exists(t.revisionFolder() / "tokenizer.json"));
       }},
      {"the hub serves other bytes of the listed size",
       [](auto& t) { t.hub.setFile(t.model.repository, "config.json", generated(6'045, 99)); },
       "Tesselor file failed verification: config.json", false,
       {"chat_template.jinja", "config.json"}},
      {"body longer than listed, the rest never sent",
       [](auto& t) {
         // Listed size plus a little arrives, then the hub stalls: only a bounded transfer ends.
         t.hub.setFile(t.model.repository, "chat_template.jinja", generated(775, 1) + generated(1 << 20, 7));
         t.hub.addFaults(t.resolveSuffix("chat_template.jinja"), {TestHubServer::Fault::stall(4096)});
       },
       "Tesselor file failed verification: chat_template.jinja", false, {"chat_template.jinja"}},
      {"redirect to another address", [](auto& t) {
         // The run still succeeds with every file fetched, the redirect included.
         t.hub.addFaults(t.resolveSuffix("config.json"),
                         {TestHubServer::Fault::redirect("/" + t.model.repository + "/resolve/main/config.json")});
       },
       {}, false, all},
      {"model folder is a link: replaced by a real folder",
       [](auto& t) {
         writeFile(t.data / "elsewhere" / "keep.txt", "mine");
         fs::create_directories(t.modelFolder().parent_path());
         // The models/tesselor path becomes a link to a folder holding someone else's file.
         fs::create_directory_symlink(t.data / "elsewhere", t.modelFolder());
       },
       {}, false, all, Reports::transfers, false,
       [](auto& t) {
         // A full download puts a real folder in place of the link and leaves the link's target
         // untouched.
         EXPECT_FALSE(fs::is_symlink(fs::symlink_status(t.modelFolder())));
         EXPECT_EQ(readFile(t.data / "elsewhere" / "keep.txt"), "mine");
       }},
      {"model folder is a link, quick path: used as it is",
       [](auto& t) {
         writeFile(t.data / "elsewhere" / "keep.txt", "mine");
         fs::create_directories(t.modelFolder().parent_path());
         fs::create_directory_symlink(t.data / "elsewhere", t.modelFolder());
         // With a verified copy behind the link, the quick path uses it as it is: nothing is
         // fetched, nothing is reported and the link stays.
         t.installCopy();
       },
       {}, false, {}, Reports::none, true,
       [](auto& t) {
         EXPECT_TRUE(fs::is_symlink(fs::symlink_status(t.modelFolder())));
         EXPECT_EQ(readFile(t.data / "elsewhere" / "keep.txt"), "mine");
       }},
      {"unrelated entries and a transient copy left behind",
       [](auto& t) {
         writeFile(t.modelFolder() / "notes.txt", "x");
         // Entries that are not the revision must be gone after success, as the entry check in the
         // loop requires.
         writeFile(t.modelFolder() / "tesselor-00000000-0000-0000-0000-000000000000", "partial");
       },
       {}, false, all},
      {"cancelled before the run", [](auto& t) { t.stop.request_stop(); }, "The operation was cancelled.", true, {},
       Reports::zeroOnly},
      {"cancelled during a transfer",
       [](auto& t) {
         t.hub.addFaults(t.resolveSuffix("model.safetensors"), {TestHubServer::Fault::stall(1 << 20)});
         // Bytes of the first two files over the total. The first report beyond it comes while
         // model.safetensors is in transfer, and that report requests the stop.
         const auto before = static_cast<double>(775 + 6'045) / static_cast<double>(t.model.totalSize());
         t.onReport = [&t, before](double f) {
           if (f > before) t.stop.request_stop();
         };
       },
       {}, true, {"chat_template.jinja", "config.json", "model.safetensors"}, Reports::transfers, false,
       [](auto& t) { EXPECT_FALSE(fs::exists(t.revisionFolder() / "model.safetensors")); }},
      {"bad hub address", [](auto& t) { t.model.hubURL = "not an address/"; },
       "Tesselor download failed: bad URL for chat_template.jinja", false, {}, Reports::zeroOnly},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store t;
    c.arrange(t);
    std::optional<PinnedModel::Copy> copy;
    try {
      copy = t.run();
      // Success is allowed only for cases with neither an error text nor a cancellation.
      EXPECT_FALSE(c.error || c.cancelled) << "succeeded";
    } catch (const std::exception& e) {
      // The text is compared only when a case gives one; a cancellation case needs only
      // isCancellation to hold, and every failure must be one of the two kinds.
      if (c.error) {
        EXPECT_EQ(std::string(e.what()), *c.error);
      }
      EXPECT_EQ(sonalith::isCancellation(std::current_exception()), c.cancelled) << e.what();
      EXPECT_TRUE(c.error || c.cancelled) << e.what();
    }
    EXPECT_EQ(t.fetched(), c.fetched);

    // On success, the copy is the revision folder, every file equals its source, and the marker
    // holds the revision. Unless the model folder is a link, the revision is its only entry, so
    // stray revisions and leftovers were cleared.
    if (copy) {
      EXPECT_EQ(copy->folder, t.revisionFolder());
      EXPECT_EQ(copy->checkedBySize, c.checkedBySize);
      for (const auto& f : t.model.files)
        EXPECT_EQ(readFile(copy->folder / f.name), readFile(t.source / f.name)) << f.name;
      EXPECT_EQ(readFile(t.model.verifiedMarker()), t.model.revision);
      std::set<std::string> entries;
      for (const auto& e : fs::directory_iterator(t.modelFolder())) entries.insert(e.path().filename().string());
      if (!fs::is_symlink(fs::symlink_status(t.modelFolder()))) {
        EXPECT_EQ(entries, std::set<std::string>{t.model.revision});
      }
    } else {
      // On failure there is no marker, and nothing but the revision folder may remain.
      EXPECT_FALSE(fs::exists(t.model.verifiedMarker()));
      if (fs::exists(t.modelFolder())) {
        for (const auto& e : fs::directory_iterator(t.modelFolder()))
          EXPECT_EQ(e.path().filename(), t.model.revision) << "left behind";
      }
    }

    const auto values = t.reportsSoFar();
    switch (c.reports) {
      case Reports::none: EXPECT_TRUE(values.empty()); break;
      case Reports::zeroOnly: EXPECT_EQ(values, std::vector<double>{0.0}); break;
      case Reports::transfers: {
        std::set<std::string> completed;
        // Only a successful run finished every fetched file; after a failure no end boundary is
        // required.
        if (copy) completed = c.fetched;
        t.expectTransferProgress(completed);
        break;
      }
    }
    // Every request is a plain GET with no Range and no Authorization header, so files are fetched
    // whole, never resumed, and no credentials are sent.
    for (const auto& r : t.hub.requests()) {
      EXPECT_EQ(r.method, "GET");
      EXPECT_FALSE(r.header("Range")) << r.path;
      EXPECT_FALSE(r.header("Authorization")) << r.path;
    }
    if (c.verify) c.verify(t);
  }
}

// Each small file arrives in one piece, so the reports are the table's boundaries: nothing for
// the empty file, no separate 1 after the last.
TEST(PinnedModelStore, ProgressOfASmallTableIsExact) {
  Store t;
  // The default source files are replaced by a table of four, one of them empty, and the pin and
  // the hub are rebuilt from it.
  fs::remove_all(t.source.path());
  writeFile(t.source / "a.json", generated(1'000, 1));
  writeFile(t.source / "b.txt", "");
  writeFile(t.source / "c.bin", generated(3'000, 2));
  writeFile(t.source / "d.json", generated(24, 3));
  t.model = parlune::testing::pinnedModelOf(t.source.path(), t.hub.baseURL());
  parlune::testing::publish(t.hub, t.model, t.source.path());

  t.run();
  // The total is 1,000 + 0 + 3,000 + 24 = 4,024. a.json ends at 1,000, the empty b.txt adds no
  // report, c.bin reaches 4,000 and d.json ends at exactly 1.0.
  EXPECT_EQ(t.reportsSoFar(), (std::vector<double>{0.0, 1'000.0 / 4'024, 4'000.0 / 4'024, 1.0}));
}

TEST(PinnedModelStore, ACopyOnDiskIsTakenAsItIsAndWhatFailsItsPinIsRemovedForTheNextDownload) {
  Store t;
  EXPECT_FALSE(t.model.copyOnDisk());
  t.installCopy();
  writeFile(t.revisionFolder() / "config.json", generated(6'045, 99));  // right size, broken
  fs::resize_file(t.revisionFolder() / "tokenizer.json", 100);           // cut
  // copyOnDisk accepts this copy despite both damaged files, and marks it as checked by size.
  const auto onDisk = t.model.copyOnDisk();
  ASSERT_TRUE(onDisk);
  EXPECT_EQ(onDisk->folder, t.revisionFolder());
  EXPECT_TRUE(onDisk->checkedBySize);

  // Returns the names of the files that fail their pin and deletes them, while intact files such
  // as model.safetensors stay.
  EXPECT_EQ(t.model.removeUnverified(), (std::vector<std::string>{"config.json", "tokenizer.json"}));
  EXPECT_FALSE(fs::exists(t.revisionFolder() / "config.json"));
  EXPECT_TRUE(fs::exists(t.revisionFolder() / "model.safetensors"));
  EXPECT_FALSE(t.model.copyOnDisk());  // the marker went with them
  // The next run fetches only the two removed files; the copy it returns was not taken by size.
  const auto copy = t.run();
  EXPECT_FALSE(copy.checkedBySize);
  EXPECT_EQ(t.fetched(), (std::set<std::string>{"config.json", "tokenizer.json"}));
  EXPECT_EQ(readFile(copy.folder / "config.json"), readFile(t.source / "config.json"));
  EXPECT_TRUE(t.model.isDownloaded());
  // A whole copy loses nothing, marker included.
  EXPECT_TRUE(t.model.removeUnverified().empty());
  EXPECT_TRUE(t.model.copyOnDisk());
}

TEST(ProgressReportingDownload, CancelledBeforeTheTransferExists) {
  TestHubServer hub;
  hub.setFile("parlune/m", "a.bin", "bytes");
  TempDir folder;
  parlune::ProgressReportingDownload download;
  // Cancelling before start makes start throw URLError with code cancelled, and no request reaches
  // the hub.
  download.cancel();
  try {
    download.start(hub.baseURL() + "/parlune/m/resolve/main/a.bin", folder / "a.bin", 5, {});
    ADD_FAILURE() << "the transfer ran";
  } catch (const sonalith::URLError& e) {
    EXPECT_EQ(e.code(), sonalith::URLError::Code::cancelled);
  }
  EXPECT_TRUE(hub.requests().empty());
}

}  // namespace
