/*
 * Checks where pinned models live on disk and which model folders cleanup removes. The first test
 * walks a table of environments: an absolute XDG_DATA_HOME is used directly, a relative one is
 * ignored in favour of HOME/.local/share, and with neither set there is no folder. It then checks
 * the verified marker path for revision abc. The second test shows that removeRetiredModels leaves
 * a missing Models folder alone, deletes kelvra-mini and keeps tesselor.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "Parlune/Cleanup/PinnedModel.hpp"
#include "Sonalith/Shared/Environment.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/TempDir.hpp"

namespace fs = std::filesystem;
using parlune::PinnedModel;
using parlune::testing::TempDir;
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
    // Each override lasts for one iteration only, so one case's variables never reach the next.
    sonalith::Environment::ScopedOverride env(c.env);
    EXPECT_EQ(PinnedModel::modelsFolder(), c.folder) << c.name;
  }
  // Only XDG_DATA_HOME is set here, so the marker path must come from the absolute data folder.
  sonalith::Environment::ScopedOverride env(Env{{"XDG_DATA_HOME", "/data"}});
  auto model = PinnedModel::tesselor();
  model.revision = "abc";
  EXPECT_EQ(model.verifiedMarker(), "/data/Parlune/Models/tesselor/abc/.verified");
}

TEST(PinnedModelFolder, RemoveRetiredModelsDeletesOnlyTheRetiredFolder) {
  TempDir data;
  sonalith::Environment::ScopedOverride env(Env{{"XDG_DATA_HOME", data.path().string()}});
  const auto models = data / "Parlune" / "Models";

  PinnedModel::removeRetiredModels();  // nothing there yet: nothing happens
  EXPECT_FALSE(fs::exists(models));

  writeFile(models / "kelvra-mini" / "rev" / "model.safetensors", "weights");
  writeFile(models / "tesselor" / "rev" / "config.json", "{}");
  // Both folders now exist; only the retired name may go.
  PinnedModel::removeRetiredModels();
  EXPECT_FALSE(fs::exists(models / "kelvra-mini"));
  EXPECT_TRUE(fs::exists(models / "tesselor" / "rev" / "config.json"));
}

}  // namespace
