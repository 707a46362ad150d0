/*
 * Tests reading JSON, text and asset files from disk, plus two helpers for file URLs and JSON
 * integers. failureOf runs readJsonFile and turns a thrown JsonFileError into its kind, checking
 * on the way that the message names the path, so a table of cases can compare a kind or nullopt.
 * The cases cover size limits, strict UTF-8, nesting depth, and the difference between a missing
 * path and one that cannot be opened. They also cover reads of regular files only with
 * byte-order-mark handling, mapping file URLs to local paths, and converting JSON numbers to int64
 * only when they are whole and in range.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "Base/FileURL.hpp"
#include "Base/InputFiles.hpp"
#include "Base/JsonFile.hpp"
#include "Base/MappedFile.hpp"
#include "tests/support/StoreFiles.hpp"
#include "tests/support/TempDir.hpp"

namespace sonalith {
namespace {
using namespace parlune::testing;
using Kind = JsonFileError::Kind;

// Returns nullopt whenever nothing is thrown, so a good file and a missing file look the same
// here.
std::optional<Kind> failureOf(const std::filesystem::path& path, size_t limit = kJsonFileLimit) {
  try {
    readJsonFile(path, limit);
  } catch (const JsonFileError& e) {
    // An EXPECT inside a helper counts as a failure of whichever test called it.
    EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << "the message names the file";
    return e.kind();
  }
  return std::nullopt;
}

TEST(JsonFile, ContentIsReadOnlyWithinTheLimitAndStrictlyUtf8) {
  struct Case {
    const char* name;
    std::string bytes;
    size_t limit;
    std::optional<Kind> failure;  // nothing: reads
  };
  // The limit is inclusive: three bytes pass a limit of 3, and a fourth fails. The 200002-byte
  // case must be caught past the first read. "truncated at the end" is also incomplete JSON, yet
  // it expects notUtf8, so the UTF-8 check comes before parsing. Depth 64 passes and 65 fails, and
  // millions of levels must still come back as malformed. The mixed case nests 40 arrays, 2
  // objects and 30 more arrays, which is 72 levels counted together.
  const std::vector<Case> cases = {
      {"exactly the limit", "[1]", 3, std::nullopt},
      {"one byte over", "[1] ", 3, Kind::tooLarge},
      {"larger than one read", "[" + std::string(200000, ' ') + "]", 200001, Kind::tooLarge},
      {"accented text", "\"dict\xc3\xa9" "e\"", kJsonFileLimit, std::nullopt},
      {"invalid byte pair", "\"\xc3\x28\"", kJsonFileLimit, Kind::notUtf8},
      {"overlong slash", "\"\xc0\xaf\"", kJsonFileLimit, Kind::notUtf8},
      {"encoded surrogate", "\"\xed\xa0\x80\"", kJsonFileLimit, Kind::notUtf8},
      {"truncated at the end", "\"\xe2\x82", kJsonFileLimit, Kind::notUtf8},
      {"not JSON", "{not json", kJsonFileLimit, Kind::malformed},
      {"empty", "", kJsonFileLimit, Kind::malformed},
      {"a byte-order mark first", "\xEF\xBB\xBF[1]", kJsonFileLimit, std::nullopt},
      {"nested 64 deep", std::string(64, '[') + std::string(64, ']'), kJsonFileLimit, std::nullopt},
      {"nested 65 deep", std::string(65, '[') + std::string(65, ']'), kJsonFileLimit, Kind::malformed},
      {"nested 4 million deep", std::string(4u << 20, '[') + std::string(4u << 20, ']'), kJsonFileLimit,
       Kind::malformed},
      {"objects nested too deep", std::string(40, '[') + "{\"a\": {\"b\": " + std::string(30, '[') + "1",
       kJsonFileLimit, Kind::malformed},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "file.json";
    writeFile(path, c.bytes);
    // Each pass reuses one path, and writeFile replaces the previous content.
    EXPECT_EQ(failureOf(path, c.limit), c.failure);
  }
  writeFile(dir / "file.json", "\"dict\xc3\xa9" "e\"");
  // A good read returns the parsed value with its UTF-8 text kept intact.
  EXPECT_EQ(readJsonFile(dir / "file.json"), nlohmann::json("dict\xc3\xa9" "e"));
}

TEST(JsonFile, MissingIsNothingAndWhatCannotBeOpenedIsUnreadable) {
  TempDir dir;
  // A missing file or a missing parent folder gives nullopt and does not throw.
  EXPECT_EQ(readJsonFile(dir / "none.json"), std::nullopt);
  EXPECT_EQ(readJsonFile(dir / "no" / "folder.json"), std::nullopt);
  std::filesystem::create_directories(dir / "folder.json");
  // A folder exists but cannot be read as a file, so it throws unreadable instead of returning
  // nothing.
  EXPECT_EQ(failureOf(dir / "folder.json"), Kind::unreadable);
  // A FIFO is refused at once: opening it for reading would wait for a writer.
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  EXPECT_EQ(failureOf(dir / "fifo.json"), Kind::unreadable);
  // A device with no end of data is refused as unreadable rather than read up to the limit.
  EXPECT_EQ(failureOf("/dev/zero"), Kind::unreadable);
  if (::geteuid() != 0) {  // root reads whatever the mode says
    writeFile(dir / "locked.json", "{}");
    // With every permission bit cleared, opening the file fails for any user but root.
    std::filesystem::permissions(dir / "locked.json", std::filesystem::perms::none);
    EXPECT_EQ(failureOf(dir / "locked.json"), Kind::unreadable);
  }
}

// Asset and text files: regular files only, a byte-order mark dropped from text.
TEST(InputFiles, OnlyRegularFilesAreReadAndTextLosesItsByteOrderMark) {
  TempDir dir;
  writeFile(dir / "marked.txt", "\xEF\xBB\xBFword\n");
  writeFile(dir / "twice.txt", "\xEF\xBB\xBF\xEF\xBB\xBFword");
  // One leading mark is removed from text.
  EXPECT_EQ(readTextFile(dir / "marked.txt"), "word\n");
  EXPECT_EQ(readTextFile(dir / "twice.txt"), "\xEF\xBB\xBFword");  // only the first is a mark
  // An asset is returned byte for byte, mark included.
  EXPECT_EQ(readAssetFile(dir / "marked.txt"), "\xEF\xBB\xBFword\n");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "folder");
  // Each refused path comes with the error code its filesystem_error must carry. Non-regular files
  // give invalid_argument, an absent file gives no_such_file_or_directory, and the 8-byte marked
  // file against a limit of 4 gives file_too_large.
  const struct {
    std::filesystem::path path;
    size_t limit;
    std::errc code;
  } refused[] = {
      {dir / "fifo", kAssetFileLimit, std::errc::invalid_argument},
      {dir / "folder", kAssetFileLimit, std::errc::invalid_argument},
      {"/dev/zero", kAssetFileLimit, std::errc::invalid_argument},
      {dir / "none", kAssetFileLimit, std::errc::no_such_file_or_directory},
      {dir / "marked.txt", 4, std::errc::file_too_large},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.path.string());
    try {
      readTextFile(c.path, c.limit);
      // Reached only if the read did not throw.
      ADD_FAILURE() << "read";
    } catch (const std::filesystem::filesystem_error& e) {
      EXPECT_EQ(e.code(), std::make_error_code(c.code)) << e.what();
    }
  }
  // Mapping a FIFO is refused too, with a system_error.
  EXPECT_THROW(MappedFile::open(dir / "fifo"), std::system_error);
}

TEST(FileURL, LocalPathsOfFileURLs) {
  const struct {
    const char* location;
    std::optional<std::filesystem::path> path;
  } cases[] = {
      {"file:///home/u/my%20models/forms.mlmodelc", "/home/u/my models/forms.mlmodelc"},
      {"file://localhost/home/u/forms.mlmodelc", "/home/u/forms.mlmodelc"},
      {"FILE://LOCALHOST/home/u/forms.mlmodelc", "/home/u/forms.mlmodelc"},
      {"file:///home/u/forms.mlmodelc/", "/home/u/forms.mlmodelc"},
      {"file:///home/u/forms.mlmodelc//", "/home/u/forms.mlmodelc"},
      {"file:/home/u/forms.mlpackage", "/home/u/forms.mlpackage"},
      {"file:///home/u/caf%C3%A9/%25.mlmodelc", "/home/u/caf\u00e9/%.mlmodelc"},
      {"file:///home/u/forms.mlmodelc?x=1#top", "/home/u/forms.mlmodelc"},
      {"file:///", "/"},
      {"/home/u/my models/forms.mlmodelc/", "/home/u/my models/forms.mlmodelc"},
      {"relative/forms.mlmodelc", "relative/forms.mlmodelc"},
      {"file://server/share/forms.mlmodelc", std::nullopt},
      {"file://localhost", std::nullopt},
      {"file:relative/forms.mlmodelc", std::nullopt},
      {"file:///home/u/bad%zz.mlmodelc", std::nullopt},
      {"file:///home/u/cut%2", std::nullopt},
      {"file:///home/u/nul%00.mlmodelc", std::nullopt},
      {"https://example.invalid/forms.mlmodelc", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(localPathFromURL(c.location), c.path) << c.location;
}

TEST(JsonFile, IntegerIsAWholeNumberWithinRange) {
  struct Case {
    const char* name;
    nlohmann::json value;
    std::optional<int64_t> expected;
  };
  constexpr auto lowest = std::numeric_limits<int64_t>::min();
  constexpr auto highest = std::numeric_limits<int64_t>::max();
  // Doubles with no fraction count, as exponent forms do. 2^63 as a double is one past the highest
  // int64 (2^63 - 1) and fails, while -2^63 is exactly the lowest. Fractions, text (even "5"),
  // Booleans and null give nullopt.
  const std::vector<Case> cases = {
      {"integer", nlohmann::json::parse("-7"), -7},
      {"whole fraction", nlohmann::json::parse("5.0"), 5},
      {"exponent", nlohmann::json::parse("1e3"), 1000},
      {"lowest", nlohmann::json::parse("-9223372036854775808"), lowest},
      {"highest", nlohmann::json::parse("9223372036854775807"), highest},
      {"one past highest", nlohmann::json::parse("9223372036854775808"), std::nullopt},
      {"2^63 as a double", nlohmann::json(std::ldexp(1.0, 63)), std::nullopt},
      {"-2^63 as a double", nlohmann::json(-std::ldexp(1.0, 63)), lowest},
      {"huge", nlohmann::json::parse("1e300"), std::nullopt},
      {"fraction", nlohmann::json::parse("2.5"), std::nullopt},
      {"text", nlohmann::json("5"), std::nullopt},
      {"Boolean", nlohmann::json(true), std::nullopt},
      {"null", nlohmann::json(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jsonInteger(c.value), c.expected);
  }
}

}  // namespace
}  // namespace sonalith
