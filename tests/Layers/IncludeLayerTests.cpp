/*
 * Checks that the source tree keeps its layering: a file in one layer may include only headers of
 * its own layer or the layers below it. brokenRule is the one judge. One test pins its answers on
 * hand-picked file and target pairs, and the other scans every .cpp, .hpp and .h file under the
 * four top folders, runs each include through it and collects every violation with its file and
 * line. Both paths are compared root-relative, so an include written any other way matches no
 * rule.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A folder and what its files must never include: every layer sees only the layers below it.
struct Boundary {
  // Matched as a prefix of the including file's root-relative path; the trailing slash keeps a
  // sibling folder whose name merely begins the same way, such as CatalogTools, from matching.
  std::string_view folder;
  // Prefixes an include target must not start with.
  std::vector<std::string_view> forbidden;
};

const std::vector<Boundary>& boundaries() {
  // Built once on first use. Rows overlap: a file under the catalogue folder matches both its own
  // row and its parent's, and the rows are checked in order.
  static const std::vector<Boundary> table{
      {"Base/", {"Platform/", "Sonalith/", "Parlune/"}},
      {"Platform/", {"Sonalith/", "Parlune/"}},
      {"Sonalith/", {"Parlune/"}},
      // The download layer builds on the catalogue, never the reverse.
      {"Sonalith/Catalog/", {"Sonalith/Download/"}},
  };
  return table;
}

// The rule an include of `target` from `file` (both relative to the source root) breaks, if any.
std::optional<std::string> brokenRule(std::string_view file, std::string_view target) {
  // The first forbidden prefix that matches decides; the message names the folder row and the
  // prefix, not the file.
  for (const auto& b : boundaries()) {
    if (!file.starts_with(b.folder)) continue;
    for (auto f : b.forbidden) {
      if (target.starts_with(f)) return std::string(b.folder) + " must not include " + std::string(f);
    }
  }
  // No row and prefix matched, so standard and third-party headers always pass, since they begin
  // with no listed folder.
  return std::nullopt;
}

// Downward and sideways includes must pass, for example the top folder including the download
// layer, or a tools folder beside the catalogue.
TEST(IncludeLayers, RulesCatchIncludesUpwardOnly) {
  const struct {
    std::string_view file, target;
    bool broken;
  } cases[] = {
      {"Base/LogCore.cpp", "Platform/NeuralRuntime/Model.hpp", true},
      {"Base/LogCore.cpp", "Sonalith/Shared/ASRError.hpp", true},
      {"Base/LogCore.cpp", "Base/StandardErrorLine.hpp", false},
      {"Platform/Desktop/X11Workspace.cpp", "Sonalith/Catalog/Repo.hpp", true},
      {"Platform/Desktop/X11Workspace.cpp", "Base/LogCore.hpp", false},
      {"Sonalith/ASR/X.cpp", "Parlune/Shared/Y.hpp", true},
      {"Sonalith/Download/ModelHub.cpp", "Sonalith/Catalog/Repo.hpp", false},
      {"Sonalith/Catalog/Repo.cpp", "Sonalith/Download/ModelHub.hpp", true},
      {"Parlune/App/X.cpp", "Sonalith/Download/HttpClient.hpp", false},
      {"Sonalith/CatalogTools/X.cpp", "Sonalith/Download/ModelHub.hpp", false},
  };
  for (const auto& c : cases) EXPECT_EQ(brokenRule(c.file, c.target).has_value(), c.broken) << c.file << " → " << c.target;
}

TEST(IncludeLayers, NoSourceIncludesALayerAboveIt) {
  const fs::path root = PARLUNE_SOURCE_DIR;
  // Captures the text between the brackets or quotes and allows spaces around the hash. The ^\s*
  // anchor skips includes that sit behind // on a commented-out line.
  const std::regex include(R"(^\s*#\s*include\s*[<"]([^>"]+)[>"])");
  size_t files = 0, includes = 0;
  std::vector<std::string> broken;
  for (const char* top : {"Base", "Platform", "Sonalith", "Parlune"}) {
    // A missing top folder stops the test instead of letting it scan fewer files and pass.
    ASSERT_TRUE(fs::is_directory(root / top)) << (root / top);
    for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
      const auto ext = entry.path().extension();
      if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp" && ext != ".h")) continue;
      // generic_string gives forward slashes, so the prefixes in the table match on every
      // platform.
      const std::string file = entry.path().lexically_relative(root).generic_string();
      ++files;
      std::ifstream in(entry.path());
      std::string line;
      // Counting starts at 1, so the reported file:line positions match what an editor shows.
      for (int number = 1; std::getline(in, line); ++number) {
        std::smatch m;
        if (!std::regex_search(line, m, include)) continue;
        ++includes;
        if (auto rule = brokenRule(file, m[1].str())) {
          broken.push_back(file + ":" + std::to_string(number) + ": " + m[1].str() + " (" + *rule + ")");
        }
      }
    }
  }
  // A scan that found nothing would pass for the wrong reason.
  EXPECT_GT(files, 500u);
  EXPECT_GT(includes, 5000u);
  // Each violation is reported as its own failure, so one run lists all of them.
  for (const auto& b : broken) ADD_FAILURE() << b;
}

}  // namespace
