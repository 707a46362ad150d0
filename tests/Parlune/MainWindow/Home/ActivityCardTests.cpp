/*
 * Tests the card that draws a year of dictation activity as a grid of week columns, checking its
 * static helpers through tables of cases and its live behaviour through the Card fixture. The
 * fixture builds a temporary store, a clock pinned to one day, a calendar made from the clock's
 * options and finally the card over the store and calendar. Tests then read the card's grid,
 * colour cells, texts and labels, or drive it by changing the year, the width, hover events or the
 * store's days, and check the signals its cell model emits.
 */
#include "Parlune/MainWindow/Home/ActivityCard.hpp"

#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QSignalSpy>

#include <memory>

#include "Parlune/MainWindow/Home/HomeCalendar.hpp"
#include "tests/Parlune/MainWindow/Home/HomeClock.hpp"
#include "tests/support/TempDir.hpp"

namespace parlune::testing {
namespace {

using Day = DictationStats::Day;

// A card over its own store, in Berlin on a fixed day.
struct Card {
  TempDir dir{"parlune-activity"};
  HomeClock clock;
  // Members initialise in declaration order, so the store must come after the directory and clock
  // it reads.
  DictationStats stats{dir / "Stats.json", clock.timeZone()};
  std::unique_ptr<HomeCalendar> calendar;
  // Declared last, the card is destroyed before the calendar and store it was built from.
  std::unique_ptr<ActivityCard> card;

  explicit Card(QDate today, DictationStats::Days days = {}, std::string locale = "en_US",
                std::optional<Qt::DayOfWeek> firstWeekday = Qt::Sunday) {
    // Hour 15 of the given day becomes "now", which fixes both today's date and the current year
    // the card shows.
    clock.set(clock.at(today.year(), today.month(), today.day(), 15));
    calendar = std::make_unique<HomeCalendar>(clock.options(std::move(locale), firstWeekday));
    // Days go into the store before the card exists, so the card starts from them.
    stats.setDays(std::move(days));
    card = std::make_unique<ActivityCard>(stats, *calendar);
  }
  // Returns the flat index used by cells(), column times 7 plus row, or -1 when the day is not
  // shown; blank slots are empty and never match. In the first test below, 15 December 2026 sits
  // in column 50, row 2, giving 352.
  int cellOf(QDate day) const {
    const auto& weeks = card->shownColumns();
    for (size_t c = 0; c < weeks.size(); ++c)
      for (size_t d = 0; d < 7; ++d)
        if (weeks[c][d] == day) return static_cast<int>(c * 7 + d);
    return -1;
  }
};

// The first shown week starts on the chosen weekday on or before 1 January, and the week count
// covers firstWeek through last. For 2026 from Sunday 28 December 2025 to 15 December 2026, the
// span is 352 days: 352 / 7 gives 50, plus the partial week, so 51.
TEST(ActivityCardTest, RangeAndWeekCount) {
  struct Case {
    int year;
    QDate today;
    Qt::DayOfWeek firstWeekday;
    int weeks;
    QDate firstWeek, last;
  };
  const QDate today(2026, 12, 15);  // a Tuesday
  const Case cases[] = {
      {2025, today, Qt::Sunday, 53, {2024, 12, 29}, {2025, 12, 31}},  // a past year runs to 31 December
      {2026, today, Qt::Sunday, 51, {2025, 12, 28}, today},           // the current year ends today
      {2000, today, Qt::Sunday, 54, {1999, 12, 26}, {2000, 12, 31}},  // leap year from a Saturday
      {2022, today, Qt::Monday, 53, {2021, 12, 27}, {2022, 12, 31}},
      {2026, {2026, 1, 2}, Qt::Monday, 1, {2025, 12, 29}, {2026, 1, 2}},
      {2026, {2026, 1, 5}, Qt::Monday, 2, {2025, 12, 29}, {2026, 1, 5}},
      {2026, {2026, 1, 1}, Qt::Sunday, 1, {2025, 12, 28}, {2026, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.year);
    const auto range = ActivityCard::shownRange(c.year, c.today, c.firstWeekday);
    ASSERT_TRUE(range);
    EXPECT_EQ(range->first, QDate(c.year, 1, 1));
    EXPECT_EQ(range->firstWeek, c.firstWeek);
    EXPECT_EQ(range->last, c.last);
    EXPECT_EQ(ActivityCard::weekCount(range), c.weeks);
    EXPECT_EQ(ActivityCard::columns(range).size(), static_cast<size_t>(c.weeks));
  }
  // A year that has not begun (the clock was set back) has no range at all.
  EXPECT_FALSE(ActivityCard::shownRange(2027, today, Qt::Sunday));
  // With no range there is nothing to count.
  EXPECT_EQ(ActivityCard::weekCount(std::nullopt), 0);
}

TEST(ActivityCardTest, DaysOutsideTheYearAndAfterTodayAreBlank) {
  Card c({2026, 12, 15});
  const auto& weeks = c.card->shownColumns();
  ASSERT_EQ(weeks.size(), 51u);
  // 1 January 2026 is a Thursday: Sunday to Wednesday of the first week are blank.
  for (int d = 0; d < 4; ++d) EXPECT_FALSE(weeks[0][d]) << d;
  EXPECT_EQ(weeks[0][4], QDate(2026, 1, 1));
  // The last column holds Sunday 13 to Tuesday 15 December; the rest of the week is blank.
  EXPECT_EQ(weeks[50][0], QDate(2026, 12, 13));
  EXPECT_EQ(weeks[50][2], QDate(2026, 12, 15));
  for (int d = 3; d < 7; ++d) EXPECT_FALSE(weeks[50][d]) << d;
  // A cell value of -1 marks a blank slot, and 0 marks a shown day with no words.
  const QList<int> cells = c.card->cells();
  ASSERT_EQ(cells.size(), 51 * 7);
  EXPECT_EQ(cells[0], -1);
  EXPECT_EQ(cells[4], 0) << "a day without words: the empty colour";
  EXPECT_EQ(cells.back(), -1);
}

// Levels split the busiest day into quarters: below 25% is 0, 25 to 49% is 1, 50 to 74% is 2 and
// 75% or more is 3. A busiest count of 0 always gives 0.
TEST(ActivityCardTest, LevelsAgainstTheBusiestDay) {
  struct Case {
    int64_t words, busiest;
    int level;
  };
  for (const Case c : {Case{0, 0, 0}, Case{5, 0, 0}, Case{1, 100, 0}, Case{24, 100, 0}, Case{25, 100, 1},
                       Case{49, 100, 1}, Case{50, 100, 2}, Case{74, 100, 2}, Case{75, 100, 3}, Case{100, 100, 3},
                       Case{1, 1, 3}}) {
    EXPECT_EQ(ActivityCard::level(c.words, c.busiest), c.level) << c.words << " of " << c.busiest;
  }
  // In the card: the busiest day is the darkest, one word against it the lightest, never empty.
  Card c({2026, 12, 15}, {{"2026-03-02", Day{2, 400, 60}}, {"2026-03-03", Day{1, 1, 1}},
                          {"2026-03-04", Day{3, 100, 30}}, {"2025-07-07", Day{9, 9000, 60}}});
  EXPECT_EQ(c.card->busiest(), 400) << "only the shown year counts";
  // Only the three 2026 days count: 2 + 1 + 3 dictations.
  EXPECT_EQ(c.card->total(), 6);
  const QList<int> cells = c.card->cells();
  // These expected values are one above the level for days with words: 400 of 400 gives level 3
  // and cell 4, 100 of 400 gives level 1 and cell 2, and 1 of 400 gives level 0 but still cell 1,
  // never the empty 0.
  EXPECT_EQ(cells[c.cellOf({2026, 3, 2})], 4);
  EXPECT_EQ(cells[c.cellOf({2026, 3, 3})], 1);
  EXPECT_EQ(cells[c.cellOf({2026, 3, 4})], 2);
  EXPECT_EQ(cells[c.cellOf({2026, 3, 5})], 0);
}

// The offered years run from the earliest valid key's year up to the current year. Keys that are
// malformed, impossible dates, before 1970 or after the current year are ignored, and the current
// year is always offered.
TEST(ActivityCardTest, YearsOffered) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    int earliest;
  };
  const Case cases[] = {
      {"none", {}, 2026},
      {"this year only", {"2026-03-01"}, 2026},
      {"an earlier year", {"2024-05-05", "2026-01-01"}, 2024},
      {"year one is damage", {"0001-01-01"}, 2026},
      {"before 1970 is damage", {"1969-12-31"}, 2026},
      {"1970 counts", {"1970-01-01"}, 1970},
      {"not a number", {"abcd-01-01"}, 2026},
      {"not a day", {"2024-13-01", "2024-02-30", "2024-1-1", "2024-01-01x"}, 2026},
      {"later years are not offered", {"2030-01-01"}, 2026},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DictationStats::Days days;
    for (const auto& key : c.keys) days[key] = Day{1, 1, 1};
    const auto years = ActivityCard::years(days, 2026);
    ASSERT_FALSE(years.empty());
    EXPECT_EQ(years.front(), c.earliest);
    EXPECT_EQ(years.back(), 2026);
    // Every year between the earliest and the current year is offered, even with no data, in
    // ascending order.
    EXPECT_EQ(years.size(), static_cast<size_t>(2026 - c.earliest + 1)) << "every year between, ascending";
  }
}

// The locale changes digit grouping and the date format but not the surrounding English words. The
// singular form is used only for exactly 1.
TEST(ActivityCardTest, TextsInTheUsersLocale) {
  struct Case {
    const char* locale;
    const char* thousands;
    const char* oneWord;
    const char* manyWords;
  };
  const Case cases[] = {
      {"en_US", "1,234 dictations in", "1 word on Tuesday, December 15, 2026", "12,345 words on Monday, March 2, 2026"},
      {"de_DE", "1.234 dictations in", "1 word on Dienstag, 15. Dezember 2026", "12.345 words on Montag, 2. März 2026"},
  };
  for (const Case& l : cases) {
    SCOPED_TRACE(l.locale);
    Card c({2026, 12, 15}, {{"2026-12-15", Day{1, 1, 2}}, {"2026-03-02", Day{1, 12345, 2}}}, l.locale);
    EXPECT_EQ(c.card->summary(0), "0 dictations in");
    EXPECT_EQ(c.card->summary(1), "1 dictation in");
    EXPECT_EQ(c.card->summary(1234), l.thousands);
    EXPECT_EQ(c.card->dayTip({2026, 12, 15}), l.oneWord);
    EXPECT_EQ(c.card->dayTip({2026, 3, 2}), l.manyWords);
    // 3 March has no stored entry but is still a shown day, so its tip reports zero words.
    EXPECT_TRUE(c.card->dayTip({2026, 3, 3}).startsWith("0 words on "));
  }
}

TEST(ActivityCardTest, WeekdayAndMonthLabels) {
  // Labels fall on rows 1, 3 and 5 counted from the first weekday; the other rows stay blank.
  EXPECT_EQ(ActivityCard::weekdayLabels(QLocale("en_US"), Qt::Sunday),
            QStringList({"", "Mon", "", "Wed", "", "Fri", ""}));
  EXPECT_EQ(ActivityCard::weekdayLabels(QLocale("en_US"), Qt::Monday),
            QStringList({"", "Tue", "", "Thu", "", "Sat", ""}));
  // Each locale's own first weekday unless one is given.
  Card german({2026, 12, 15}, {}, "de_DE", std::nullopt);
  EXPECT_EQ(german.calendar->firstWeekday(), Qt::Monday);
  EXPECT_EQ(german.card->weekdayLabelList(), ActivityCard::weekdayLabels(QLocale("de_DE"), Qt::Monday));

  // A past year: January over column 0 even though the column starts in December, then one
  // label per month over the first column whose first shown day is in it.
  Card past({2026, 12, 15});
  past.card->setYear(2025);
  const auto labels = ActivityCard::monthLabels(past.card->shownColumns(), QLocale("en_US"));
  ASSERT_EQ(labels.size(), 12u);
  EXPECT_EQ(labels[0], std::make_pair(0, QString("Jan")));
  // The 2025 grid starts Sunday 29 December 2024, so column 5 begins 35 days later, on 2 February.
  EXPECT_EQ(labels[1], std::make_pair(5, QString("Feb")));  // Sunday 2 February 2025
  EXPECT_EQ(labels[11].second, "Dec");
}

TEST(ActivityCardTest, CellSideAndRowWidths) {
  struct Case {
    qreal width;
    int weeks;
    qreal cell;
  };
  // A cell side solves weeks * side + (weeks - 1) * 3 = width, clamped to 10..22. For 53 weeks,
  // width 792 gives 12; 500 gives about 6.5, so 10; 2000 gives about 34.8, so 22. No weeks or a
  // width of zero or less falls back to 10.
  for (const Case c : {Case{0, 53, 10}, Case{-5, 53, 10}, Case{100, 0, 10}, Case{500, 53, 10},
                       Case{(12 + 3) * 53 - 3, 53, 12}, Case{2000, 53, 22}, Case{600, 2, 22}}) {
    EXPECT_DOUBLE_EQ(ActivityCard::cellSide(c.width, c.weeks), c.cell) << c.width << " for " << c.weeks;
  }
  Card c({2026, 12, 15});
  c.card->setWidth((12 + 3) * 51 - 3);
  EXPECT_DOUBLE_EQ(c.card->cell(), 12);
  // The month row spans all columns and gaps, here the whole 762 set above.
  EXPECT_DOUBLE_EQ(c.card->monthRowWidth(), (12 + 3) * 51 - 3);
  // A year that has not begun: no columns, a total of 0, and a month row of no width.
  c.card->setYear(2027);
  EXPECT_EQ(c.card->weekCount(), 0);
  EXPECT_EQ(c.card->total(), 0);
  EXPECT_TRUE(c.card->cells().isEmpty());
  EXPECT_EQ(c.card->monthRowWidth(), 0);
}

// The tip is centred over the cell and placed 16 above its top, 100 to 84 and 40 to 24. Its centre
// is then kept at least half the tip width plus 4 from each layer edge.
TEST(ActivityCardTest, TipPlacement) {
  struct Case {
    const char* name;
    QRectF cell;
    qreal tipWidth, layerWidth;
    QPointF centre;
  };
  const Case cases[] = {
      {"over the cell", {200, 100, 12, 12}, 100, 500, {206, 84}},
      {"4 inside the left edge", {0, 40, 12, 12}, 100, 500, {54, 24}},
      {"4 inside the right edge", {490, 40, 12, 12}, 100, 500, {446, 24}},
      {"a narrow card: the right edge wins", {10, 40, 12, 12}, 100, 80, {26, 24}},
      {"before its width is known", {0, 40, 12, 12}, 0, 500, {6, 24}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ActivityCard::tipCentre(c.cell, c.tipWidth, c.layerWidth), c.centre) << c.name;
  }
}

TEST(ActivityCardTest, HoverFollowsEnterAndLeave) {
  Card c({2026, 12, 15}, {{"2026-12-14", Day{1, 3, 2}}});
  const int monday = c.cellOf({2026, 12, 14});
  const int tuesday = c.cellOf({2026, 12, 15});
  c.card->enter(monday);
  EXPECT_EQ(c.card->hovered(), monday);
  EXPECT_EQ(c.card->tipText(), "3 words on Monday, December 14, 2026");
  // The next cell's enter comes before the last one's leave.
  c.card->enter(tuesday);
  // A leave clears the hover only for the cell still hovered, so this late leave from Monday does
  // not undo the enter on Tuesday.
  c.card->leave(monday);
  EXPECT_EQ(c.card->hovered(), tuesday);
  c.card->leave(tuesday);
  EXPECT_EQ(c.card->hovered(), -1);
  EXPECT_EQ(c.card->tipText(), "");
  // Blank cells take part in no hovering.
  c.card->enter(tuesday + 1);
  EXPECT_EQ(c.card->hovered(), -1);
}

TEST(ActivityCardTest, FollowsTheStore) {
  Card c({2026, 12, 15});
  QSignalSpy changed(c.card.get(), &ActivityCard::changed);
  auto* cells = qobject_cast<QAbstractItemModel*>(c.card->cellModel());
  ASSERT_TRUE(cells);
  EXPECT_EQ(cells->rowCount(), 51 * 7);
  QSignalSpy reset(cells, &QAbstractItemModel::modelReset);
  QSignalSpy recoloured(cells, &QAbstractItemModel::dataChanged);
  EXPECT_EQ(c.card->summaryText(), "0 dictations in");
  EXPECT_EQ(c.card->offeredYears(), std::vector<int>{2026});
  // One store update emits changed once and refreshes the summary, the offered years (the gap year
  // 2025 included) and the cell colours.
  c.stats.setDays({{"2026-12-15", Day{1, 10, 4}}, {"2024-06-01", Day{4, 10, 4}}});
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(c.card->summaryText(), "1 dictation in");
  EXPECT_EQ(c.card->offeredYears(), (std::vector<int>{2024, 2025, 2026}));
  EXPECT_EQ(c.card->cells()[c.cellOf({2026, 12, 15})], 4);
  // Recolouring for the same year keeps the rows, so a view keeps its delegates; switching the
  // year swaps the whole grid and resets the model.
  EXPECT_EQ(reset.count(), 0) << "a store change recolours the cells in place";
  ASSERT_EQ(recoloured.count(), 1);
  const int today = c.cellOf({2026, 12, 15});
  // The role is looked up by its QML name, so this checks the value a view binding to "level"
  // would read.
  EXPECT_EQ(cells->data(cells->index(today, 0), cells->roleNames().key("level")), 4);
  c.card->setYear(2025);
  EXPECT_EQ(reset.count(), 1) << "another year, other cells";
  c.card->setYear(2026);
  // Clearing the store brings today's cell back to the empty colour and the count back to zero.
  c.stats.reset();
  EXPECT_EQ(c.card->summaryText(), "0 dictations in");
  EXPECT_EQ(c.card->cells()[c.cellOf({2026, 12, 15})], 0);
}

}  // namespace
}  // namespace parlune::testing
