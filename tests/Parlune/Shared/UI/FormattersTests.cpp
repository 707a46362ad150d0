/*
 * Pins a Formatters to a locale, the Berlin zone and a fixed clock, then checks its byte counts,
 * grouped integers, one-decimal numbers, percents and relative dates in US English and German. It
 * also checks the QmlFormatters wrapper as a script engine calls it. pinned builds the Options
 * every test shares, so no result depends on the machine's zone or the real time.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJSEngine>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include "Parlune/Shared/UI/Formatters.hpp"
#include "Parlune/Shared/UI/QmlFormatters.hpp"

namespace parlune {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// 2025-03-14 15:30:00 in Berlin (CET, UTC+1), a Friday.
const Clock::time_point kNow = Clock::time_point{} + 1741962600s;

// Options hold the locale name, the zone name and a callable giving the current time. The lambda
// captures now by value, so the Formatters can still call it after this function returns.
Formatters::Options pinned(const std::string& locale, Clock::time_point now = kNow) {
  return {locale, "Europe/Berlin", [now] { return now; }};
}

// The table expects decimal units of 1000 (999 bytes, then 1 KB) and zero shown as 0 KB. A value
// is carried into the next unit rather than shown as 1,000 of the smaller one, and negative counts
// are mirrored with a leading minus, down to the int64 minimum.
TEST(Formatters, ByteCountsInFileStyle) {
  struct Case {
    std::int64_t bytes;
    const char* en;
    const char* de;
  } cases[] = {
      {0, "0 KB", "0 KB"},
      {1, "1 byte", "1 byte"},
      {999, "999 bytes", "999 bytes"},
      {1000, "1 KB", "1 KB"},
      {1499, "1 KB", "1 KB"},
      {999'499, "999 KB", "999 KB"},
      {999'600, "1 MB", "1 MB"},  // rounds up into the next unit, never "1,000 KB"
      {1'234'567, "1.2 MB", "1,2 MB"},
      {252'000'000, "252 MB", "252 MB"},
      {600'000'000, "600 MB", "600 MB"},
      {999'960'000, "1 GB", "1 GB"},
      {1'234'567'890, "1.23 GB", "1,23 GB"},
      {1'500'000'000, "1.5 GB", "1,5 GB"},
      {5'000'000'000'000, "5 TB", "5 TB"},
      {std::numeric_limits<std::int64_t>::max(), "9.22 EB", "9,22 EB"},
      {-1'234'567, "-1.2 MB", "-1,2 MB"},
      {std::numeric_limits<std::int64_t>::min(), "-9.22 EB", "-9,22 EB"},
  };
  // Both formatters see the same pinned moment, so only the locale differs between the two
  // expected columns.
  const Formatters en(pinned("en_US")), de(pinned("de_DE"));
  for (const auto& c : cases) {
    EXPECT_EQ(en.byteCount(c.bytes), c.en) << c.bytes;
    EXPECT_EQ(de.byteCount(c.bytes), c.de) << c.bytes;
  }
}

// Integers group thousands with the locale's separator. oneDecimal always shows one fractional
// digit, and a value that rounds to zero, like -0.04, loses its minus sign.
TEST(Formatters, IntegersGroupAndDecimalsKeepOneDigit) {
  const Formatters en(pinned("en_US")), de(pinned("de_DE"));
  struct IntCase {
    std::int64_t value;
    const char* en;
    const char* de;
  } integers[] = {
      {0, "0", "0"},
      {999, "999", "999"},
      {1000, "1,000", "1.000"},
      {12'345, "12,345", "12.345"},
      {1'234'567, "1,234,567", "1.234.567"},
      {-12'345, "-12,345", "-12.345"},
  };
  for (const auto& c : integers) {
    EXPECT_EQ(en.integer(c.value), c.en) << c.value;
    EXPECT_EQ(de.integer(c.value), c.de) << c.value;
  }
  struct DecimalCase {
    double value;
    const char* en;
    const char* de;
  } decimals[] = {
      {5.0, "5.0", "5,0"},   {1.5, "1.5", "1,5"},   {1.04, "1.0", "1,0"},           {0.0, "0.0", "0,0"},
      {-0.04, "0.0", "0,0"}, {-2.5, "-2.5", "-2,5"}, {1234.56, "1,234.6", "1.234,6"},
  };
  for (const auto& c : decimals) {
    EXPECT_EQ(en.oneDecimal(c.value), c.en) << c.value;
    EXPECT_EQ(de.oneDecimal(c.value), c.de) << c.value;
  }
  // percent is static and drops the fraction instead of rounding: 0.427 gives 42% and 0.999 gives
  // 99%, never 100%.
  EXPECT_EQ(Formatters::percent(0.427), "42%");
  EXPECT_EQ(Formatters::percent(0.999), "99%");
}

// Each offset is added to the pinned now, so the table reads as a distance from it. A sub-second
// offset reads as now, and past offsets beyond a week name the previous week, month or year
// instead of a count. German has its own forms, such as vorgestern for two days back.
TEST(Formatters, RelativeDatesNameTheLargestUnitThatDiffers) {
  struct Case {
    Clock::duration offset;
    const char* en;
    const char* de;
  } cases[] = {
      {0s, "now", "jetzt"},
      {-400ms, "now", "jetzt"},
      {-30s, "30 sec. ago", "vor 30 Sek."},
      {-5min, "5 min. ago", "vor 5 Min."},
      {-2h, "2 hr. ago", "vor 2 Std."},
      {-23h, "23 hr. ago", "vor 23 Std."},  // the day before, but not a whole day back
      {-24h, "yesterday", "gestern"},
      {-36h, "yesterday", "gestern"},
      {-48h, "2 days ago", "vorgestern"},
      {-6 * 24h, "6 days ago", "vor 6 Tagen"},
      {-8 * 24h, "last wk.", "letzte Woche"},
      {-40 * 24h, "last mo.", "letzten Monat"},
      {-400 * 24h, "last yr.", "letztes Jahr"},
      {-3 * 366 * 24h, "3 yr. ago", "vor 3 Jahren"},
      {3h, "in 3 hr.", "in 3 Std."},
      {24h, "tomorrow", "morgen"},
  };
  const Formatters en(pinned("en_US")), de(pinned("de_DE"));
  for (const auto& c : cases) {
    // Converted to milliseconds only to print the offset beside a failure.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(c.offset).count();
    EXPECT_EQ(en.relativeDate(kNow + c.offset), c.en) << ms << " ms";
    EXPECT_EQ(de.relativeDate(kNow + c.offset), c.de) << ms << " ms";
  }
}

// Days count in the formatter's zone, not as 24-hour spans: the same 23 hours reads as yesterday
// in Berlin but as 23 hr. ago in UTC.
TEST(Formatters, RelativeDaysCountInTheLocalZone) {
  // Berlin moved its clocks forward in the night to 2025-03-30: noon to noon is 23 hours, yet a day.
  const Clock::time_point noonAfter = Clock::time_point{} + 1743328800s;  // 2025-03-30 12:00 CEST
  const Formatters berlin(pinned("en_US", noonAfter));
  EXPECT_EQ(berlin.relativeDate(noonAfter - 23h), "yesterday");
  // Built directly with UTC, so the same instant and offset can be compared with the Berlin
  // result.
  const Formatters utc({"en_US", "UTC", [&] { return noonAfter; }});
  EXPECT_EQ(utc.relativeDate(noonAfter - 23h), "23 hr. ago");
  // An unknown zone name makes the constructor throw invalid_argument, even though the clock is
  // left empty.
  EXPECT_THROW(Formatters({"en_US", "Nowhere/Atlantis", {}}), std::invalid_argument);
}

// QmlFormatters is handed to a QJSEngine as a QObject, so script numbers and Date values reach the
// same German formatting. An invalid Date formats as an empty string.
TEST(QmlFormatters, ViewsCallThemWithScriptValues) {
  int argc = 0;
  QCoreApplication app(argc, nullptr);
  QJSEngine engine;
  QmlFormatters format(pinned("de_DE"));
  engine.globalObject().setProperty("Format", engine.newQObject(&format));
  // Stores a time 86400 seconds before the pinned now as a script Date, so relativeDate receives
  // the kind of value a view would pass.
  engine.globalObject().setProperty("yesterday", engine.toScriptValue(QDateTime::fromSecsSinceEpoch(1741962600 - 86400)));
  const auto eval = [&](const char* code) { return engine.evaluate(code).toString().toStdString(); };
  EXPECT_EQ(eval("Format.byteCount(252000000) + ' of ' + Format.byteCount(600000000)"), "252 MB of 600 MB");
  EXPECT_EQ(eval("Format.integer(12345)"), "12.345");
  EXPECT_EQ(eval("Format.oneDecimal(5)"), "5,0");
  EXPECT_EQ(eval("Format.percent(0.999)"), "99%");
  EXPECT_EQ(eval("Format.relativeDate(yesterday)"), "gestern");
  EXPECT_EQ(eval("Format.relativeDate(new Date(NaN))"), "");
}

}  // namespace
}  // namespace parlune
