/*
 * Checks Settings, a JSON file of typed keys: values keep their types across reopening, a stored
 * value of another type reads as the key's default, and setting an optional key to nullopt removes
 * the value. An unreadable file gives defaults, is left as it is by reading, and is moved aside
 * under its own unreadable- name on the next write. Failed writes keep the values in memory and
 * log one error until a write succeeds. The next successful write saves them all.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "Parlune/Shared/Log.hpp"
#include "Parlune/Shared/Settings.hpp"
#include "Base/Environment.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/StoreFiles.hpp"
#include "tests/support/TempDir.hpp"

namespace parlune {
namespace {

using testing::readFile;

// Keys of this test only, over the same names with other types.
constexpr Key<bool> flag{"flag", false};
// Same name as flag but optional, so setting it to nullopt removes the stored flag.
constexpr Key<std::optional<bool>> flagIfStored{"flag"};
constexpr Key<int64_t> count{"count", 3};
constexpr Key<double> ratio{"ratio", 1.5};
constexpr Key<std::string> name{"name", "none"};
constexpr Key<std::optional<SettingsData>> blob{"blob"};
// A family of keys sharing the prefix; set and get add a suffix, giving the stored key tone.email.
constexpr KeyFamily<std::optional<std::string>> tone{"tone."};

TEST(Settings, ValuesKeepTheirTypesAcrossAReload) {
  testing::TempDir dir;
  const auto file = dir / "Parlune" / "settings.json";
  {
    Settings s(file);
    s.set(flag, true);
    s.set(count, -7);
    s.set(ratio, 0.5);
    s.set(name, "dictée");
    // Nine raw bytes, zero and 0xff among them, which the file holds inside a $data object.
    s.set(blob, SettingsData{std::string("\x00\xff{\"a\":1}", 9)});
    s.set(tone, "email", "formal");
  }
  // Keys are written sorted with two-space indents, and the blob as encoded text under $data.
  EXPECT_EQ(readFile(file),
            "{\n  \"blob\": {\n    \"$data\": \"AP97ImEiOjF9\"\n  },\n  \"count\": -7,\n  \"flag\": true,\n"
            "  \"name\": \"dictée\",\n  \"ratio\": 0.5,\n  \"tone.email\": \"formal\"\n}");
  Settings s(file);
  EXPECT_EQ(s.get(flag), true);
  EXPECT_EQ(s.get(count), -7);
  EXPECT_EQ(s.get(ratio), 0.5);
  EXPECT_EQ(s.get(name), "dictée");
  EXPECT_EQ(s.get(blob), SettingsData{std::string("\x00\xff{\"a\":1}", 9)});
  EXPECT_EQ(s.get(tone, "email"), "formal");
  EXPECT_EQ(s.get(tone, "notes"), std::nullopt);

  // A value of another type reads as the default.
  EXPECT_EQ(s.get(Key<bool>{"count", false}), false);
  EXPECT_EQ(s.get(Key<int64_t>{"flag", 3}), 3);
  EXPECT_EQ(s.get(Key<int64_t>{"ratio", 3}), 3);
  EXPECT_EQ(s.get(Key<std::string>{"blob", "none"}), "none");
  EXPECT_EQ(s.get(Key<std::optional<SettingsData>>{"name"}), std::nullopt);
  // An integer does read as a double: -7 comes back as -7.0.
  EXPECT_EQ(s.get(Key<double>{"count", 1.5}), -7.0);
  EXPECT_EQ(s.get(Key<bool>{"missing", true}), true);

  // The change reaches the file at once: a fresh Settings no longer sees flag, while count is
  // still there.
  s.set(flagIfStored, std::nullopt);
  EXPECT_FALSE(s.contains(flag));
  EXPECT_FALSE(Settings(file).contains(flag));
  EXPECT_TRUE(Settings(file).contains(count));
}

TEST(Settings, WholeNumbersReadAsIntegers) {
  testing::TempDir dir;
  const auto file = dir / "settings.json";
  // a is whole though written with a decimal point, so it reads as 10; b has a fraction and c is
  // too big for an int64_t, so both give the default 0.
  std::ofstream(file) << R"({"a": 10.0, "b": 2.5, "c": 9223372036854775808})";
  Settings s(file);
  EXPECT_EQ(s.get(Key<int64_t>{"a", 0}), 10);
  EXPECT_EQ(s.get(Key<int64_t>{"b", 0}), 0);
  EXPECT_EQ(s.get(Key<int64_t>{"c", 0}), 0);
}

TEST(Settings, FileIsPrivateAndFolderCreated) {
  testing::TempDir dir;
  const auto file = dir / "deep" / "Parlune" / "settings.json";
  Settings s(file);
  s.set(flag, false);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the owner can read or write the file, and only the owner can enter the folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Settings, UnreadableFileGivesDefaultsAndIsKeptAside) {
  const std::vector<std::string> contents = {"{not json", "[1,2,3]", "\"text\"", std::string("\xff\xfe", 2)};
  for (const auto& content : contents) {
    SCOPED_TRACE(content);
    testing::TempDir dir;
    const auto file = dir / "settings.json";
    std::ofstream(file, std::ios::binary) << content;

    Settings s(file);
    EXPECT_FALSE(s.contains(name));
    EXPECT_EQ(readFile(file), content) << "reading must not change the file";

    // The first write moves the unreadable file aside, so the folder holds the new file plus the
    // copy, which comes second in the listing.
    s.set(count, 1);
    const auto names = parlune::testing::folderEntries(dir.path());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[1].rfind("settings.json.unreadable-", 0), 0u) << names[1];
    EXPECT_EQ(readFile(dir / names[1]), content);
    EXPECT_EQ(Settings(file).get(count), 1);
  }
}

TEST(Settings, EachCorruptionIsKeptAsideUnderItsOwnName) {
  testing::TempDir dir;
  const auto file = dir / "settings.json";
  Settings s(file);
  for (const std::string broken : {"{first", "{second"}) {
    std::ofstream(file, std::ios::binary) << broken;
    // Each reload meets a new broken file, and the write after it sets that file aside without
    // overwriting the earlier copy.
    s.reload();
    s.set(flag, true);
  }
  std::vector<std::string> aside;
  for (const auto& name : parlune::testing::folderEntries(dir.path())) {
    if (name.rfind("settings.json.unreadable-", 0) == 0) aside.push_back(readFile(dir / name));
  }
  std::sort(aside.begin(), aside.end());
  EXPECT_EQ(aside, (std::vector<std::string>{"{first", "{second"}));
  EXPECT_TRUE(Settings(file).get(flag));
}

TEST(Settings, ReloadOfARepairedFileSetsNothingAside) {
  testing::TempDir dir;
  const auto file = dir / "settings.json";
  std::ofstream(file) << "{broken";
  Settings s(file);
  std::ofstream(file) << R"({"count": 2})";
  // The file was repaired before the reload, so the earlier breakage is forgotten and the write
  // sets nothing aside.
  s.reload();
  s.set(flag, true);
  EXPECT_EQ(parlune::testing::folderEntries(dir.path()), std::vector<std::string>{"settings.json"});
  EXPECT_EQ(Settings(file).get(count), 2);
}

// A config folder the store cannot write to: read-only, or, where chmod does not bind (root),
// a regular file. Undo makes it writable again.
struct UnwritableFolder {
  explicit UnwritableFolder(const std::filesystem::path& folder) : folder(folder) {
    if (::geteuid() != 0) {
      std::filesystem::create_directories(folder);
      std::filesystem::permissions(folder, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    } else {
      std::ofstream(folder) << "not a folder";
    }
  }
  ~UnwritableFolder() { undo(); }
  void undo() {
    std::error_code ec;
    // The error_code overloads keep undo from throwing; it can run twice, once from the test and
    // once from the destructor.
    if (std::filesystem::is_directory(folder, ec)) std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
    else std::filesystem::remove(folder, ec);
  }
  std::filesystem::path folder;
};

TEST(Settings, FailedWritesAreLoggedOnceAndKeepTheValues) {
  testing::TempDir dir;
  std::vector<std::string> errors;
  Logger::setSinkForTesting([&](const Logger::Record& r) {
    // Only error-level Settings records are kept, so their count is the number of failed-write
    // reports.
    if (r.category == "Settings" && r.level >= Logger::Level::error) errors.push_back(r.message);
  });
  const auto file = dir / "config" / "Parlune" / "settings.json";
  UnwritableFolder config(dir / "config");
  Settings s(file);
  // Each set fails to write but none throws; only the first failure is logged.
  EXPECT_NO_THROW({
    s.set(count, 1);
    s.set(count, 2);
    s.set(flag, true);
    s.set(flagIfStored, std::nullopt);
    s.set(flag, true);
  });
  EXPECT_EQ(s.get(count), 2);
  EXPECT_TRUE(s.get(flag));
  EXPECT_EQ(errors.size(), 1u) << "one message, not one per retry";
  EXPECT_FALSE(std::filesystem::exists(file));

  config.undo();
  s.set(name, "later");
  const Settings reread(file);
  EXPECT_EQ(reread.get(count), 2) << "the next write saves everything kept in memory";
  EXPECT_TRUE(reread.get(flag));
  EXPECT_EQ(reread.get(name), "later");

  // Failing again after a success is news again.
  std::filesystem::remove(file);
  // A folder at the file's own path makes the next writes fail again.
  std::filesystem::create_directories(file / "in the way");
  s.set(count, 3);
  s.set(count, 4);
  // Two more failures after a success add exactly one message.
  EXPECT_EQ(errors.size(), 2u);
  EXPECT_EQ(s.get(count), 4);
  Logger::setSinkForTesting({});
}

TEST(Settings, MalformedDataValueReadsAsNothing) {
  testing::TempDir dir;
  const auto file = dir / "settings.json";
  // a is not valid base64 and b is not a string, so both read as nothing; only c gives data.
  std::ofstream(file) << R"({"a": {"$data": "not base64!"}, "b": {"$data": 5}, "c": {"$data": "aGk="}})";
  Settings s(file);
  EXPECT_EQ(s.get(Key<std::optional<SettingsData>>{"a"}), std::nullopt);
  EXPECT_EQ(s.get(Key<std::optional<SettingsData>>{"b"}), std::nullopt);
  EXPECT_EQ(s.get(Key<std::optional<SettingsData>>{"c"}), SettingsData{"hi"});
}

TEST(Settings, DefaultPathFollowsXdgConfigHome) {
  {
    sonalith::Environment::ScopedOverride env({{"XDG_CONFIG_HOME", "/cfg"}, {"HOME", "/home/u"}});
    // With XDG_CONFIG_HOME set, the store sits under it; without it, under HOME/.config.
    EXPECT_EQ(Settings::defaultPath(), "/cfg/Parlune/settings.json");
  }
  sonalith::Environment::ScopedOverride env(std::map<std::string, std::string, std::less<>>{{"HOME", "/home/u"}});
  EXPECT_EQ(Settings::defaultPath(), "/home/u/.config/Parlune/settings.json");
}

TEST(Settings, StandardStoreCanBeReplaced) {
  testing::TempDir dir;
  auto store = std::make_shared<Settings>(dir / "s.json");
  // standard() returns the replacement until it is reset with nullptr.
  Settings::setStandardForTesting(store);
  EXPECT_EQ(&Settings::standard(), store.get());
  Settings::setStandardForTesting(nullptr);
  EXPECT_NE(&Settings::standard(), store.get());
}

}  // namespace
}  // namespace parlune
