/*
 * Tests the history page's view-model: first its static helpers for search, day grouping, day
 * titles, times and the footer, then whole pages over a real DictationHistory in a temporary
 * folder. A page is given the store, a copy callback, a privacy-settings callback, a locale and a
 * time zone. It rebuilds its rows whenever the store changes and keeps the current search. In
 * these tests a row's column 0 is the entry id, 1 the final text, 2 the time, 3 the day title, and
 * 4 whether the row starts a new day.
 */
#include <gtest/gtest.h>

#include <QDateTime>

#include "Parlune/History/HistoryViewModel.hpp"
#include "Parlune/Shared/ListRows.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/TempDir.hpp"

namespace parlune {
namespace {

// The replacements turn base into final, so final becomes the entry's finalText. editedText is set
// to words the search must not find.
DictationHistoryEntry at(const QDateTime& when, std::string base, std::string final) {
  DictationHistoryEntry e;
  e.date = std::chrono::system_clock::time_point{std::chrono::milliseconds{when.toMSecsSinceEpoch()}};
  e.transcript = base;
  e.replacements = Replacement::between(base, final);
  e.editedText = "typed later";
  return e;
}

// Search trims spaces and tabs and ignores case but not diacritics. It looks only at the final
// text and keeps a trailing line break. In Berlin time the first two entries are twenty minutes
// apart yet fall on different days, so there are three groups.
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
  // Locale data may put a narrow no-break space or a plain space before AM, so both are removed
  // before comparing.
  EXPECT_EQ(HistoryViewModel::time(older, us, zone).remove(QChar(0x202F)).remove(' '), "9:41AM");
  // The footer shows the real count even above the 1000 kept.
  EXPECT_EQ(HistoryViewModel::footer(1200), "1200 of up to 1000 kept on this computer");
}

// Times are hour and minute in every locale, the C locale of an unset environment too.
TEST(HistoryViewModel, TimesShowHourAndMinute) {
  const QTimeZone zone = QTimeZone::utc();
  const auto entry = at(QDateTime(QDate(2025, 6, 1), QTime(16, 0, 55), zone), "notes", "notes");
  const struct {
    QLocale locale;
    const char* time;
  } cases[] = {
      {QLocale::c(), "16:00"},
      {QLocale(QLocale::German, QLocale::Germany), "16:00"},
      {QLocale(QLocale::English, QLocale::UnitedKingdom), "16:00"},
      {QLocale(QLocale::Finnish, QLocale::Finland), "16.00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale.name().toStdString());
    EXPECT_EQ(HistoryViewModel::time(entry, c.locale, zone), c.time);
  }
  // The page's own rows as well.
  testing::TempDir dir;
  Settings settings{dir / "settings.json"};
  DictationHistory history{dir / "History.json", settings};
  history.setIsEnabled(true);
  history.record(entry);
  HistoryViewModel page{history, {}, {}, QLocale::c(), zone};
  ASSERT_EQ(page.rows().count(), 1);
  // Column 2 of a page row carries the same time string.
  EXPECT_EQ(page.rows().rows()[0][2].toString(), "16:00");
}

// The page's view-model over a real store in a temporary folder, in UTC and US English.
struct HistoryPage {
  testing::TempDir dir;
  std::filesystem::path file = dir / "History.json";
  Settings settings{dir / "settings.json"};
  DictationHistory history{file, settings};
  std::vector<QString> copied;
  int privacyShown = 0;
  HistoryViewModel page{history, [this](const QString& t) { copied.push_back(t); }, [this] { ++privacyShown; },
                        QLocale(QLocale::English, QLocale::UnitedStates), QTimeZone::utc()};

  void record(const std::string& text, std::chrono::hours ago = std::chrono::hours(0)) {
    DictationHistoryEntry e;
    e.date = std::chrono::system_clock::now() - ago;
    e.transcript = text;
    history.record(std::move(e));
  }
  QStringList column(int role) const {
    QStringList out;
    for (const auto& row : page.rows().rows()) out << row[role].toString();
    return out;
  }
};

// Content is off whenever history is off, noEntries when it is on and empty, and list otherwise.
// noResults is set only for a non-blank search that matches nothing. The footer counts every entry
// whatever the search, for example 2 when TW finds only one.
TEST(HistoryViewModel, ContentFollowsTheSwitchTheEntriesAndTheSearch) {
  using Content = HistoryViewModel::Content;
  struct Case {
    const char* name;
    bool enabled;
    std::vector<std::string> texts;
    const char* query;
    Content content;
    int rows;
    bool noResults;
  };
  const Case cases[] = {
      {"off", false, {}, "", Content::off, 0, false},
      {"on, nothing yet", true, {}, "", Content::noEntries, 0, false},
      {"on, entries", true, {"one", "two"}, "", Content::list, 2, false},
      {"a blank search", true, {"one", "two"}, " \t ", Content::list, 2, false},
      {"a search that finds one", true, {"one", "two"}, "TW", Content::list, 1, false},
      {"a search without results", true, {"one", "two"}, "three", Content::list, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HistoryPage p;
    p.history.setIsEnabled(c.enabled);
    for (const auto& t : c.texts) p.record(t);
    p.page.setQuery(QString::fromUtf8(c.query));
    EXPECT_EQ(p.page.content(), c.content);
    EXPECT_EQ(p.page.rows().count(), c.rows);
    EXPECT_EQ(p.page.noResults(), c.noResults);
    EXPECT_EQ(p.page.footerText(), HistoryViewModel::footer(c.texts.size())) << "the search never changes the count";
  }
}

// The rows are made again on every change of the store, from anywhere, and keep the search.
TEST(HistoryViewModel, RowsFollowTheStore) {
  HistoryPage p;
  EXPECT_EQ(p.page.content(), HistoryViewModel::Content::off);
  // turnOnHistory writes the setting through the store. Entries 48, 24 and 0 hours old fall on
  // three different days in UTC, so each row starts a group.
  p.page.turnOnHistory();
  EXPECT_EQ(p.page.content(), HistoryViewModel::Content::noEntries);
  EXPECT_TRUE(p.settings.get(settingKeys::historyEnabled));

  p.record("older note", std::chrono::hours(48));
  p.record("a note from yesterday", std::chrono::hours(24));
  p.record("hello world");
  EXPECT_EQ(p.page.content(), HistoryViewModel::Content::list);
  EXPECT_EQ(p.column(1), QStringList({"hello world", "a note from yesterday", "older note"}));
  EXPECT_EQ(p.column(3).mid(0, 2), QStringList({"Today", "Yesterday"}));
  EXPECT_NE(p.column(3)[2], "Yesterday");
  EXPECT_EQ(p.column(4), QStringList({"true", "true", "true"}));

  p.page.setQuery("note");
  EXPECT_EQ(p.column(1), QStringList({"a note from yesterday", "older note"}));
  // The search stays in force across store changes. Another note joins today while hello world is
  // filtered out, so it starts today's group; a second note today then joins that group.
  p.record("another note");  // recorded while the page is open
  EXPECT_EQ(p.column(1), QStringList({"another note", "a note from yesterday", "older note"}));
  EXPECT_EQ(p.column(4), QStringList({"true", "true", "true"})) << "today's group starts at the new row";
  p.record("a second note today");
  EXPECT_EQ(p.column(4), QStringList({"true", "false", "true", "true"}));

  // Row 2 is the note from yesterday; deleting it by its id leaves four of the five recorded
  // entries.
  p.page.deleteEntry(p.page.rows().rows()[2][0].toString());
  EXPECT_EQ(p.column(1), QStringList({"a second note today", "another note", "older note"}));
  EXPECT_EQ(p.history.entries().size(), 4u);

  // The final text is what is shown and copied, whole.
  DictationHistoryEntry edited;
  edited.transcript = "teh cat";
  edited.replacements = Replacement::between("teh cat", "The cat.");
  // record puts the new entry first, so row 0 shows its final text. copy with a string that is no
  // row's id does nothing.
  p.history.record(edited);
  p.page.setQuery("");
  EXPECT_EQ(p.column(1)[0], "The cat.");
  p.page.copy(p.page.rows().rows()[0][0].toString());
  p.page.copy("not-an-id");
  EXPECT_EQ(p.copied, std::vector<QString>{"The cat."});
  p.page.openPrivacySettings();
  EXPECT_EQ(p.privacyShown, 1);

  // Turning the store off outside the page switches the page off and empties its rows.
  p.history.setIsEnabled(false);  // switched off in the settings
  EXPECT_EQ(p.page.content(), HistoryViewModel::Content::off);
  EXPECT_EQ(p.page.rows().count(), 0);
}

// "Delete All" empties the store; when a file stays behind, the page says so.
TEST(HistoryViewModel, DeleteAllAndAClearThatLeavesFiles) {
  HistoryPage p;
  p.history.setIsEnabled(true);
  p.record("one");
  p.page.setConfirmingClear(true);
  // The message counts the entries, and clearAll closes the confirmation and deletes the file. A
  // folder at the path makes the clear fail and shows the notice; the next clearAll that succeeds
  // removes it.
  EXPECT_EQ(p.page.clearMessageText(), "All 1 saved dictations will be deleted.");
  p.page.clearAll();
  EXPECT_FALSE(p.page.confirmingClear());
  EXPECT_EQ(p.page.content(), HistoryViewModel::Content::noEntries);
  EXPECT_TRUE(p.page.clearNotice().isEmpty());
  EXPECT_FALSE(std::filesystem::exists(p.file));

  testing::writeFile(p.file / "blocker", "x");  // a file that cannot be deleted as a file
  p.record("two");
  p.page.clearAll();
  EXPECT_EQ(p.page.clearNotice(), "Some saved dictations could not be deleted.");
  std::filesystem::remove_all(p.file);
  p.page.clearAll();
  EXPECT_TRUE(p.page.clearNotice().isEmpty());
}

}  // namespace
}  // namespace parlune
