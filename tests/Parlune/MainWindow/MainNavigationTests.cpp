/*
 * Checks the window-free parts of the main window's navigation: settings-tab names that must
 * survive a round trip, MainNavigation's section and tab changes with the signals they raise, and
 * the content the update footer gives for each updater state and check result. Each table-driven
 * test builds a fresh object per case and compares every field, and SCOPED_TRACE names the failing
 * case.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "Parlune/MainWindow/MainNavigation.hpp"
#include "Parlune/MainWindow/UpdateFooter.hpp"

namespace parlune::testing {
namespace {

TEST(SettingsTabTest, NamesRoundTripAndOthersGiveNoTab) {
  // Every tab must map to its name and back. Strings that differ only by case or a trailing space,
  // or that name no tab at all, must give an empty result.
  for (SettingsTab tab : kAllSettingsTabs) EXPECT_EQ(settingsTab(settingsTabName(tab)), tab);
  for (const char* other : {"", "General", "about ", "tone"}) EXPECT_FALSE(settingsTab(other)) << other;
}

// Who selects what, from Home/General; a write of the value held notifies nobody.
TEST(MainNavigationTest, WhoSelectsWhat) {
  struct Case {
    const char* name;
    MainSection startSection;
    SettingsTab startTab;
    // The action under test. It runs only after the start state is set, so only its own writes are
    // judged.
    void (*act)(MainNavigation&);
    MainSection section;
    SettingsTab tab;
    int notifications;
  };
  // Index 3 of the tab bar is the privacy tab. The out-of-range indices 5 and -1 must change
  // nothing and notify nobody.
  const Case cases[] = {
      {"a sidebar row", MainSection::home, SettingsTab::general,
       [](MainNavigation& n) { n.setSection(MainSection::snippets); }, MainSection::snippets, SettingsTab::general, 1},
      {"the selected row again", MainSection::history, SettingsTab::general,
       [](MainNavigation& n) { n.setSection(MainSection::history); }, MainSection::history, SettingsTab::general, 0},
      {"Ctrl+, from another section keeps the tab", MainSection::home, SettingsTab::models,
       [](MainNavigation& n) { n.showSettings(); }, MainSection::settings, SettingsTab::models, 1},
      {"Ctrl+, on the settings", MainSection::settings, SettingsTab::shortcut,
       [](MainNavigation& n) { n.showSettings(); }, MainSection::settings, SettingsTab::shortcut, 0},
      {"Privacy Settings…", MainSection::history, SettingsTab::general,
       [](MainNavigation& n) { n.showPrivacySettings(); }, MainSection::settings, SettingsTab::privacy, 2},
      {"the tab bar", MainSection::settings, SettingsTab::general,
       [](MainNavigation& n) { n.setSettingsTabIndex(3); }, MainSection::settings, SettingsTab::privacy, 1},
      {"an index out of range", MainSection::home, SettingsTab::general,
       [](MainNavigation& n) { n.setSectionIndex(5); n.setSettingsTabIndex(-1); }, MainSection::home,
       SettingsTab::general, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MainNavigation n;
    // Checked for every case because each case starts from a new navigation, so these are the
    // defaults every start state is written over.
    EXPECT_EQ(n.section(), MainSection::home);
    EXPECT_EQ(n.settingsTab(), SettingsTab::general);
    n.setSection(c.startSection);
    n.setSettingsTab(c.startTab);
    // The spies attach after the start state is written, so the setup's own changes are not
    // counted. For example, "Privacy Settings…" from History counts 2: one section change and one
    // tab change.
    QSignalSpy sections(&n, &MainNavigation::sectionChanged);
    QSignalSpy tabs(&n, &MainNavigation::settingsTabChanged);
    c.act(n);
    EXPECT_EQ(n.section(), c.section);
    EXPECT_EQ(n.settingsTab(), c.tab);
    // The two signal counts are summed, so a case fixes how many notifications fire in all, not
    // which signal fired.
    EXPECT_EQ(sections.count() + tabs.count(), c.notifications);
  }
}

TEST(UpdateFooterTest, StatesAndTooltips) {
  using S = UpdateController::State;
  using R = UpdateController::CheckResult;
  // The tooltip of every check-button state except a failure. A failed check shows its own message
  // as the tooltip instead.
  const QString daily = "Parlune checks daily and downloads updates in the background.";
  using K = FooterContent::Kind;
  struct Case {
    const char* name;
    S state;
    std::optional<R> result;
    bool available;
    K kind;
    QString title, subtitle, symbol, tint, tooltip;
    bool spinner;
  };
  // A default State with availability false gives a plain version row, whatever the result.
  // Checking and downloading rows show a spinner and no symbol.
  const Case cases[] = {
      {"checking", {S::Kind::checking, ""}, {}, true, K::row, "Checking for updates…", "Parlune 1.2", "", "", "", true},
      {"downloading", {S::Kind::downloading, "1.3"}, {}, true, K::row, "Downloading 1.3…", "Installs when it's ready",
       "", "", "", true},
      {"unavailable", {}, {}, false, K::row, "Parlune 1.2", "", "info.circle", "secondary", "", false},
      {"unavailable ignores results", {}, R{R::Kind::failed, "x"}, false, K::row, "Parlune 1.2", "", "info.circle",
       "secondary", "", false},
      {"no result yet", {}, {}, true, K::checkButton, "Check for updates", "Parlune 1.2",
       "arrow.triangle.2.circlepath", "secondary", daily, false},
      {"up to date", {}, R{R::Kind::upToDate, ""}, true, K::checkButton, "You're up to date", "Parlune 1.2",
       "checkmark.circle.fill", "green", daily, false},
      {"failed", {}, R{R::Kind::failed, "The feed is unreachable"}, true, K::checkButton,
       "Couldn't check — try again", "Parlune 1.2", "exclamationmark.triangle.fill", "orange",
       "The feed is unreachable", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The version passed is "1.2", so the cases expect "Parlune 1.2" wherever the version shows.
    const FooterContent f = footerContent(c.state, c.result, c.available, "1.2");
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_EQ(f.title, c.title);
    EXPECT_EQ(f.subtitle, c.subtitle);
    EXPECT_EQ(f.symbol, c.symbol);
    EXPECT_EQ(f.symbolTint, c.tint);
    EXPECT_EQ(f.tooltip, c.tooltip);
    EXPECT_EQ(f.spinner, c.spinner);
  }
  // The ready-to-install state is checked on its own because it gives a card carrying the new
  // version rather than a row.
  const FooterContent ready = footerContent({S::Kind::readyToInstall, "1.3"}, {}, true, "1.2");
  EXPECT_EQ(ready.kind, K::readyCard);
  EXPECT_EQ(ready.readyVersion, "1.3");
  EXPECT_EQ(footerContent({}, {}, false, "").title, "Parlune ") << "no version: the name alone";
}

}  // namespace
}  // namespace parlune::testing
