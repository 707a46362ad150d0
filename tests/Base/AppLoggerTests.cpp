/*
 * Tests the logger by swapping its standard-error writer for a function that appends each written
 * line to a vector guarded by a mutex. The fixture clears the vector and installs that capture
 * before each test. Afterwards it removes the capture and resets the default subsystem, so a
 * subsystem change in one test does not carry into the next. The tests check which levels reach
 * standard error, the exact line format, when the default subsystem is read, and how raw values
 * map to levels.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "Base/AppLogger.hpp"

using sonalith::AppLogger;

namespace {

std::mutex capturedMutex;
std::vector<std::string> captured;

// Returning true reports the line as written. The lock guards the shared vector against writers on
// other threads.
bool capture(std::string_view line) {
  std::lock_guard lock(capturedMutex);
  captured.emplace_back(line);
  return true;
}

class AppLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    captured.clear();
    AppLogger::setStandardErrorWriterForTesting(&capture);
  }
  void TearDown() override {
    AppLogger::setStandardErrorWriterForTesting(nullptr);
    AppLogger::setDefaultSubsystem("com.corvanti");
  }
};

TEST_F(AppLoggerTest, OnlyWarningsAndWorseReachStandardErrorWithTheirLabels) {
  AppLogger logger("ModelRegistry");
  logger.debug("d");
  logger.info("i");
  logger.notice("n");
  logger.warning("careful");
  logger.error("broken");
  logger.fault("gone");
  // Of the six calls, only warning, error and fault may reach the writer, so debug, info and
  // notice must produce nothing.
  ASSERT_EQ(captured.size(), 3u);
  // A line is a bracketed time to the millisecond, the level label, the category with the prefix
  // shown, then the message and a newline.
  const std::regex line(R"(\[\d{2}:\d{2}:\d{2}\.\d{3}\] \[(WARN|ERROR|FAULT)\] \[Sonalith\.ModelRegistry\] (\w+)\n)");
  const char* labels[] = {"WARN", "ERROR", "FAULT"};
  const char* messages[] = {"careful", "broken", "gone"};
  for (size_t i = 0; i < 3; ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(captured[i], m, line)) << captured[i];
    EXPECT_EQ(m[1], labels[i]);
    EXPECT_EQ(m[2], messages[i]);
  }
}

TEST_F(AppLoggerTest, EmptyMessageStillGivesAFullLine) {
  // An empty message still yields the time, label and category, leaving a space right before the
  // newline.
  AppLogger("X").warning("");
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_TRUE(captured[0].ends_with("] [Sonalith.X] \n")) << captured[0];
}

TEST_F(AppLoggerTest, DefaultSubsystemIsReadWhenALoggerIsMade) {
  AppLogger before("A");
  AppLogger::setDefaultSubsystem("com.example.other");
  AppLogger after("B");
  // before keeps the old default, so the subsystem is taken when a logger is made, not on each
  // use. The two-argument form takes its first argument as the subsystem.
  EXPECT_EQ(before.subsystem(), "com.corvanti");
  EXPECT_EQ(after.subsystem(), "com.example.other");
  EXPECT_EQ(AppLogger("s", "c").subsystem(), "s");
}

TEST(AppLoggerLevel, RawValues) {
  // Values just outside the range on either side, 6 and -1, give no level.
  EXPECT_EQ(AppLogger::levelFromRawValue(3), AppLogger::Level::warning);
  EXPECT_EQ(AppLogger::levelFromRawValue(0), AppLogger::Level::debug);
  EXPECT_FALSE(AppLogger::levelFromRawValue(6).has_value());
  EXPECT_FALSE(AppLogger::levelFromRawValue(-1).has_value());
}

}  // namespace
