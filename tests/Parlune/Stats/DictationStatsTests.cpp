/*
 * Tests DictationStats, a per-day tally of dictations, words and seconds keyed by calendar date in
 * the time zone the stats are given. add changes only memory and emits daysChanged, and only save
 * writes the JSON file. reset empties the days and deletes the file. importOnce seeds the tally
 * from dictation history once, guarded by a flag kept in Settings. Streaks and weekly words are
 * worked out from the day keys relative to a "now" passed in by the caller.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QSignalSpy>

#include "Parlune/Stats/DictationStats.hpp"
#include "tests/support/StoreFiles.hpp"
#include "tests/support/TempDir.hpp"

namespace parlune {
namespace {
using namespace parlune::testing;
using Date = DictationStats::Date;

// A zone with daylight saving lets the day keys and streaks be checked across a clock change.
const QTimeZone berlin("Europe/Berlin");

// A wall-clock time in Berlin.
Date at(int y, int m, int d, int h = 12, int min = 0) {
  const QDateTime t(QDate(y, m, d), QTime(h, min), berlin);
  // Date carries milliseconds since the epoch, so a local wall time is turned into an instant
  // first.
  return Date{std::chrono::milliseconds{t.toMSecsSinceEpoch()}};
}

class DictationStatsTest : public ::testing::Test {
 protected:
  TempDir dir;
  // The folders on this path do not exist yet, so saving has to create them.
  std::filesystem::path file = dir / "Parlune" / "Stats.json";
  DictationStats stats{file, berlin};

  // ASSERT makes a rejected add stop the test. Each record counts one second.
  void record(int y, int m, int d, int words = 1) { ASSERT_TRUE(stats.add(words, 1, at(y, m, d))); }
};

TEST_F(DictationStatsTest, AddCountsOnlyDictationsWithWords) {
  QSignalSpy spy(&stats, &DictationStats::daysChanged);
  // Zero words are rejected: no day is made and no signal is sent.
  EXPECT_FALSE(stats.add(0, 5, at(2025, 3, 7)));
  EXPECT_TRUE(stats.days().empty());
  EXPECT_TRUE(stats.add(3, -2, at(2025, 3, 7)));
  // Day holds dictations, words and seconds in that order, and the negative duration is counted as
  // 0 seconds.
  EXPECT_EQ(stats.days().at("2025-03-07"), (DictationStats::Day{1, 3, 0}));
  EXPECT_TRUE(stats.add(4, 2.5, at(2025, 3, 7, 20)));
  EXPECT_TRUE(stats.add(6, 1, at(2025, 3, 7, 21)));
  // 1+1+1 dictations, 3+4+6 = 13 words and 0+2.5+1 = 3.5 seconds.
  EXPECT_EQ(stats.days().at("2025-03-07"), (DictationStats::Day{3, 13, 3.5}));
  // Only the three accepted adds signal.
  EXPECT_EQ(spy.count(), 3);
  EXPECT_EQ(stats.totalDictations(), 3);
  EXPECT_EQ(stats.totalWords(), 13);
  EXPECT_DOUBLE_EQ(stats.totalSeconds(), 3.5);
  EXPECT_FALSE(std::filesystem::exists(file));  // add does not save
}

TEST_F(DictationStatsTest, DaysFollowTheStoreCalendar) {
  // 23:30 local time still belongs to that day, and 00:30 belongs to the next.
  EXPECT_EQ(stats.key(at(2025, 3, 7, 23, 30)), "2025-03-07");
  EXPECT_EQ(stats.key(at(2025, 3, 8, 0, 30)), "2025-03-08");
  // 23:30 UTC is already the next day in Berlin.
  const QDateTime utc(QDate(2025, 12, 31), QTime(23, 30), QTimeZone::utc());
  EXPECT_EQ(stats.key(Date{std::chrono::milliseconds{utc.toMSecsSinceEpoch()}}), "2026-01-01");
}

TEST_F(DictationStatsTest, CurrentStreak) {
  EXPECT_EQ(stats.currentStreak(at(2025, 3, 31)), 0);
  record(2025, 3, 29);
  record(2025, 3, 30);  // the clocks go forward that night
  // Nothing is recorded on the day of now, yet the two days before still count, so a streak may
  // end the day before now.
  EXPECT_EQ(stats.currentStreak(at(2025, 3, 31)), 2);
  record(2025, 3, 31);
  // A record on the day of now, just after midnight, extends the streak to 3.
  EXPECT_EQ(stats.currentStreak(at(2025, 3, 31, 0, 10)), 3);
  // Across a month and a year end.
  DictationStats other(dir / "other.json", berlin);
  for (auto [m, d] : {std::pair{12, 30}, {12, 31}}) other.add(1, 1, at(2024, m, d));
  other.add(1, 1, at(2025, 1, 1));
  // Consecutive keys across a month end and a year end form one streak.
  EXPECT_EQ(other.currentStreak(at(2025, 1, 1, 23, 59)), 3);
  DictationStats gap(dir / "gap.json", berlin);
  gap.add(1, 1, at(2025, 3, 4));
  gap.add(1, 1, at(2025, 3, 7));
  // The two days before now are empty, so only today counts.
  EXPECT_EQ(gap.currentStreak(at(2025, 3, 7)), 1);
}

TEST_F(DictationStatsTest, BestStreak) {
  EXPECT_EQ(stats.bestStreak(), 0);
  record(2025, 3, 5);
  EXPECT_EQ(stats.bestStreak(), 1);
  // Records may arrive out of order; the best run is found from the keys.
  record(2025, 2, 27);
  record(2025, 2, 28);
  record(2025, 3, 1);
  EXPECT_EQ(stats.bestStreak(), 3);
  stats.setDays({{"2024-12-30", {1, 1, 1}}, {"2024-12-31", {1, 1, 1}}, {"2025-01-01", {1, 1, 1}},
                 {"2025-01-02", {1, 1, 1}}, {"not a day", {1, 1, 1}}, {"2024-02-29", {1, 1, 1}}});
  // Four consecutive keys across the year end give 4. The unparseable key and the lone leap day do
  // not lengthen any run.
  EXPECT_EQ(stats.bestStreak(), 4);
}

TEST_F(DictationStatsTest, WordsThisWeekIsSevenDays) {
  record(2025, 3, 31, 1);
  record(2025, 3, 25, 10);
  record(2025, 3, 24, 100);  // seven days back: outside
  record(2025, 4, 1, 1000);  // after now
  // The window is now and the six days before it: 1 + 10 = 11, without the day seven back or the
  // day after now.
  EXPECT_EQ(stats.wordsThisWeek(at(2025, 3, 31)), 11);
}

TEST(DictationStatsWords, CountsWordsBySegmentation) {
  // Hello, world, It's, 3 and o'clock make 5, since apostrophes stay inside a word.
  EXPECT_EQ(DictationStats::wordCount("Hello, world! It's 3 o'clock."), 5);
  // Punctuation and an emoji count as no words.
  EXPECT_EQ(DictationStats::wordCount("  ... \U0001F44D "), 0);
  EXPECT_EQ(DictationStats::wordCount(""), 0);
}

TEST_F(DictationStatsTest, SavesPrivatelyAndReadsBack) {
  record(2025, 3, 7, 3);
  stats.save();
  // Keys are sorted, seconds are written as a floating-point number and the counts as integers.
  EXPECT_EQ(readFile(file),
            "{\n  \"2025-03-07\": {\n    \"dictations\": 1,\n    \"seconds\": 1.0,\n    \"words\": 3\n  }\n}");
  EXPECT_EQ(modeOf(file), 0600);
  EXPECT_EQ(DictationStats(file, berlin).days(), stats.days());
}

TEST_F(DictationStatsTest, BadDayKeepsTheOthersAndTheOriginal) {
  const std::string original =
      R"({"2025-03-07":{"dictations":1,"words":3,"seconds":2},"2025-03-08":{"dictations":1,"words":3}})";
  writeFile(file, original);
  DictationStats loaded(file, berlin);
  EXPECT_EQ(loaded.days().size(), 1u);
  // Loading does not rewrite the file.
  EXPECT_EQ(readFile(file), original);
  loaded.add(1, 1, at(2025, 3, 9));
  loaded.save();
  const auto names = folderEntries(file.parent_path());
  ASSERT_EQ(names.size(), 2u);
  // Saving moved the original aside under another name in the same folder before writing.
  EXPECT_EQ(readFile(file.parent_path() / names[1]), original);
  // The kept day plus the new one.
  EXPECT_EQ(DictationStats(file, berlin).days().size(), 2u);
}

TEST_F(DictationStatsTest, ResetDeletesTheFileButKeepsTheImportFlag) {
  Settings settings{dir / "settings.json"};
  // The flag is set before the reset to show that reset leaves it alone.
  settings.set(settingKeys::statsImportedHistory, true);
  record(2025, 3, 7);
  stats.save();
  EXPECT_TRUE(stats.reset());
  EXPECT_TRUE(stats.days().empty());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(settings.get(settingKeys::statsImportedHistory));
  EXPECT_TRUE(stats.reset());  // nothing left to delete is no failure
}

TEST_F(DictationStatsTest, FailedResetAnswersFalseWithItsReason) {
  record(2025, 3, 7);
  // A folder where the file belongs makes the deletion fail.
  writeFile(file / "inside", "x");  // a folder where the file goes
  EXPECT_FALSE(stats.reset());
  EXPECT_FALSE(stats.deletionError().empty());
  EXPECT_TRUE(stats.days().empty()) << "emptied all the same";
  EXPECT_TRUE(std::filesystem::is_directory(file));
  std::filesystem::remove_all(file);
  // With the folder gone there is nothing left to delete, so reset succeeds.
  EXPECT_TRUE(stats.reset());
}

TEST_F(DictationStatsTest, ImportOnceCountsPastedTextsOnTheirOwnDays) {
  DictationHistoryEntry a;
  a.date = at(2025, 3, 6);
  a.duration = 2;
  a.transcript = "raw words here";
  a.modelOutput = "Two words.";
  // The replacement turns the output into "Two more words.", three words. The five words of
  // editedText are not what gets counted.
  a.replacements = Replacement::between("Two words.", "Two more words.");
  a.editedText = "not counted at all here";
  DictationHistoryEntry b;
  b.date = at(2025, 3, 7);
  b.duration = 3;
  // This entry has only a transcript, so its one word is counted.
  b.transcript = "one";
  DictationHistoryEntry empty;
  empty.date = at(2025, 3, 7);
  // Zero words, so this entry adds no dictation to its day.
  empty.transcript = "...";

  Settings settings{dir / "settings.json"};
  stats.importOnce({a, b, empty}, settings);
  EXPECT_TRUE(settings.get(settingKeys::statsImportedHistory));
  EXPECT_EQ(stats.days().at("2025-03-06"), (DictationStats::Day{1, 3, 2}));
  EXPECT_EQ(stats.days().at("2025-03-07"), (DictationStats::Day{1, 1, 3}));
  EXPECT_EQ(DictationStats(file, berlin).days(), stats.days());  // saved once

  stats.reset();
  // The flag is already set, so this import adds nothing even though the stats are empty.
  stats.importOnce({a, b}, settings);  // only once per installation
  EXPECT_TRUE(stats.days().empty());
}

TEST_F(DictationStatsTest, ImportIntoExistingStatsOnlySetsTheFlag) {
  Settings settings{dir / "settings.json"};
  record(2025, 3, 1);
  DictationHistoryEntry a;
  a.transcript = "words";
  // Existing days are kept as they are; the import only marks itself as done.
  stats.importOnce({a}, settings);
  EXPECT_TRUE(settings.get(settingKeys::statsImportedHistory));
  EXPECT_EQ(stats.totalDictations(), 1);
  stats.reset();
  stats.importOnce({a}, settings);
  EXPECT_TRUE(stats.days().empty());

  Settings fresh{dir / "fresh.json"};
  stats.importOnce({}, fresh);  // no history: flag set, nothing saved
  EXPECT_TRUE(fresh.get(settingKeys::statsImportedHistory));
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace parlune
