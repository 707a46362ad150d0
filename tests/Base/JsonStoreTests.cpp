/*
 * Tests two layers of JSON storage. JsonStoreFile loads, saves, sets aside and removes one JSON
 * file. JsonRecordStore decodes that file into a vector or map of records through a codec type.
 * Load never overwrites an unreadable file; it only marks it, and the next save renames it to a
 * Store.json.unreadable- name before writing. After writeOn, saves go to a serial queue and return
 * at once, flush waits for queued work, and SlowDisk holds the queued write so the tests can see
 * the state in between.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Base/JsonStore.hpp"
#include "Base/JsonStoreImpl.hpp"
#include "Base/SerialQueue.hpp"
#include "tests/support/SlowDisk.hpp"
#include "tests/support/StoreFiles.hpp"
#include "tests/support/TempDir.hpp"

namespace sonalith {
namespace {
using namespace parlune::testing;

TEST(JsonStoreFile, MissingIsNothingAndSaveIsPrivateAndSorted) {
  TempDir dir;
  JsonStoreFile store(dir / "a" / "b" / "Store.json", AppLogger("com.parlune.app", "Test"));
  // A missing file loads as nothing and is not marked, since there is nothing to keep.
  EXPECT_FALSE(store.load());
  EXPECT_FALSE(store.setAsidePending());
  // Saving creates the missing parent folders.
  store.save(nlohmann::json{{"zeta", 1}, {"alpha", {1, 2}}});
  // Keys come out sorted, with two-space indentation and no trailing newline.
  EXPECT_EQ(readFile(store.path()), "{\n  \"alpha\": [\n    1,\n    2\n  ],\n  \"zeta\": 1\n}");
  // The file is private to its owner, and each folder the save created is 0700.
  EXPECT_EQ(modeOf(store.path()), 0600);
  EXPECT_EQ(modeOf(dir / "a"), 0700);
  EXPECT_EQ(modeOf(dir / "a" / "b"), 0700);
  EXPECT_EQ(store.load(), (nlohmann::json{{"alpha", {1, 2}}, {"zeta", 1}}));
}

TEST(JsonStoreFile, UnreadableIsSetAsideAtTheNextSaveAndRemovedWithTheStore) {
  TempDir dir;
  const auto path = dir / "Store.json";
  writeFile(path, "{broken");
  // A leftover temporary sits beside the store. Saving leaves it in place, so it is among the four
  // entries counted below.
  writeFile(dir / ".Store.json.Ab3dE9", "left by a crash");
  writeFile(dir / "Other.json", "{}");
  JsonStoreFile store(path, AppLogger("com.parlune.app", "Test"));
  EXPECT_FALSE(store.load());
  EXPECT_TRUE(store.setAsidePending());
  // Loading leaves the broken bytes on disk until a save.
  EXPECT_EQ(readFile(path), "{broken");
  store.save(nlohmann::json::array());
  EXPECT_FALSE(store.setAsidePending());
  auto names = folderEntries(dir.path());
  ASSERT_EQ(names.size(), 4u);
  // The set-aside copy is expected last of the four names and must still hold the broken bytes.
  EXPECT_EQ(names[3].rfind("Store.json.unreadable-", 0), 0u);
  EXPECT_EQ(readFile(dir / names[3]), "{broken");
  EXPECT_EQ(readFile(path), "[]");

  std::error_code error;
  EXPECT_TRUE(store.remove(error)) << error.message();
  // Removing takes the store, its set-aside copy and the leftover temporary, and leaves other
  // files alone.
  EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"Other.json"});
  EXPECT_TRUE(store.remove(error));  // nothing there is no failure
}

TEST(JsonStoreFile, EachCorruptionIsSetAsideUnderItsOwnName) {
  TempDir dir;
  const auto path = dir / "Store.json";
  // Two stores on one path each set aside their own corruption. The second name must differ from
  // the first, or the first copy would be lost.
  for (const std::string broken : {"{first", "{second"}) {
    writeFile(path, broken);
    JsonStoreFile store(path, AppLogger("com.parlune.app", "Test"));
    EXPECT_FALSE(store.load());
    store.save(nlohmann::json::array());
  }
  auto names = folderEntries(dir.path());
  ASSERT_EQ(names.size(), 3u);
  std::vector<std::string> aside;
  for (size_t i = 1; i < names.size(); ++i) {
    EXPECT_EQ(names[i].rfind("Store.json.unreadable-", 0), 0u) << names[i];
    aside.push_back(readFile(dir / names[i]));
  }
  // The contents are sorted before comparing, because the order of the suffixes is not what is
  // checked.
  std::sort(aside.begin(), aside.end());
  EXPECT_EQ(aside, (std::vector<std::string>{"{first", "{second"}));
}

// Numbers as records: a list of them, or named ones; anything else is unreadable.
template <class Container>
struct NumberCodec {
  using Records = Container;
  // One of these names appears in log messages, as the queue test's expected "Saving numbers
  // failed: " shows.
  static constexpr std::string_view what = "numbers";
  static constexpr std::string_view title = "numbers";
  static nlohmann::json encode(int n) { return n; }
  static std::optional<int> decode(const nlohmann::json& json) {
    // Only integers decode, so a string or null record is dropped.
    if (!json.is_number_integer()) return std::nullopt;
    return json.get<int>();
  }
};
using ListStore = JsonRecordStore<NumberCodec<std::vector<int>>>;
using KeyedStore = JsonRecordStore<NumberCodec<std::map<std::string, int>>>;

TEST(JsonRecordStore, ListsAndKeyedRecordsRoundTripAndUnreadableOnesAreSetAside) {
  struct Case {
    const char* name;
    std::string file;
    std::vector<int> list;               // read as a list
    std::map<std::string, int> keyed;    // read as keyed records
    bool listAside, keyedAside;
  };
  // A list read by the keyed store, or an object read by the list store, loads empty and is
  // marked. A file with some bad records loads the good ones but is still marked, so the next save
  // keeps a copy of the original. Object keys b and a load into the map in sorted order.
  const std::vector<Case> cases = {
      {"list", "[3, 1, 2]", {3, 1, 2}, {}, false, true},
      {"object", R"({"b": 2, "a": 1})", {}, {{"a", 1}, {"b", 2}}, true, false},
      {"bad records left out", R"([1, "x", 2])", {1, 2}, {}, true, true},
      {"bad keyed record left out", R"({"a": 1, "b": null})", {}, {{"a", 1}}, true, true},
      {"not JSON", "[1,", {}, {}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeFile(dir / "list.json", c.file);
    writeFile(dir / "keyed.json", c.file);
    ListStore list(dir / "list.json", AppLogger("com.parlune.app", "Test"));
    KeyedStore keyed(dir / "keyed.json", AppLogger("com.parlune.app", "Test"));
    EXPECT_EQ(list.load(), c.list);
    EXPECT_EQ(keyed.load(), c.keyed);
    EXPECT_EQ(list.setAsidePending(), c.listAside);
    EXPECT_EQ(keyed.setAsidePending(), c.keyedAside);
  }
  TempDir dir;
  ListStore list(dir / "list.json", AppLogger("com.parlune.app", "Test"));
  KeyedStore keyed(dir / "keyed.json", AppLogger("com.parlune.app", "Test"));
  EXPECT_TRUE(list.save({3, 1}));
  EXPECT_TRUE(keyed.save({{"b", 2}, {"a", 1}}));
  // A list keeps its save order, while keyed records come out sorted by key.
  EXPECT_EQ(readFile(dir / "list.json"), "[\n  3,\n  1\n]");
  EXPECT_EQ(readFile(dir / "keyed.json"), "{\n  \"a\": 1,\n  \"b\": 2\n}");
  // Removing one store leaves the other store's file.
  EXPECT_TRUE(list.remove());
  EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"keyed.json"});
}

TEST(JsonRecordStore, FailedSaveIsReportedNotThrown) {
  TempDir dir;
  writeFile(dir / "file", "a file where the folder should be");
  // A regular file where the parent folder should be makes the save impossible, and loading reads
  // nothing.
  ListStore store(dir / "file" / "list.json", AppLogger("com.parlune.app", "Test"));
  EXPECT_TRUE(store.load().empty());
  // The failure comes back as false rather than as an exception.
  EXPECT_FALSE(store.save({1}));
}

// On a queue, saves return before the disk is done; the file still takes every call in order, and
// the store does not go before its writes are done.
TEST(JsonRecordStore, OnAQueueSavesWaitForNoDiskAndStayInOrder) {
  TempDir dir;
  const auto path = dir / "list.json";
  auto queue = std::make_shared<SerialQueue>("test.records");
  {
    ListStore store(path, AppLogger("com.parlune.app", "Test"));
    EXPECT_TRUE(store.load().empty());
    // From here on, writes go to the queue.
    store.writeOn(queue);
    {
      SlowDisk disk{SlowDisk::Held{}};
      EXPECT_TRUE(store.save({1}));
      EXPECT_TRUE(store.save({2, 1}));
      EXPECT_TRUE(store.save({3, 2, 1}));
      // Waits until the first queued write is stuck at its sync, so the check below sees the state
      // while the disk is held.
      ASSERT_TRUE(disk.waitForAWaitingSync());
      // All three saves have already returned true, although none has reached the disk.
      EXPECT_FALSE(std::filesystem::exists(path)) << "the first save still waits for the disk";
      disk.letGo();
      // flush drains the queue, and the last of the three saves is what remains.
      store.flush();
      EXPECT_EQ(readFile(path), "[\n  3,\n  2,\n  1\n]");
    }
    {
      // A deletion waits for the saves asked before it, which cannot bring the file back after it.
      SlowDisk disk{SlowDisk::Held{}};
      store.save({4});
      ASSERT_TRUE(disk.waitForAWaitingSync());
      // The disk is let go from another thread, because remove waits for the held save to finish.
      std::thread letGo([&] { disk.letGo(); });
      EXPECT_TRUE(store.remove());
      letGo.join();
      store.flush();
      EXPECT_FALSE(std::filesystem::exists(path));
      // This save is still queued when the scope ends; the read after the scope shows the
      // destructor waited for it.
      store.save({5});
    }
  }
  EXPECT_EQ(readFile(path), "[\n  5\n]") << "written before the store went";
  ListStore again(path, AppLogger("com.parlune.app", "Test"));
  // A new store on the same queue reads what the old one left.
  again.writeOn(queue);
  EXPECT_EQ(again.load(), std::vector<int>{5});
}

TEST(JsonRecordStore, AFailedSaveOnAQueueIsLoggedThere) {
  TempDir dir;
  writeFile(dir / "file", "a file where the folder should be");
  ListStore store(dir / "file" / "list.json", AppLogger("com.parlune.app", "Test"));
  store.writeOn(std::make_shared<SerialQueue>("test.records"));
  std::vector<std::string> logged;
  std::mutex mutex;
  // The sink catches the failure logged from the queue. The mutex guards the vector because the
  // sink runs on the queue's thread.
  LogChannel::setSinkForTesting([&](const LogRecord& record) {
    std::lock_guard lock(mutex);
    logged.emplace_back(record.message);
  });
  // On a queue, save answers true before writing, so the failure shows only in the log.
  EXPECT_TRUE(store.save({1})) << "answered before the write";
  store.flush();
  // The sink is reset while the vector and mutex it captures are still alive.
  LogChannel::setSinkForTesting({});
  ASSERT_EQ(logged.size(), 1u);
  // Exactly one message is logged, and it starts with the codec's name.
  EXPECT_EQ(logged[0].rfind("Saving numbers failed: ", 0), 0u) << logged[0];
}

}  // namespace
}  // namespace sonalith
