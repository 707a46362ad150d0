/*
 * Checks that Logger hands each record, with its category, level and message, to the test sink
 * only while one is set. Its standard-error line is empty for a notice, and timestamped and
 * labelled for an error.
 */
#include <gtest/gtest.h>

#include <regex>
#include <vector>

#include "Parlune/Shared/Log.hpp"

namespace parlune {
namespace {

TEST(Logger, RecordsCarryCategoryAndLevel) {
  std::vector<Logger::Record> records;
  Logger::setSinkForTesting([&](const Logger::Record& r) { records.push_back(r); });
  Logger("Hotkey").notice("Activated");
  Logger("Insertion").warning("Paste failed");
  Logger::setSinkForTesting({});
  // Logged after the sink is cleared, so it must not appear in records.
  Logger("Hotkey").notice("not captured");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].category, "Hotkey");
  EXPECT_EQ(records[0].message, "Activated");
  EXPECT_EQ(records[0].level, Logger::Level::notice);
  EXPECT_EQ(records[1].level, Logger::Level::warning);
  EXPECT_EQ(Logger::subsystem, "com.parlune.app");
}

TEST(Logger, StandardErrorLineOnlyForWarningsAndWorse) {
  EXPECT_EQ(Logger::standardErrorLine(Logger::Level::notice, "Hotkey", "x"), "");
  const std::string line = Logger::standardErrorLine(Logger::Level::error, "Hotkey", "Tap refused");
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\[\d\d:\d\d:\d\d\.\d{3}\] \[ERROR\] \[Parlune\.Hotkey\] Tap refused\n)")))
      << line;
}

}  // namespace
}  // namespace parlune
