/*
 * Checks that log lines written outside Logger, by the desktop layer and by a store file, land in
 * Logger's test sink under the same category and Parlune label as Logger's own lines. Lines from
 * sonalith's AppLogger are labelled Sonalith and stay out of that sink. The fixture captures
 * records through Logger's test sink and standard-error lines through LogChannel's writer hook,
 * and TearDown undoes both.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Parlune/Dictionary/PersonalDictionary.hpp"
#include "Parlune/Shared/Log.hpp"
#include "Platform/Desktop/X11Workspace.hpp"
#include "Base/AppLogger.hpp"
#include "tests/support/StoreFiles.hpp"
#include "tests/support/TempDir.hpp"

// Lines written for the application below its own Logger (the stores' files, the desktop
// layers) are the application's: same sink, same label.
namespace parlune {
namespace {

class LogRoutingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Records are appended under the same mutex that inCategory takes.
    Logger::setSinkForTesting([this](const Logger::Record& r) {
      std::lock_guard lock(mutex);
      records.push_back(r);
    });
    // captureLine is static and appends to a function-local static vector, so SetUp has to clear
    // it for each test.
    sonalith::LogChannel::setStandardErrorWriterForTesting(&captureLine);
    lines().clear();
  }
  void TearDown() override {
    Logger::setSinkForTesting({});
    sonalith::LogChannel::setStandardErrorWriterForTesting(nullptr);
  }
  std::vector<Logger::Record> inCategory(const std::string& category) {
    std::lock_guard lock(mutex);
    std::vector<Logger::Record> found;
    for (const auto& r : records)
      if (r.category == category) found.push_back(r);
    return found;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  static bool captureLine(std::string_view line) {
    lines().emplace_back(line);
    return true;
  }

  std::mutex mutex;
  std::vector<Logger::Record> records;
};

TEST_F(LogRoutingTest, DesktopLayerLineReachesTheSink) {
  const char* display = std::getenv("DISPLAY");
  // DISPLAY is saved and unset so the workspace finds no display and logs its notice; it is put
  // back afterwards.
  const std::optional<std::string> saved = display ? std::optional<std::string>(display) : std::nullopt;
  ::unsetenv("DISPLAY");
  { platform::X11Workspace workspace; }
  if (saved) ::setenv("DISPLAY", saved->c_str(), 1);
  const auto found = inCategory("Workspace");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].level, Logger::Level::notice);
  EXPECT_EQ(found[0].message, "No X display; the front application cannot be known");
}

TEST_F(LogRoutingTest, StoreFileLineReachesTheSinkUnderTheStoresCategory) {
  testing::TempDir dir;
  testing::writeFile(dir / "Dictionary.json", "[{not json");
  // Opening a store over broken JSON logs one error whose message starts with the file name.
  PersonalDictionary dictionary(dir / "Dictionary.json");
  const auto found = inCategory("Dictionary");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].level, Logger::Level::error);
  EXPECT_EQ(found[0].message.rfind("Dictionary.json ", 0), 0u) << found[0].message;
}

TEST_F(LogRoutingTest, WarningsAreLabelledByProductAndOnlyTheApplicationsReachItsSink) {
  sonalith::applicationLogChannel("Workspace").warning("a");
  Logger("Hotkey").warning("b");
  sonalith::AppLogger("ModelRegistry").warning("c");
  // All three reach standard error, each labelled by its product, but only the first two reach
  // Logger's sink.
  ASSERT_EQ(lines().size(), 3u);
  EXPECT_TRUE(lines()[0].ends_with("] [WARN] [Parlune.Workspace] a\n")) << lines()[0];
  EXPECT_TRUE(lines()[1].ends_with("] [WARN] [Parlune.Hotkey] b\n")) << lines()[1];
  EXPECT_TRUE(lines()[2].ends_with("] [WARN] [Sonalith.ModelRegistry] c\n")) << lines()[2];
  EXPECT_EQ(inCategory("Workspace").size(), 1u);
  EXPECT_EQ(inCategory("Hotkey").size(), 1u);
  EXPECT_TRUE(inCategory("ModelRegistry").empty());
}

}  // namespace
}  // namespace parlune
