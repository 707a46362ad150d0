/*
 * Tests a JSON file store. A missing or unparseable file loads as nothing. Saving writes sorted,
 * indented JSON with owner-only permissions and creates any missing parent folders as owner-only.
 * An unparseable file is kept until the next save, which moves it aside under a new name. Removing
 * the store deletes its own files but leaves unrelated ones.
 */
#include <gtest/gtest.h>

#include "Sonalith/Shared/JsonStore.hpp"
#include "tests/support/StoreFiles.hpp"
#include "tests/support/TempDir.hpp"

namespace sonalith {
namespace {
using namespace parlune::testing;

TEST(JsonStoreFile, MissingIsNothingAndSaveIsPrivateAndSorted) {
  TempDir dir;
  JsonStoreFile store(dir / "a" / "b" / "Store.json", AppLogger("com.parlune.app", "Test"));
  EXPECT_FALSE(store.load());
  EXPECT_FALSE(store.setAsidePending());
  store.save(nlohmann::json{{"zeta", 1}, {"alpha", {1, 2}}});
  // Keys come out in alphabetical order, whatever order they were built in, with two-space
  // indentation and no trailing newline.
  EXPECT_EQ(readFile(store.path()), "{\n  \"alpha\": [\n    1,\n    2\n  ],\n  \"zeta\": 1\n}");
  EXPECT_EQ(modeOf(store.path()), 0600);
  EXPECT_EQ(modeOf(dir / "a"), 0700);
  EXPECT_EQ(modeOf(dir / "a" / "b"), 0700);
  EXPECT_EQ(store.load(), (nlohmann::json{{"alpha", {1, 2}}, {"zeta", 1}}));
}

TEST(JsonStoreFile, UnreadableIsSetAsideAtTheNextSaveAndRemovedWithTheStore) {
  TempDir dir;
  const auto path = dir / "Store.json";
  writeFile(path, "{broken");
  writeFile(dir / ".Store.json.Ab3dE9", "left by a crash");
  writeFile(dir / "Other.json", "{}");
  JsonStoreFile store(path, AppLogger("com.parlune.app", "Test"));
  EXPECT_FALSE(store.load());
  EXPECT_TRUE(store.setAsidePending());
  EXPECT_EQ(readFile(path), "{broken");
  store.save(nlohmann::json::array());
  EXPECT_FALSE(store.setAsidePending());
  auto names = folderEntries(dir.path());
  // Four entries remain: the crash leftover, Other.json, Store.json and the set-aside copy. Taken
  // in byte order, '.' sorts before 'O' and 'S', and the longer set-aside name sorts after
  // Store.json, so index 3 is the copy.
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names[3].rfind("Store.json.unreadable-", 0), 0u);
  EXPECT_EQ(readFile(dir / names[3]), "{broken");
  EXPECT_EQ(readFile(path), "[]");

  std::error_code error;
  EXPECT_TRUE(store.remove(error)) << error.message();
  // Removal also deletes the dot-prefixed leftover and the set-aside copy, leaving only the
  // unrelated file.
  EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"Other.json"});
  EXPECT_TRUE(store.remove(error));  // nothing there is no failure
}

}  // namespace
}  // namespace sonalith
