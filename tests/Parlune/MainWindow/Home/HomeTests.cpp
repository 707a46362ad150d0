// First: the monitor has a member named like Qt's `emit` keyword macro.
#include "tests/Parlune/Onboarding/GuideRig.hpp"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <cmath>
#include <limits>

#include "Parlune/MainWindow/Home/HomePresenter.hpp"
#include "Parlune/MainWindow/Home/RecentDictations.hpp"
#include "Parlune/MainWindow/Home/SetupChecklist.hpp"
#include "Parlune/MainWindow/Home/StatTiles.hpp"
#include "Parlune/MainWindow/MainNavigation.hpp"
#include "tests/Parlune/MainWindow/Home/HomeClock.hpp"

namespace parlune::testing {
namespace {

using Day = DictationStats::Day;
using Trailing = SetupChecklist::Trailing;

// The home page over a scripted controller, on a fixed clock in Berlin, in American English.
struct Home : ::testing::Test {
  GuideRig guide;
  HomeClock clock;
  MainNavigation navigation;
  QStringList copied;
  // Read through the last Context lambda rather than copied, so a test can flip it after make();
  // the globe warning's "systemActs" property follows it.
  bool systemUsesFn = true;
  std::unique_ptr<HomePresenter> home;

  DictationController& controller() { return guide.controller(); }
  // Builds the controller only on first use, so rig settings a test made beforehand, such as
  // grants or a refusing tap, still take effect. It then fixes the clock at 09:00 on Tuesday 15
  // December 2026 before the presenter exists. Copies land in copied rather than on a clipboard.
  HomePresenter& make(std::string locale = "en_US") {
    if (!guide.rig.controller) guide.make();
    clock.set(clock.at(2026, 12, 15, 9));
    home = std::make_unique<HomePresenter>(HomePresenter::Context{
        controller(), navigation, [this](const QString& text) { copied << text; }, clock.options(std::move(locale)),
        [this] { return systemUsesFn; }});
    return *home;
  }
  // Snapshots each checklist item as its id and trailing control, the same shape as the expected
  // tables below.
  std::vector<std::pair<QString, Trailing>> rows() const {
    std::vector<std::pair<QString, Trailing>> list;
    for (const auto& item : home->checklist().items()) list.emplace_back(item.id, item.trailing);
    return list;
  }
};

TEST(HomeGreetingTest, ByTheHour) {
  struct Case {
    int hour, minute;
    const char* greeting;
  };
  HomeClock clock;
  GuideRig guide;
  guide.make();
  MainNavigation navigation;
  // No copy callback and no fn query are passed; greeting() takes the moment as an argument, so
  // the clock is never set here.
  HomePresenter home({guide.controller(), navigation, {}, clock.options()});
  // The band edges are checked on both sides: 05:00 to 11:59 is morning, 12:00 to 16:59 afternoon,
  // and all other times are evening, including those past midnight.
  for (const Case c : {Case{4, 59, "Good evening"}, Case{5, 0, "Good morning"}, Case{11, 59, "Good morning"},
                       Case{12, 0, "Good afternoon"}, Case{16, 59, "Good afternoon"}, Case{17, 0, "Good evening"},
                       Case{0, 30, "Good evening"}, Case{23, 59, "Good evening"}}) {
    // The hour in the calendar's zone, not the clock's UTC.
    EXPECT_EQ(home.greeting(clock.at(2026, 6, 1, c.hour, c.minute)), c.greeting) << c.hour << ":" << c.minute;
  }
}

TEST_F(Home, HintFollowsHandsFreeAndTheHotkey) {
  make();
  QSignalSpy changed(home.get(), &HomePresenter::changed);
  controller().setHandsFreeEnabled(false);
  EXPECT_EQ(home->hintEnd(), "anywhere and speak");
  controller().setHandsFreeEnabled(true);
  EXPECT_EQ(home->hintEnd(), "to talk, or tap it once for hands-free");
  // changed fires for each of the two toggles, so there must be at least two emissions.
  EXPECT_GE(changed.count(), 2);

  // Two modifiers give two keycaps in order, Ctrl then Alt, each with a symbol and an empty name.
  controller().setHotkey(Hotkey(Hotkey::Modifiers::control | Hotkey::Modifiers::option));
  ASSERT_EQ(home->keycaps().size(), 2);
  EXPECT_EQ(home->keycaps()[0].toMap()["symbol"].toString(), "Ctrl");
  EXPECT_EQ(home->keycaps()[1].toMap()["symbol"].toString(), "Alt");
  EXPECT_EQ(home->keycaps()[0].toMap()["name"].toString(), "") << "one name per cap";
  EXPECT_FALSE(home->showsGlobeWarning());
  controller().setHotkey(Hotkey(Hotkey::Modifiers::fn));
  EXPECT_TRUE(home->showsGlobeWarning()) << "fn alone";
  // True here because systemUsesFn is left at true.
  EXPECT_TRUE(home->globeWarning()->property("systemActs").toBool());
  controller().setHotkey(Hotkey(Hotkey::Modifiers::fn | Hotkey::Modifiers::control));
  EXPECT_FALSE(home->showsGlobeWarning()) << "fn with another key";
}

TEST_F(Home, AppearanceMenu) {
  make();
  EXPECT_EQ(home->themeSymbol(), "circle.lefthalf.filled");
  EXPECT_EQ(home->themeTooltip(), "Appearance: System");
  // Index 0 is System, already the current theme, so no theme is applied. Index 2 is Dark and
  // index 1 is Light with the sun symbol.
  home->chooseTheme(0);
  EXPECT_TRUE(guide.rig.appliedThemes.empty()) << "the theme already set changes nothing";
  home->chooseTheme(2);
  EXPECT_EQ(controller().theme(), AppTheme::dark);
  EXPECT_EQ(guide.rig.appliedThemes, std::vector<AppTheme>{AppTheme::dark});
  EXPECT_EQ(home->themeIndex(), 2);
  EXPECT_EQ(home->themeSymbol(), "moon");
  EXPECT_EQ(home->themeTooltip(), "Appearance: Dark");
  home->chooseTheme(1);
  EXPECT_EQ(home->themeSymbol(), "sun.max");
}

TEST(HomeChecklistTest, RowsAndHeadline) {
  struct Case {
    const char* name;
    dictation::Grants grants;
    ModelState model;
    bool tapRefuses;
    bool devices;
    std::vector<std::pair<QString, Trailing>> rows;
    const char* headline;
  };
  // The mic, ax and model rows are present in every case. The hotkey row joins only when both
  // grants are held and the tap refuses to start, and the input row only when no device is listed.
  // The headline counts what is still undone; a ready model counts as done even though its
  // trailing stays modelStatus. "Almost ready" both hides the checklist and allows dictation.
  const Case cases[] = {
      {"nothing granted, model idle",
       {false, false}, ModelState::idle(), false, true,
       {{"mic", Trailing::allowMicrophone}, {"ax", Trailing::allowAccessibility}, {"model", Trailing::modelStatus}},
       "3 things before you can dictate"},
      {"the tap does not run",
       {true, true}, ModelState::ready(), true, true,
       {{"mic", Trailing::allowed}, {"ax", Trailing::allowed}, {"model", Trailing::modelStatus},
        {"hotkey", Trailing::reinstallHotkey}},
       "One thing before you can dictate"},
      {"no input device",
       {true, true}, ModelState::ready(), false, false,
       {{"mic", Trailing::allowed}, {"ax", Trailing::allowed}, {"model", Trailing::modelStatus},
        {"input", Trailing::nothing}},
       "One thing before you can dictate"},
      {"the hotkey row needs both grants first",
       {false, true}, ModelState::ready(), true, true,
       {{"mic", Trailing::allowMicrophone}, {"ax", Trailing::allowed}, {"model", Trailing::modelStatus}},
       "One thing before you can dictate"},
      {"everything in order",
       {true, true}, ModelState::ready(), false, true,
       {{"mic", Trailing::allowed}, {"ax", Trailing::allowed}, {"model", Trailing::modelStatus}},
       "Almost ready"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuideRig rig;
    rig.rig.grants = c.grants;
    rig.rig.speech->current = c.model;
    rig.rig.tap.setRefusesStart(c.tapRefuses);
    if (!c.devices) rig.rig.devices->devices.clear();
    // Built last, since make() reads the grants, model, tap and device list set just above.
    rig.make();
    MainNavigation navigation;
    HomePresenter home({rig.controller(), navigation, {}, HomeClock().options()});
    std::vector<std::pair<QString, Trailing>> rows;
    for (const auto& item : home.checklist().items()) rows.emplace_back(item.id, item.trailing);
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(home.checklist().headline(), c.headline);
    EXPECT_EQ(home.checklist().shown(), std::string(c.headline) != "Almost ready");
    EXPECT_EQ(home.canDictate(), !home.checklist().shown());
  }
}

TEST_F(Home, ChecklistTitlesAndTheModelsStatus) {
  guide.rig.grants = {false, false};
  make();
  auto& list = home->checklist();
  const auto items = list.items();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].title, "Microphone access");
  EXPECT_EQ(items[1].title, "Accessibility access");
  EXPECT_EQ(items[2].title, "Speech model");
  EXPECT_EQ(list.modelState(), "idle");
  EXPECT_EQ(list.downloadTitle(), "Download (600 MB)");

  list.prepareModel();
  EXPECT_EQ(guide.rig.speech->prepares, 1);
  // speechBecomes pushes each model state through the rig, and the checklist reads it back.
  guide.speechBecomes(ModelState::downloading());
  EXPECT_EQ(list.modelState(), "downloading");
  EXPECT_EQ(list.progress(), 0);
  EXPECT_EQ(list.percent(), "0%");
  // 0.427 reads as "42%", so the percentage is truncated rather than rounded to 43.
  guide.speechBecomes(ModelState::downloading(0.427));
  EXPECT_EQ(list.percent(), "42%");
  guide.speechBecomes(ModelState::loading());
  EXPECT_EQ(list.modelState(), "loading");
  guide.speechBecomes(ModelState::failed("disk full"));
  EXPECT_EQ(list.modelState(), "failed");
  EXPECT_EQ(list.failure(), "disk full");
  // After a failure, prepareModel() runs a second prepare instead of being ignored.
  list.prepareModel();
  EXPECT_EQ(guide.rig.speech->prepares, 2) << "Try Again prepares afresh";

  // A grant made elsewhere ticks its row off at the next poll.
  QSignalSpy changed(&list, &SetupChecklist::changed);
  // Only the microphone grant changes, so only row 0 turns done.
  guide.grantsBecome(true, false);
  EXPECT_GE(changed.count(), 1);
  EXPECT_TRUE(list.items()[0].done);
  EXPECT_EQ(list.items()[0].trailing, Trailing::allowed);
}

TEST_F(Home, OpenInstallsTheHotkeyAgain) {
  // The tap refuses before make(), so the checklist starts with the hotkey row last.
  guide.rig.tap.setRefusesStart(true);
  make();
  ASSERT_EQ(rows().back().first, "hotkey");
  // Let the tap start so that reinstalling the hotkey succeeds.
  guide.rig.tap.setRefusesStart(false);
  QSignalSpy changed(&home->checklist(), &SetupChecklist::changed);
  home->checklist().reinstallHotkey();
  EXPECT_TRUE(controller().hotkeyAvailable());
  EXPECT_GE(changed.count(), 1);
  EXPECT_NE(rows().back().first, "hotkey") << "the row goes once the tap runs";
}

TEST_F(Home, TileTexts) {
  struct Case {
    const char* name;
    DictationStats::Days days;
    std::array<const char*, 4> values;
    std::array<const char*, 4> details;
  };
  // At 45 wpm, 450 words take 600 s to type; less the 120 s spoken that gives 480 s, "8 min". The
  // pace is 450 words over 2 min, 225 wpm, which is 5.0× 45. Ten words would take about 13 s to
  // type, so 600 s saves nothing, and the pace rounds to 1 wpm. 12,345 words take about 16,460 s;
  // less 600.2 s that is about 4.4 h. The pace is 12,345 over 10.003 min, about 1234 wpm, or
  // 27.4×. NaN, negative or infinite seconds count as 0: the pace shows a dash and all 10 min are
  // saved.
  const Case cases[] = {
      {"empty", {}, {"0", "0 min", "\u2013", "0 days"},
       {"0 this week", "vs typing at 45 wpm", "Shows after a dictation", "Best 0 days"}},
      {"450 words in 120 s", {{"2026-12-15", Day{3, 450, 120}}}, {"450", "8 min", "225 wpm", "1 day"},
       {"450 this week", "vs typing at 45 wpm", "5.0\u00D7 typing speed", "Best 1 day"}},
      {"slow speech saves nothing", {{"2026-12-14", Day{1, 10, 600}}}, {"10", "0 min", "1 wpm", "1 day"},
       {"10 this week", "vs typing at 45 wpm", "0.0\u00D7 typing speed", "Best 1 day"}},
      {"half a second is no recorded time", {{"2026-12-15", Day{1, 2, 0.5}}}, {"2", "0 min", "\u2013", "1 day"},
       {"2 this week", "vs typing at 45 wpm", "Shows after a dictation", "Best 1 day"}},
      {"grouped words, plain pace", {{"2026-12-01", Day{1, 12345, 600.2}}}, {"12,345", "4.4 h", "1234 wpm", "0 days"},
       {"0 this week", "vs typing at 45 wpm", "27.4\u00D7 typing speed", "Best 1 day"}},
      {"damaged totals read as 0",
       {{"2026-12-15", Day{1, 450, std::numeric_limits<double>::quiet_NaN()}}},
       {"450", "10 min", "\u2013", "1 day"},
       {"450 this week", "vs typing at 45 wpm", "Shows after a dictation", "Best 1 day"}},
      {"negative seconds read as 0", {{"2026-12-15", Day{1, 450, -90}}}, {"450", "10 min", "\u2013", "1 day"},
       {"450 this week", "vs typing at 45 wpm", "Shows after a dictation", "Best 1 day"}},
      {"infinite seconds read as 0",
       {{"2026-12-15", Day{1, 450, std::numeric_limits<double>::infinity()}}}, {"450", "10 min", "\u2013", "1 day"},
       {"450 this week", "vs typing at 45 wpm", "Shows after a dictation", "Best 1 day"}},
      {"a streak of twelve",
       [] {
         DictationStats::Days days;
         // Twelve days, 3 to 14 December, each with one word in one second. The pace is 12 words
         // over 0.2 min, 60 wpm, or 1.3×. The streak is 12 although today has nothing, and the
         // expected 6 this week matches the seven days ending today, 9 to 14 December.
         for (int d = 3; d <= 14; ++d) days[QDate(2026, 12, d).toString("yyyy-MM-dd").toStdString()] = Day{1, 1, 1};
         return days;
       }(),
       {"12", "0 min", "60 wpm", "12 days"},
       {"6 this week", "vs typing at 45 wpm", "1.3\u00D7 typing speed", "Best 12 days"}},
  };
  // One presenter serves every case; setDays replaces the statistics and the tiles are read afresh
  // each time.
  make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    controller().stats().setDays(c.days);
    const auto tiles = home->tiles().tiles();
    // Tiles are in the order Words, Time saved, Pace, Streak, as the icon and title check after
    // the loop confirms.
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(tiles[i].value, QString::fromUtf8(c.values[i])) << i;
      EXPECT_EQ(tiles[i].detail, QString::fromUtf8(c.details[i])) << i;
    }
  }
  const auto tiles = home->tiles().tiles();
  EXPECT_EQ(tiles[0].icon + "/" + tiles[1].icon + "/" + tiles[2].icon + "/" + tiles[3].icon,
            "textformat/clock/gauge.with.needle/flame");
  EXPECT_EQ(tiles[0].title + "/" + tiles[1].title + "/" + tiles[2].title + "/" + tiles[3].title,
            "Words/Time saved/Pace/Streak");
}

TEST(StatTilesTest, DurationsAndLocales) {
  // Both use UTC and differ only in locale, which changes the decimal separator.
  Formatters en{Formatters::Options{"en_US", "UTC", {}}};
  Formatters de{Formatters::Options{"de_DE", "UTC", {}}};
  struct Case {
    double seconds;
    const char* en;
    const char* de;
  };
  // Below an hour the time is rounded to whole minutes: 29 s gives 0 and 30 s gives 1. 3599 s
  // rounds to 60 min and stays in minutes. From 3600 s it shows hours with one decimal. NaN and
  // negative values give 0 min.
  for (const Case c : {Case{0, "0 min", "0 min"}, Case{29, "0 min", "0 min"}, Case{30, "1 min", "1 min"},
                       Case{480, "8 min", "8 min"}, Case{3569, "59 min", "59 min"}, Case{3599, "60 min", "60 min"},
                       Case{3600, "1.0 h", "1,0 h"}, Case{5400, "1.5 h", "1,5 h"},
                       Case{std::nan(""), "0 min", "0 min"}, Case{-60, "0 min", "0 min"}}) {
    EXPECT_EQ(StatTiles::format(c.seconds, en), c.en) << c.seconds;
    EXPECT_EQ(StatTiles::format(c.seconds, de), c.de) << c.seconds;
  }
  // Typing time at 45 wpm less the spoken time: 450 words take 600 s, minus 120 s gives 480 s.
  // Results never go below zero, even for negative word counts.
  EXPECT_EQ(StatTiles::savedSeconds(450, 120), 480);
  EXPECT_EQ(StatTiles::savedSeconds(10, 600), 0);
  EXPECT_EQ(StatTiles::savedSeconds(-450, 0), 0);
}

TEST_F(Home, TilesInGerman) {
  make("de_DE");
  // German groups digits with periods and uses decimal commas. 12,345 words take 16,460 s to type;
  // minus 120 s that is 16,340 s, about 4.54 h, shown as "4,5 h". 12,345 words over 2 min is
  // 6172.5, shown as 6173 wpm, and 6172.5 divided by 45 is about 137.2×.
  controller().stats().setDays({{"2026-12-15", Day{3, 12345, 120}}});
  const auto tiles = home->tiles().tiles();
  EXPECT_EQ(tiles[0].value, "12.345");
  EXPECT_EQ(tiles[0].detail, "12.345 this week");
  EXPECT_EQ(tiles[1].value, "4,5 h");
  EXPECT_EQ(tiles[2].value, "6173 wpm");
  EXPECT_EQ(tiles[2].detail, "137,2\u00D7 typing speed");
}

TEST_F(Home, RecentDictations) {
  make();
  auto& recent = home->recent();
  auto& history = controller().history();
  ASSERT_FALSE(history.isEnabled());
  EXPECT_FALSE(recent.historyEnabled());
  EXPECT_FALSE(recent.showsSeeAll());
  EXPECT_TRUE(recent.rowList().isEmpty());

  QSignalSpy changed(&recent, &RecentDictations::changed);
  // turnOn() both enables the history and stores the setting, and it emits changed.
  recent.turnOn();
  EXPECT_TRUE(history.isEnabled());
  EXPECT_TRUE(guide.rig.settings->get(settingKeys::historyEnabled));
  EXPECT_GE(changed.count(), 1);
  EXPECT_TRUE(recent.rowList().isEmpty()) << "on and empty";
  EXPECT_FALSE(recent.showsSeeAll());

  // Seven plain entries, then two more, all at 07:00, make nine in all. Rows list the newest first
  // and stop at five, which is what brings "See All".
  for (int i = 0; i < 7; ++i) {
    DictationHistory::Entry entry;
    entry.date = clock.at(2026, 12, 15, 7);
    entry.transcript = "raw " + std::to_string(i);
    history.record(entry);
  }
  DictationHistory::Entry cleaned;
  cleaned.date = clock.at(2026, 12, 15, 7);
  cleaned.transcript = "um the raw words";
  cleaned.modelOutput = "The cleaned words.";
  // A replacement reads as start, length and text: 4 and 7 cover "cleaned" in the model output,
  // giving "The fixed words.". The edited text is never shown.
  cleaned.replacements = {{4, 7, "fixed"}};
  cleaned.editedText = "The user's own words.";
  history.record(cleaned);
  DictationHistory::Entry plain;
  plain.date = clock.at(2026, 12, 15, 7);
  plain.transcript = "teh raw words";
  // The first replacement turns "teh" into "the". The second starts inside the first's range and
  // leaves the expected text unchanged.
  plain.replacements = {{0, 3, "the"}, {1, 1, "skipped"}};
  history.record(plain);

  const QVariantList rows = recent.rowList();
  ASSERT_EQ(rows.size(), 5) << "the five newest";
  EXPECT_TRUE(recent.showsSeeAll());
  EXPECT_EQ(rows[0].toMap()["text"], "the raw words") << "the transcript with its replacements";
  EXPECT_EQ(rows[1].toMap()["text"], "The fixed words.") << "the model output with its replacements, not the edit";
  EXPECT_EQ(rows[2].toMap()["text"], "raw 6");
  EXPECT_EQ(rows[4].toMap()["text"], "raw 4");
  // Recorded at 07:00 and read against the clock's 09:00.
  EXPECT_EQ(rows[0].toMap()["date"], "2 hr. ago");

  // copy() takes a row index; row 1 holds the cleaned entry's shown text. Index 5 is past the five
  // rows and copies nothing.
  recent.copy(1);
  EXPECT_EQ(copied, QStringList{"The fixed words."});
  recent.copy(5);
  EXPECT_EQ(copied.size(), 1) << "no sixth row";

  // showAll() switches navigation to history from whichever section was current.
  navigation.setSection(MainSection::dictionary);
  recent.showAll();
  EXPECT_EQ(navigation.section(), MainSection::history);
}

}  // namespace
}  // namespace parlune::testing
