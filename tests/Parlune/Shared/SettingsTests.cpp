#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "Parlune/Shared/Settings.hpp"
#include "Sonalith/Shared/Environment.hpp"
#include "tests/support/StoreFiles.hpp"
#include "tests/support/TempDir.hpp"

namespace parlune {
namespace {

std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Settings, ValuesKeepTheirTypesAcrossAReload) {
  testing::TempDir dir;
  const auto file = dir / "Parlune" / "settings.json";
  {
    Settings s(file);
    s.setBool("flag", true);
    s.setInteger("count", -7);
    s.setDouble("ratio", 0.5);
    s.setString("name", "dictée");
    s.setData("blob", std::string("\x00\xff{\"a\":1}", 9));
    s.setJson("list", nlohmann::json::array({1, "two"}));
  }
  Settings s(file);
  EXPECT_EQ(s.boolValue("flag"), true);
  EXPECT_EQ(s.integer("count"), -7);
  EXPECT_EQ(s.doubleValue("ratio"), 0.5);
  EXPECT_EQ(s.string("name"), "dictée");
  EXPECT_EQ(s.data("blob"), std::string("\x00\xff{\"a\":1}", 9));
  EXPECT_EQ(s.json("list"), nlohmann::json::array({1, "two"}));

  // A value of another type reads as nothing, so callers take their default.
  EXPECT_EQ(s.boolValue("count"), std::nullopt);
  EXPECT_EQ(s.integer("flag"), std::nullopt);
  EXPECT_EQ(s.integer("ratio"), std::nullopt);
  EXPECT_EQ(s.string("blob"), std::nullopt);
  EXPECT_EQ(s.data("name"), std::nullopt);
  EXPECT_EQ(s.json("blob"), std::nullopt);
  EXPECT_EQ(s.doubleValue("count"), -7.0);
  EXPECT_EQ(s.boolValue("missing"), std::nullopt);

  s.remove("flag");
  EXPECT_FALSE(Settings(file).contains("flag"));
}

TEST(Settings, FileIsPrivateAndFolderCreated) {
  testing::TempDir dir;
  const auto file = dir / "deep" / "Parlune" / "settings.json";
  Settings s(file);
  s.setBool("x", false);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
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
    EXPECT_FALSE(s.contains("anything"));
    EXPECT_EQ(readAll(file), content) << "reading must not change the file";

    s.setInteger("count", 1);
    const auto names = parlune::testing::folderEntries(dir.path());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[1].rfind("settings.json.unreadable-", 0), 0u) << names[1];
    EXPECT_EQ(readAll(dir / names[1]), content);
    EXPECT_EQ(Settings(file).integer("count"), 1);
  }
}

TEST(Settings, EachCorruptionIsKeptAsideUnderItsOwnName) {
  testing::TempDir dir;
  const auto file = dir / "settings.json";
  Settings s(file);
  for (const std::string broken : {"{first", "{second"}) {
    std::ofstream(file, std::ios::binary) << broken;
    s.reload();
    s.setBool("flag", true);
  }
  std::vector<std::string> aside;
  for (const auto& name : parlune::testing::folderEntries(dir.path())) {
    if (name.rfind("settings.json.unreadable-", 0) == 0) aside.push_back(readAll(dir / name));
  }
  std::sort(aside.begin(), aside.end());
  EXPECT_EQ(aside, (std::vector<std::string>{"{first", "{second"}));
  EXPECT_EQ(Settings(file).boolValue("flag"), true);
}

TEST(Settings, ReloadOfARepairedFileSetsNothingAside) {
  testing::TempDir dir;
  const auto file = dir / "settings.json";
  std::ofstream(file) << "{broken";
  Settings s(file);
  std::ofstream(file) << R"({"count": 2})";
  s.reload();
  s.setBool("flag", true);
  EXPECT_EQ(parlune::testing::folderEntries(dir.path()), std::vector<std::string>{"settings.json"});
  EXPECT_EQ(Settings(file).integer("count"), 2);
}

TEST(Settings, MalformedDataValueReadsAsNothing) {
  testing::TempDir dir;
  const auto file = dir / "settings.json";
  std::ofstream(file) << R"({"a": {"$data": "not base64!"}, "b": {"$data": 5}, "c": {"$data": "aGk="}})";
  Settings s(file);
  EXPECT_EQ(s.data("a"), std::nullopt);
  EXPECT_EQ(s.data("b"), std::nullopt);
  EXPECT_EQ(s.data("c"), "hi");
}

TEST(Settings, DefaultPathFollowsXdgConfigHome) {
  {
    sonalith::Environment::ScopedOverride env({{"XDG_CONFIG_HOME", "/cfg"}, {"HOME", "/home/u"}});
    EXPECT_EQ(Settings::defaultPath(), "/cfg/Parlune/settings.json");
  }
  sonalith::Environment::ScopedOverride env(std::map<std::string, std::string, std::less<>>{{"HOME", "/home/u"}});
  EXPECT_EQ(Settings::defaultPath(), "/home/u/.config/Parlune/settings.json");
}

TEST(Settings, StandardStoreCanBeReplaced) {
  testing::TempDir dir;
  auto store = std::make_shared<Settings>(dir / "s.json");
  Settings::setStandardForTesting(store);
  EXPECT_EQ(&Settings::standard(), store.get());
  Settings::setStandardForTesting(nullptr);
  EXPECT_NE(&Settings::standard(), store.get());
}

}  // namespace
}  // namespace parlune
