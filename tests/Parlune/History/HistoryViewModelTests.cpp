#include <gtest/gtest.h>

#include <QDateTime>

#include "Parlune/History/HistoryViewModel.hpp"

namespace parlune {
namespace {

DictationHistoryEntry at(const QDateTime& when, std::string base, std::string final) {
  DictationHistoryEntry e;
  e.date = std::chrono::system_clock::time_point{std::chrono::milliseconds{when.toMSecsSinceEpoch()}};
  e.transcript = base;
  e.replacements = Replacement::between(base, final);
  e.editedText = "typed later";
  return e;
}

TEST(HistoryViewModel, SearchGroupsAndTitles) {
  const QTimeZone zone("Europe/Berlin");
  const QDate today(2025, 3, 14);
  const auto late = at(QDateTime(today, QTime(0, 10), zone), "hello world", "Hello, World!");
  const auto early = at(QDateTime(today.addDays(-1), QTime(23, 50), zone), "café time", "Café time.");
  const auto older = at(QDateTime(today.addDays(-2), QTime(9, 41), zone), "notes", "notes");
  const std::vector<DictationHistoryEntry> entries{late, early, older};

  const QLocale us(QLocale::English, QLocale::UnitedStates);
  EXPECT_EQ(HistoryViewModel::filtered(entries, "  \t", us).size(), 3u);
  EXPECT_EQ(HistoryViewModel::filtered(entries, " world! ", us), std::vector<DictationHistoryEntry>{late});
  EXPECT_EQ(HistoryViewModel::filtered(entries, "CAFÉ", us), std::vector<DictationHistoryEntry>{early});
  EXPECT_TRUE(HistoryViewModel::filtered(entries, "cafe", us).empty());      // diacritics count
  EXPECT_TRUE(HistoryViewModel::filtered(entries, "typed", us).empty());     // only the final text
  EXPECT_TRUE(HistoryViewModel::filtered(entries, "world\n", us).empty());   // line breaks are not trimmed

  const auto groups = HistoryViewModel::groupedByDay(entries, zone);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(HistoryViewModel::title(groups[0].day, today, us), "Today");
  EXPECT_EQ(HistoryViewModel::title(groups[1].day, today, us), "Yesterday");
  EXPECT_EQ(HistoryViewModel::title(groups[2].day, today, us), "Wednesday, March 12, 2025");
  EXPECT_EQ(HistoryViewModel::time(older, us, zone).remove(QChar(0x202F)).remove(' '), "9:41AM");
  EXPECT_EQ(HistoryViewModel::footer(1200), "1200 of up to 1000 kept on this computer");
}

}  // namespace
}  // namespace parlune
