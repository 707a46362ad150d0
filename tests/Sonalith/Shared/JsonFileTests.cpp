/*
 * Tests readJsonFile and jsonInteger. readJsonFile must read only files within a byte limit and in
 * strict UTF-8. A missing file or folder gives nothing, while an existing path that cannot be
 * opened or parsed raises a JsonFileError that names the file. jsonInteger must accept only
 * numbers with a whole value that fits in int64.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "Sonalith/Shared/JsonFile.hpp"
#include "tests/support/StoreFiles.hpp"
#include "tests/support/TempDir.hpp"

namespace sonalith {
namespace {
using namespace parlune::testing;
using Kind = JsonFileError::Kind;

// Returns the error kind, or nothing if the read succeeded, and checks that every error message
// contains the path.
std::optional<Kind> failureOf(const std::filesystem::path& path, size_t limit = kJsonFileLimit) {
  try {
    readJsonFile(path, limit);
  } catch (const JsonFileError& e) {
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
  // The limit is inclusive: 3 bytes pass at a limit of 3, and 4 fail. A 200002-byte file fails
  // against a 200001 limit. Overlong encodings, encoded surrogates and a sequence cut off at the
  // end count as not UTF-8. Empty content is malformed rather than missing.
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
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "file.json";
    writeFile(path, c.bytes);
    EXPECT_EQ(failureOf(path, c.limit), c.failure);
  }
  writeFile(dir / "file.json", "\"dict\xc3\xa9" "e\"");
  EXPECT_EQ(readJsonFile(dir / "file.json"), nlohmann::json("dict\xc3\xa9" "e"));
}

TEST(JsonFile, MissingIsNothingAndWhatCannotBeOpenedIsUnreadable) {
  TempDir dir;
  // A missing file, even one inside a missing folder, is not an error.
  EXPECT_EQ(readJsonFile(dir / "none.json"), std::nullopt);
  EXPECT_EQ(readJsonFile(dir / "no" / "folder.json"), std::nullopt);
  std::filesystem::create_directories(dir / "folder.json");
  // A directory exists but cannot be read as a file, so it is unreadable.
  EXPECT_EQ(failureOf(dir / "folder.json"), Kind::unreadable);
  if (::geteuid() != 0) {  // root reads whatever the mode says
    writeFile(dir / "locked.json", "{}");
    std::filesystem::permissions(dir / "locked.json", std::filesystem::perms::none);
    EXPECT_EQ(failureOf(dir / "locked.json"), Kind::unreadable);
  }
}

TEST(JsonFile, IntegerIsAWholeNumberWithinRange) {
  struct Case {
    const char* name;
    nlohmann::json value;
    std::optional<int64_t> expected;
  };
  constexpr auto lowest = std::numeric_limits<int64_t>::min();
  constexpr auto highest = std::numeric_limits<int64_t>::max();
  // Whole-valued doubles such as 5.0 and 1e3 convert. 2^63 is one past the int64 maximum, while
  // −2^63 is exactly the minimum. Fractions, text, booleans and null give nothing.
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
