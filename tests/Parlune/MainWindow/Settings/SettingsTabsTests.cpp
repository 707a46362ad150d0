// First: the monitor has a member named like Qt's `emit` keyword macro.
#include "tests/Parlune/Onboarding/GuideRig.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <utility>

#include "Parlune/Cleanup/Destination.hpp"
#include "Parlune/Hotkey/HotkeyRecorderView.hpp"
#include "Parlune/MainWindow/Settings/GeneralSettingsPresenter.hpp"
#include "Parlune/MainWindow/Settings/GlobeKeyWarning.hpp"
#include "Parlune/MainWindow/Settings/ModelsSettingsPresenter.hpp"
#include "Parlune/MainWindow/Settings/PrivacySettingsPresenter.hpp"
#include "Parlune/MainWindow/Settings/SettingsTabPresenters.hpp"
#include "Parlune/MainWindow/Settings/ShortcutSettingsPresenter.hpp"
#include "Parlune/Onboarding/ModelRow.hpp"
#include "Platform/Desktop/ApplicationIdentity.hpp"

namespace parlune::testing {
namespace {

// Each test gets a fresh rig from guide.make(). Members initialise in declaration order, so guide
// must stay first: controller and settings both reach into it. settings is the rig's store, which
// the tests read to see which keys a presenter wrote.
struct SettingsTabs : ::testing::Test {
  GuideRig guide;
  DictationController& controller = guide.make();
  Settings& settings = *guide.rig.settings;
};

// makeSettingsTabPresenter is called for every tab in kAllSettingsTabs with no parent, so the
// unique_ptr owns each presenter and deletes it before the next iteration. Only the about tab may
// yield null. Every other tab must yield a presenter, and settingsTabName labels any failure.
TEST_F(SettingsTabs, FactoryMakesEveryTabButAbout) {
  platform::FakeWorkspace workspace;
  for (const auto tab : kAllSettingsTabs) {
    std::unique_ptr<QObject> presenter(makeSettingsTabPresenter(tab, {controller, workspace}, nullptr));
    EXPECT_EQ(presenter == nullptr, tab == SettingsTab::about) << settingsTabName(tab);
  }
}

// On an untouched profile the first entry of each list is selected. Microphone entry 0 names the
// fake default device in parentheses. The first two tone rows (Email, Work chat) default to formal
// and the other three to casual.
TEST_F(SettingsTabs, GeneralShowsTheDefaultsOfAnEmptyProfile) {
  GeneralSettingsPresenter general(controller, guide.rig.workspace);
  EXPECT_FALSE(general.loginOn());
  EXPECT_TRUE(general.cleanupEnabled());
  EXPECT_EQ(general.engineTitles(), QStringList{"Tesselor (on-device)"});  // only engines supported here
  EXPECT_EQ(general.engineIndex(), 0);
  EXPECT_EQ(general.microphoneIndex(), 0);
  EXPECT_EQ(general.microphoneTitles().value(0), "System Default (Desk mic)");
  EXPECT_EQ(general.themeIndex(), 0);
  EXPECT_EQ(general.positionIndex(), 0);
  EXPECT_FALSE(general.soundsEnabled());
  EXPECT_EQ(general.soundThemeTitles().value(general.soundThemeIndex()), "Bell");
  QStringList tones;
  // Reads each row's "formal" flag from its variant map, so the expected list below follows the
  // row order the presenter builds.
  for (const auto& row : general.toneRows()) tones << (row.toMap()["formal"].toBool() ? "formal" : "casual");
  EXPECT_EQ(tones, (QStringList{"formal", "formal", "casual", "casual", "casual"}));
}

// Each control stores a string or bool under its own key. Theme entry 2 is stored as "dark" and
// position entry 1 as "top".
TEST_F(SettingsTabs, GeneralControlsWriteTheirKeys) {
  GeneralSettingsPresenter general(controller, guide.rig.workspace);
  general.chooseTheme(2);
  EXPECT_EQ(settings.get(settingKeys::appTheme), "dark");
  general.choosePosition(1);
  EXPECT_EQ(settings.get(settingKeys::hudPosition), "top");
  general.setSoundsEnabled(true);
  EXPECT_TRUE(settings.get(settingKeys::soundCuesEnabled));
  // Clearing the recorded cues here means that only the cue played by choosing a sound theme is
  // counted. That cue plays because sounds were just switched on (compare
  // SoundRowDoesNothingWhileSoundsAreOff).
  guide.rig.cues.clear();
  general.chooseSoundTheme(0);
  EXPECT_EQ(settings.get(settingKeys::soundCueTheme), "soft");
  // The new theme's start cue, once.
  EXPECT_EQ(guide.rig.cues, std::vector<SoundCues::Cue>{SoundCues::Cue::start});
  general.setCleanupEnabled(false);
  EXPECT_FALSE(settings.get(settingKeys::cleanupEnabled));
  // With cleanup off the availability note is empty, unlike the engine note checked in
  // ToneFooterAndAvailabilityFollowTheCleaner.
  EXPECT_EQ(general.availabilityNote(), "");
}

// No screen here has a camera housing, so the notch position draws the top capsule: the picker
// names it so, and a stored "notch" stays until another position is chosen.
TEST_F(SettingsTabs, GeneralNamesTheNotchPositionForWhatItDoesHere) {
  // Only two positions are offered, so a stored notch value has no entry of its own.
  GeneralSettingsPresenter general(controller, guide.rig.workspace);
  EXPECT_EQ(general.positionTitles(), (QStringList{"Bottom of screen", "Top of screen"}));
  // The position is set through the controller, not the picker; notch then reads back as index 1,
  // the top entry.
  controller.setHudPosition(HUDPosition::notch);
  EXPECT_EQ(general.positionIndex(), 1);
  // Choosing the entry already shown must not overwrite "notch" with "top".
  general.choosePosition(1);
  EXPECT_EQ(settings.get(settingKeys::hudPosition), "notch") << "the shown entry again changes nothing";
  // Index 2 is past the two titles and is ignored.
  general.choosePosition(2);
  EXPECT_EQ(settings.get(settingKeys::hudPosition), "notch") << "no third entry";
  // Leaving the notch and coming back through index 1 stores "top", so "notch" cannot be chosen
  // from this picker.
  general.choosePosition(0);
  EXPECT_EQ(settings.get(settingKeys::hudPosition), "bottom");
  EXPECT_EQ(general.positionIndex(), 0);
  general.choosePosition(1);
  EXPECT_EQ(settings.get(settingKeys::hudPosition), "top");
}

// Each tone row's examples are applications of this desktop, as their windows name themselves
// (WM_CLASS instance and class), that the identity and destination tables send to that row.
TEST_F(SettingsTabs, ToneRowsNameApplicationsThisDesktopRecognises) {
  // Maps each example name shown in a row to the (instance, class) pair its window reports, in the
  // argument order identifyApplication takes them.
  GeneralSettingsPresenter general(controller, guide.rig.workspace);
  const std::map<QString, std::pair<const char*, const char*>> windows = {
      {"Thunderbird", {"Mail", "thunderbird"}},
      {"Evolution", {"evolution", "Evolution"}},
      {"Geary", {"geary", "Geary"}},
      {"KMail", {"kmail", "kmail"}},
      {"Slack", {"slack", "Slack"}},
      {"Teams", {"teams-for-linux", "teams-for-linux"}},
      {"Element", {"element", "Element"}},
      {"Mattermost", {"mattermost", "Mattermost"}},
      {"Signal", {"signal", "Signal"}},
      {"WhatsApp", {"zapzap", "ZapZap"}},
      {"Discord", {"discord", "discord"}},
      {"Telegram", {"telegram-desktop", "TelegramDesktop"}},
      {"Obsidian", {"obsidian", "obsidian"}},
      {"Joplin", {"@joplinapp-desktop", "Joplin"}},
      {"Logseq", {"logseq", "Logseq"}},
      {"Gnote", {"gnote", "Gnote"}},
  };
  const QVariantList rows = general.toneRows();
  // There is one tone row per destination, in allDestinations order, which the index loop below
  // relies on.
  ASSERT_EQ(rows.size(), static_cast<qsizetype>(allDestinations.size()));
  QStringList titles, apps;
  for (const auto& row : rows) {
    titles << row.toMap()["title"].toString();
    apps << row.toMap()["apps"].toString();
  }
  EXPECT_EQ(titles, (QStringList{"Email", "Work chat", "Personal chat", "Notes", "Other apps"}));
  EXPECT_EQ(apps, (QStringList{"Thunderbird, Evolution, Geary, KMail", "Slack, Teams, Element, Mattermost",
                               "Signal, WhatsApp, Discord, Telegram", "Obsidian, Joplin, Logseq, Gnote",
                               "Everything else, including code editors"}));
  // i + 1 stops before the last row, whose text describes the fallback rather than listing
  // applications.
  for (size_t i = 0; i + 1 < allDestinations.size(); ++i) {
    // Row texts are joined with ", ", so splitting on it recovers each example name.
    for (const QString& name : apps[static_cast<qsizetype>(i)].split(", ")) {
      SCOPED_TRACE(name.toStdString());
      const auto window = windows.find(name);
      ASSERT_NE(window, windows.end()) << "a window to look the example up by";
      // The third argument is left empty so that the identity comes from the two window names
      // alone. destinationFor must then place it in the row that listed it.
      const auto identity = platform::identifyApplication(window->second.first, window->second.second, std::nullopt);
      EXPECT_EQ(destinationFor(identity.applicationID, std::nullopt), allDestinations[i])
          << identity.applicationID.value_or("(none)");
    }
  }
}

// With sounds off, choosing a theme neither stores it nor plays anything. Previewing also plays
// nothing, even after the fake scheduler is advanced far enough for delayed cues to fire.
TEST_F(SettingsTabs, SoundRowDoesNothingWhileSoundsAreOff) {
  GeneralSettingsPresenter general(controller, guide.rig.workspace);
  general.chooseSoundTheme(0);
  general.previewSounds();
  guide.rig.scheduler.advance(std::chrono::seconds(3));
  EXPECT_TRUE(guide.rig.cues.empty());
  EXPECT_FALSE(settings.contains(settingKeys::soundCueTheme));
}

// Email defaults to formal. Setting it casual stores "casual" under the tone key for "email".
// Setting it back removes the key instead of storing "formal".
TEST_F(SettingsTabs, ToneStoresOnlyWhatDiffersFromTheDefault) {
  GeneralSettingsPresenter general(controller, guide.rig.workspace);
  ASSERT_TRUE(general.toneAvailable());
  general.setTone(0, false);
  EXPECT_EQ(settings.get(settingKeys::tone, "email"), std::optional<std::string>("casual"));
  general.setTone(0, true);
  EXPECT_FALSE(settings.get(settingKeys::tone, "email").has_value());
}

// Tone is available only with cleanup enabled and the dictationModel engine. The footer explains
// which condition is missing, and "cleanup off" wins over the wrong engine.
TEST_F(SettingsTabs, ToneFooterAndAvailabilityFollowTheCleaner) {
  GeneralSettingsPresenter general(controller, guide.rig.workspace);
  struct Case {
    bool enabled;
    TextCleaner::Engine engine;
    bool available;
    const char* footer;
  };
  const char* const available =
      "Formal fixes grammar and spelling and writes out words like \u201cgonna\u201d, keeping your wording. "
      "Casual keeps the way you talk. Email is also laid out with its greeting and sign-off on their own lines.";
  // Each case is copied by value. The cases end on appleIntelligence with cleanup on, which is the
  // state the checks after the loop see.
  for (const Case c : {Case{true, TextCleaner::Engine::dictationModel, true, available},
                       Case{false, TextCleaner::Engine::dictationModel, false, "Turn on cleanup to set a tone."},
                       Case{false, TextCleaner::Engine::appleIntelligence, false, "Turn on cleanup to set a tone."},
                       Case{true, TextCleaner::Engine::appleIntelligence, false, "Tone works with Tesselor only."}}) {
    // The engine is set before the enabled flag, so each case's checks see both values together.
    controller.cleaner().setEngine(c.engine);
    controller.cleaner().setIsEnabled(c.enabled);
    EXPECT_EQ(general.toneAvailable(), c.available);
    EXPECT_EQ(general.toneFooter(), QString::fromUtf8(c.footer));
  }
  // Disabled rows keep their tone and take no change.
  general.setTone(0, false);
  // The email tone key is still absent, so setTone had no effect while tone was unavailable.
  EXPECT_FALSE(settings.get(settingKeys::tone, "email").has_value());
  // The system model is not here: the note gives its reason.
  EXPECT_EQ(general.availabilityNote(), "not here. Pasting raw transcripts until it's ready.");
}

// Entry 1 selects the fake device "uid-7". Entry 0 clears the selection (nullopt) rather than
// naming the default device.
TEST_F(SettingsTabs, MicrophoneEntriesFollowTheDevices) {
  GeneralSettingsPresenter general(controller, guide.rig.workspace);
  general.chooseMicrophone(1);
  EXPECT_EQ(guide.rig.devices->selected, std::optional<std::string>("uid-7"));
  EXPECT_EQ(general.microphoneIndex(), 1);
  general.chooseMicrophone(0);
  EXPECT_EQ(guide.rig.devices->selected, std::nullopt);
  // Dropping the default device and firing the change callback rebuilds the titles. Entry 0 then
  // loses its parenthesised device name.
  guide.rig.devices->defaultDevice.reset();
  guide.rig.devices->onChanged();
  EXPECT_EQ(general.microphoneTitles().value(0), "System Default");
}

// openLoginItems asks the fake workspace to open exactly one URL. It must be a file URL (rfind at
// position 0 tests the prefix) whose path contains an autostart folder.
TEST_F(SettingsTabs, OpenLoginItemsOpensTheAutostartFolder) {
  GeneralSettingsPresenter general(controller, guide.rig.workspace);
  general.openLoginItems();
  ASSERT_EQ(guide.rig.workspace.openedURLs.size(), 1u);
  const auto& url = guide.rig.workspace.openedURLs[0];
  EXPECT_EQ(url.rfind("file:///", 0), 0u) << url;
  EXPECT_NE(url.find("/autostart"), std::string::npos) << url;
}

// registerApp returns an error string, which the presenter shows as the login error. unregisterApp
// returns nullopt and the status stays notRegistered, so a refused registration never reads as on.
struct RefusingLoginItems final : LaunchAtLogin::Service {
  LaunchAtLogin::Status status() const override { return LaunchAtLogin::Status::notRegistered; }
  std::optional<std::string> registerApp() override { return "no autostart folder"; }
  std::optional<std::string> unregisterApp() override { return std::nullopt; }
};

// A plain test rather than the fixture, because the login service has to be in deps before
// guide.make() builds the controller.
TEST(SettingsTabsLogin, RefusedChangeAlertsAndKeepsTheReportedStatus) {
  GuideRig guide;
  guide.rig.deps.loginItems = std::make_unique<RefusingLoginItems>();
  auto& controller = guide.make();
  GeneralSettingsPresenter general(controller, guide.rig.workspace);
  general.setLoginEnabled(true);
  // The switch follows the service's reported status, so after the refusal it reads off.
  EXPECT_FALSE(general.loginOn());
  EXPECT_TRUE(general.showsLoginError());
  EXPECT_EQ(general.loginError(), "no autostart folder");
  general.dismissLoginError();
  EXPECT_FALSE(general.showsLoginError());
  // Dismissing clears the error on the controller's launchAtLogin as well as the presenter's flag.
  EXPECT_FALSE(controller.launchAtLogin().error());
}

// An autostart entry the desktop turned off shows the approval row under a switch still on.
TEST(SettingsTabsLogin, AnEntryTheDesktopTurnedOffAsksToAllowItAgain) {
  // The entry file is written before make(), so the controller reads its status at start.
  GuideRig guide;
  const auto folder = guide.rig.dir / "autostart";
  auto service = std::make_unique<XdgAutostartService>(folder, "/usr/bin/parlune");
  std::filesystem::create_directories(folder);
  // Writes the service's own entry text, then appends the desktop's disabled flag after it.
  std::ofstream(service->entryPath()) << service->entry() << "X-GNOME-Autostart-enabled=false\n";
  guide.rig.deps.loginItems = std::move(service);
  auto& controller = guide.make();
  GeneralSettingsPresenter general(controller, guide.rig.workspace);
  EXPECT_TRUE(general.loginOn());
  EXPECT_TRUE(general.showsApprovalRow());
  // Switching off hides the approval row.
  general.setLoginEnabled(false);
  EXPECT_FALSE(general.showsApprovalRow());
  // Switching back on rewrites the entry without the disabled flag, so the row stays hidden.
  general.setLoginEnabled(true);
  EXPECT_TRUE(general.loginOn());
  EXPECT_FALSE(general.showsApprovalRow()) << "Parlune's own entry is on again";
}

// The cleanup row's detail begins with the current engine's name. With the dictationModel engine
// and cleanup off, the row reads as not downloaded.
TEST_F(SettingsTabs, ModelsRowsFollowTheEngineAndTurnCleanupOn) {
  ModelsSettingsPresenter models(controller, nullptr, &guide.formatters);
  EXPECT_EQ(models.cleanupModelRow().detail().left(8), "Tesselor");
  controller.cleaner().setEngine(TextCleaner::Engine::appleIntelligence);
  EXPECT_TRUE(models.cleanupModelRow().detail().startsWith("Apple Intelligence"));
  controller.cleaner().setEngine(TextCleaner::Engine::dictationModel);
  controller.cleaner().setIsEnabled(false);
  EXPECT_EQ(models.cleanupModelRow().status().kind, ModelRow::Status::Kind::notDownloaded);
  // Downloading from the cleanup row also turns cleanup on, both in the cleaner and in the stored
  // setting.
  models.cleanupModelRow().download();
  EXPECT_TRUE(controller.cleaner().isEnabled());
  EXPECT_TRUE(settings.get(settingKeys::cleanupEnabled));
  // Downloading the speech model calls prepare on the fake speech engine exactly once more.
  const int before = guide.rig.speech->prepares;
  models.speechModelRow().download();
  EXPECT_EQ(guide.rig.speech->prepares, before + 1);
}

// monitor is taken outside the scope so it can be checked after the presenter is destroyed.
TEST_F(SettingsTabs, ShortcutSuspendsTheMonitorWhileRecording) {
  auto& monitor = controller.hotkeyMonitor();
  {
    ShortcutSettingsPresenter shortcut(controller);
    // change() starts recording and suspends the hotkey monitor, so the keys pressed to record are
    // not taken as dictation. cancel() resumes it and leaves the hotkey as it was.
    shortcut.change();
    EXPECT_TRUE(shortcut.recording());
    EXPECT_TRUE(monitor.isSuspended());
    const Hotkey before = controller.hotkey();
    shortcut.recorderView()->cancel();
    EXPECT_FALSE(shortcut.recording());
    EXPECT_FALSE(monitor.isSuspended());
    EXPECT_EQ(controller.hotkey(), before);

    shortcut.change();
    // disappeared() ends recording in the same way as cancel().
    shortcut.disappeared();  // another tab, or the window closed
    EXPECT_FALSE(monitor.isSuspended());
    EXPECT_FALSE(shortcut.recording());

    shortcut.change();
    // finish() applies the new hotkey and stores it under dictationHotkey.
    shortcut.finish(Hotkey(Hotkey::Modifiers::shift | Hotkey::Modifiers::command));
    EXPECT_EQ(controller.hotkey().modifiers, Hotkey::Modifiers::shift | Hotkey::Modifiers::command);
    EXPECT_TRUE(settings.contains(settingKeys::dictationHotkey));
    // Recording starts again and the presenter is destroyed while it runs; its destructor must
    // resume the monitor.
    shortcut.change();
  }
  // Gone while recording: the monitor runs again.
  EXPECT_FALSE(monitor.isSuspended());
}

TEST_F(SettingsTabs, ShortcutHandsFreeAndSilence) {
  ShortcutSettingsPresenter shortcut(controller);
  // The default stop is the third entry, After 10 seconds. Entry 4 stores 30.
  EXPECT_EQ(shortcut.silenceIndex(), 2);
  EXPECT_EQ(shortcut.silenceTitles(), (QStringList{"Never", "After 5 seconds", "After 10 seconds", "After 20 seconds",
                                                   "After 30 seconds"}));
  shortcut.chooseSilence(4);
  EXPECT_EQ(settings.get(settingKeys::handsFreeSilenceStop), 30);
  // With hands-free off, the footer describes hold-to-talk only, and silence choices are ignored.
  shortcut.setHandsFreeEnabled(false);
  EXPECT_FALSE(settings.get(settingKeys::handsFreeEnabled));
  EXPECT_EQ(shortcut.footer(), "Hold the shortcut to dictate, and let go to paste. Esc cancels.");
  shortcut.chooseSilence(0);  // disabled: keeps its value
  EXPECT_EQ(controller.handsFreeSilenceStop(), 30);
  // 7 seconds matches no entry, so silenceIndex reports -1.
  controller.setHandsFreeSilenceStop(7);
  EXPECT_EQ(shortcut.silenceIndex(), -1);
}

// The warning reads the system's behaviour through the lambda. It shows only when the hotkey is fn
// alone, not fn with control. reread() queries the lambda again so a changed answer is picked up.
TEST_F(SettingsTabs, GlobeWarningOnlyForFnAloneAndWhileTheSystemActs) {
  bool systemActs = true;
  GlobeKeyWarning warning([&] { return systemActs; });
  ShortcutSettingsPresenter shortcut(controller, nullptr, &warning);
  EXPECT_FALSE(shortcut.showsGlobeWarning());
  controller.setHotkey(Hotkey(Hotkey::Modifiers::fn | Hotkey::Modifiers::control));
  EXPECT_FALSE(shortcut.showsGlobeWarning());
  controller.setHotkey(Hotkey(Hotkey::Modifiers::fn));
  EXPECT_TRUE(shortcut.showsGlobeWarning());
  EXPECT_TRUE(warning.systemActs());
  systemActs = false;  // "Do Nothing" chosen, then back in the application
  warning.reread();
  EXPECT_FALSE(warning.systemActs());
}

// Turning history off while entries exist first asks for confirmation. The switch still reads on
// meanwhile, and the message counts the entries.
TEST_F(SettingsTabs, PrivacyHistorySwitchAsksFirstWithEntries) {
  auto& history = controller.history();
  PrivacySettingsPresenter privacy(controller);
  privacy.setHistoryEnabled(true);
  for (int i = 0; i < 3; ++i) history.record(DictationHistory::Entry{});
  privacy.setHistoryEnabled(false);
  EXPECT_TRUE(privacy.historyEnabled());
  EXPECT_TRUE(privacy.confirmingHistoryOff());
  EXPECT_EQ(privacy.historyOffMessage(), "All 3 saved dictations will be deleted.");
  // Dismissing keeps history on and all three entries.
  privacy.dismissConfirmation();  // Escape
  EXPECT_TRUE(history.isEnabled());
  EXPECT_EQ(history.entries().size(), 3u);

  privacy.setHistoryEnabled(false);
  // Confirming turns history off, empties it, stores false and removes History.json under the
  // rig's Parlune folder, with no alert.
  privacy.confirmHistoryOff();
  EXPECT_FALSE(history.isEnabled());
  EXPECT_TRUE(history.entries().empty());
  EXPECT_FALSE(settings.get(settingKeys::historyEnabled));
  EXPECT_FALSE(std::filesystem::exists(guide.rig.dir / "Parlune" / "History.json"));
  EXPECT_EQ(privacy.alertTitle(), "");

  // Without entries it goes off at once.
  privacy.setHistoryEnabled(true);
  privacy.setHistoryEnabled(false);
  EXPECT_FALSE(privacy.confirmingHistoryOff());
  EXPECT_FALSE(history.isEnabled());
}

// A stats reset can be asked for only once a dictation is counted; before that askStatsReset shows
// no confirmation.
TEST_F(SettingsTabs, PrivacyStatsResetIsConfirmedAndOnlyWithDictations) {
  auto& stats = controller.stats();
  PrivacySettingsPresenter privacy(controller);
  EXPECT_FALSE(privacy.canResetStats());
  privacy.askStatsReset();
  EXPECT_FALSE(privacy.confirmingStatsReset());
  // One add call counts as one dictation, which a dismissed confirmation keeps and a confirmed one
  // clears.
  stats.add(4, 2.0, std::chrono::system_clock::now());
  EXPECT_TRUE(privacy.canResetStats());
  privacy.askStatsReset();
  privacy.dismissConfirmation();
  EXPECT_EQ(stats.totalDictations(), 1);
  privacy.askStatsReset();
  privacy.confirmStatsReset();
  EXPECT_EQ(stats.totalDictations(), 0);
  EXPECT_FALSE(privacy.canResetStats());
}

// flush() writes History.json. Replacing it with a non-empty folder makes the deletion on confirm
// fail.
TEST_F(SettingsTabs, PrivacyAlertsAFailedDeletion) {
  auto& history = controller.history();
  PrivacySettingsPresenter privacy(controller);
  privacy.setHistoryEnabled(true);
  history.record(DictationHistory::Entry{});
  history.flush();
  // A folder where the file should be cannot be deleted as a file.
  const auto file = guide.rig.dir / "Parlune" / "History.json";
  std::filesystem::remove(file);
  std::filesystem::create_directories(file / "inside");
  privacy.setHistoryEnabled(false);
  privacy.confirmHistoryOff();
  // The failure surfaces as an alert with a fixed title and a non-empty message. dismissAlert
  // clears the title.
  EXPECT_EQ(privacy.alertTitle(), "Couldn't delete saved dictations");
  EXPECT_FALSE(privacy.alertMessage().isEmpty());
  privacy.dismissAlert();
  EXPECT_EQ(privacy.alertTitle(), "");
}

TEST_F(SettingsTabs, PrivacyFooterNamesTheHotkey) {
  PrivacySettingsPresenter privacy(controller);
  controller.setHotkey(Hotkey(Hotkey::Modifiers::shift | Hotkey::Modifiers::command));
  // The footer must contain the hotkey's symbol string, so changing the hotkey changes the footer
  // text.
  EXPECT_TRUE(privacy.permissionsFooter().contains(QString::fromStdString(controller.hotkey().symbols())));
}

}  // namespace
}  // namespace parlune::testing
