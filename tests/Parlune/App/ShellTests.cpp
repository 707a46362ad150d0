/*
 * Tests for shell parts of the app: theme settings and brand colours, the LaunchAtLogin switch
 * over a scripted service and over the XDG autostart service, and UpdateController over a scripted
 * Updater. Files go into TempDir folders and time moves only through ManualScheduler, so each case
 * runs alone and in full. The XDG tests write desktop entries into fake user and system folders,
 * then read the status back. The updater tests drive the update cycle by hand and check the
 * controller's state, its result and its log lines.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Parlune/Dictation/AppTheme.hpp"
#include "Parlune/Dictation/LaunchAtLogin.hpp"
#include "Parlune/Shared/ManualScheduler.hpp"
#include "Parlune/Shared/Settings.hpp"
#include "Parlune/Shared/UI/BrandColour.hpp"
#include "Parlune/Updates/UpdateController.hpp"
#include "Base/Environment.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/TempDir.hpp"

namespace parlune {
namespace {

// Unknown stored values ("Dark" in the wrong case, an unknown word, or empty) parse to nothing and
// read back as the system theme. Each theme saves as its raw value and reads back unchanged.
TEST(AppThemeTest, StoredFormAndDefaults) {
  testing::TempDir dir;
  Settings settings(dir / "settings.json");
  EXPECT_EQ(savedAppTheme(settings), AppTheme::system);
  for (const char* raw : {"Dark", "night", ""}) {
    settings.set(settingKeys::appTheme, raw);
    EXPECT_EQ(savedAppTheme(settings), AppTheme::system) << raw;
    EXPECT_FALSE(appThemeFromRaw(raw));
  }
  for (AppTheme theme : allAppThemes) {
    save(theme, settings);
    EXPECT_EQ(settings.get(settingKeys::appTheme), rawValue(theme));
    EXPECT_EQ(savedAppTheme(settings), theme);
  }
  EXPECT_EQ(brandTextColour(true), (BrandColour{0.36, 0.79, 0.65, 1.0}));
  EXPECT_EQ(brandTextColour(false), (BrandColour{0.06, 0.43, 0.34, 1.0}));
}

// A failure makes both register and unregister return the message and leave current untouched;
// afterRegister picks the status a successful register gives.
struct ScriptedLoginItems final : LaunchAtLogin::Service {
  LaunchAtLogin::Status current = LaunchAtLogin::Status::notRegistered;
  LaunchAtLogin::Status afterRegister = LaunchAtLogin::Status::enabled;
  std::optional<std::string> failure;
  LaunchAtLogin::Status status() const override { return current; }
  std::optional<std::string> registerApp() override {
    if (failure) return failure;
    current = afterRegister;
    return std::nullopt;
  }
  std::optional<std::string> unregisterApp() override {
    if (failure) return failure;
    current = LaunchAtLogin::Status::notRegistered;
    return std::nullopt;
  }
};

// The first error is kept: a later success does not clear it. After a failed unregister, status is
// read again from the service and stays enabled. refresh() picks up current set directly on the
// fake.
TEST(LaunchAtLoginTest, RegistersRecordsFailuresAndKeepsTheFirst) {
  auto service = std::make_unique<ScriptedLoginItems>();
  auto* s = service.get();
  LaunchAtLogin login(std::move(service));
  EXPECT_FALSE(login.isOn());
  login.setEnabled(true);
  EXPECT_EQ(login.status(), LaunchAtLogin::Status::enabled);
  EXPECT_FALSE(login.error());

  // Every call fails from here until the failure is reset.
  s->failure = "read-only folder";
  login.setEnabled(false);
  EXPECT_EQ(login.error(), "read-only folder");
  EXPECT_EQ(login.status(), LaunchAtLogin::Status::enabled) << "re-read after the failure";
  s->failure.reset();
  s->afterRegister = LaunchAtLogin::Status::requiresApproval;
  s->current = LaunchAtLogin::Status::notRegistered;
  login.refresh();
  login.setEnabled(true);
  EXPECT_EQ(login.error(), "read-only folder") << "a success does not clear the earlier failure";
  EXPECT_TRUE(login.isOn());
}

// An executable path with a space and a double quote must come out as one quoted Exec value with
// the inner quote backslash-escaped. Unregistering twice gives no error.
TEST(LaunchAtLoginTest, XdgAutostartEntryComesAndGoes) {
  testing::TempDir dir;
  XdgAutostartService service(dir / "autostart", "/opt/Par lune/bin/par\"lune");
  EXPECT_EQ(service.status(), LaunchAtLogin::Status::notRegistered);
  EXPECT_FALSE(service.registerApp());
  EXPECT_EQ(service.status(), LaunchAtLogin::Status::enabled);
  const std::string text = testing::readFile(service.entryPath());
  EXPECT_NE(text.find("Exec=\"/opt/Par lune/bin/par\\\"lune\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Type=Application\n"), std::string::npos);
  EXPECT_FALSE(service.unregisterApp());
  EXPECT_EQ(service.status(), LaunchAtLogin::Status::notRegistered);
  EXPECT_FALSE(service.unregisterApp()) << "removing an absent entry is no failure";

}

// The desktop turns the entry off without removing it: through the user's own entry, or a
// system-wide one of the same name. That reads as requiresApproval, which the settings explain.
TEST(LaunchAtLoginTest, XdgEntryTurnedOffByTheDesktopAsksForApproval) {
  using S = LaunchAtLogin::Status;
  // A minimal entry of ours; cases add Hidden or the GNOME switch to it, or put entries in the
  // system folders.
  const std::string ours = "[Desktop Entry]\nType=Application\nName=Parlune\nExec=parlune\n";
  struct Case {
    const char* name;
    std::optional<std::string> user;     // the user's parlune.desktop, when there is one
    std::optional<std::string> first;    // the first system-wide folder's
    std::optional<std::string> second;   // the second one's
    S expected;
  };
  const std::vector<Case> cases = {
      {"no entry anywhere", std::nullopt, std::nullopt, std::nullopt, S::notRegistered},
      {"the user's entry", ours, std::nullopt, std::nullopt, S::enabled},
      {"user's Hidden=true", ours + "Hidden=true\n", std::nullopt, std::nullopt, S::requiresApproval},
      {"user's GNOME switch off", ours + "X-GNOME-Autostart-enabled=false\n", std::nullopt, std::nullopt,
       S::requiresApproval},
      {"spaces around the equals sign", ours + "Hidden = true\n", std::nullopt, std::nullopt, S::requiresApproval},
      {"CRLF line ends", "[Desktop Entry]\r\nExec=parlune\r\nX-GNOME-Autostart-enabled=false\r\n", std::nullopt,
       std::nullopt, S::requiresApproval},
      {"Hidden=false", ours + "Hidden=false\n", std::nullopt, std::nullopt, S::enabled},
      {"GNOME switch on", ours + "X-GNOME-Autostart-enabled=true\n", std::nullopt, std::nullopt, S::enabled},
      {"a comment says nothing", ours + "# Hidden=true\n", std::nullopt, std::nullopt, S::enabled},
      {"another group says nothing", ours + "[Desktop Action Quit]\nHidden=true\n", std::nullopt, std::nullopt,
       S::enabled},
      {"system-wide entry hidden", ours, "[Desktop Entry]\nHidden=true\n", std::nullopt, S::requiresApproval},
      {"later system-wide entry switched off", ours, ours, "[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n",
       S::requiresApproval},
      {"system-wide entry on", ours, ours + "X-GNOME-Autostart-enabled=true\n", std::nullopt, S::enabled},
      {"a hidden system-wide entry registers nothing", std::nullopt, "[Desktop Entry]\nHidden=true\n", std::nullopt,
       S::notRegistered},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    // Two system folders, in order, stand in for the folders of XDG_CONFIG_DIRS.
    const std::vector<std::filesystem::path> system = {dir / "etc" / "autostart", dir / "usr" / "autostart"};
    // Writes an entry only when the case has text; binary mode keeps CRLF line ends as written.
    const auto put = [](const std::filesystem::path& folder, const std::optional<std::string>& text) {
      if (!text) return;
      std::filesystem::create_directories(folder);
      std::ofstream(folder / XdgAutostartService::entryName, std::ios::binary) << *text;
    };
    put(dir / "autostart", c.user);
    put(system[0], c.first);
    put(system[1], c.second);
    // An entry of another name hides nothing of ours.
    std::filesystem::create_directories(system[0]);
    std::ofstream(system[0] / "other.desktop") << "[Desktop Entry]\nHidden=true\n";
    XdgAutostartService service(dir / "autostart", "/usr/bin/parlune", system);
    EXPECT_EQ(service.status(), c.expected);
  }
}

// Turned off by the desktop, the switch still reads as on; turning it off and on again writes
// Parlune's own entry, which starts again.
TEST(LaunchAtLoginTest, AnEntryTurnedOffComesBackThroughTheSwitch) {
  // Our own entry with Hidden=true added is how the desktop turns it off. That reads as
  // requiresApproval, which isOn still counts as on. Turning the switch off deletes the file, and
  // turning it on writes a fresh entry without Hidden.
  testing::TempDir dir;
  auto service = std::make_unique<XdgAutostartService>(dir / "autostart", "/usr/bin/parlune");
  auto* xdg = service.get();
  std::filesystem::create_directories(dir / "autostart");
  std::ofstream(xdg->entryPath()) << xdg->entry() << "Hidden=true\n";
  LaunchAtLogin login(std::move(service));
  EXPECT_EQ(login.status(), LaunchAtLogin::Status::requiresApproval);
  EXPECT_TRUE(login.isOn());
  login.setEnabled(false);
  EXPECT_EQ(login.status(), LaunchAtLogin::Status::notRegistered);
  EXPECT_FALSE(std::filesystem::exists(xdg->entryPath()));
  login.setEnabled(true);
  EXPECT_EQ(login.status(), LaunchAtLogin::Status::enabled);
  EXPECT_FALSE(login.error());
}

// Unset or empty XDG_CONFIG_DIRS gives /etc/xdg/autostart. Otherwise the colon-separated folders
// keep their order, relative and empty ones are dropped, and autostart is added to each:
// "/opt/xdg:relative/xdg::/etc/xdg" gives two folders.
TEST(LaunchAtLoginTest, SystemFoldersComeFromXdgConfigDirs) {
  using Paths = std::vector<std::filesystem::path>;
  struct Case {
    const char* name;
    std::optional<std::string> dirs;
    Paths expected;
  };
  const std::vector<Case> cases = {
      {"unset", std::nullopt, {"/etc/xdg/autostart"}},
      {"empty", "", {"/etc/xdg/autostart"}},
      {"in order, relative ones and empty ones left out", "/opt/xdg:relative/xdg::/etc/xdg",
       {"/opt/xdg/autostart", "/etc/xdg/autostart"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string, std::less<>> env;
    // The variable is set only when the case has a value, so "unset" and "empty" test different
    // inputs.
    if (c.dirs) env["XDG_CONFIG_DIRS"] = *c.dirs;
    sonalith::Environment::ScopedOverride scoped(env);
    EXPECT_EQ(XdgAutostartService::defaultSystemFolders(), c.expected);
  }
}

// start() returns the scripted startError; inSession sets sessionInProgress() and checks counts
// background checks. The cycle callbacks tests call on it come from the Updater base.
struct ScriptedUpdater final : Updater {
  std::optional<Error> startError;
  bool inSession = false;
  int checks = 0;
  std::optional<Error> start() override { return startError; }
  bool sessionInProgress() const override { return inSession; }
  void checkForUpdatesInBackground() override { ++checks; }
};

struct UpdateRig {
  ManualScheduler scheduler;
  ScriptedUpdater* updater = nullptr;
  std::unique_ptr<UpdateController> controller;
  // The controller is started in the constructor, so each test begins with start() already run.
  explicit UpdateRig(std::optional<Updater::Error> startError = std::nullopt) {
    auto u = std::make_unique<ScriptedUpdater>();
    u->startError = std::move(startError);
    updater = u.get();
    controller = std::make_unique<UpdateController>(std::move(u), scheduler);
    controller->start();
  }
};

using State = UpdateController::State;
using Result = UpdateController::CheckResult;

// Codes 1001 and 2001 in Updater's own domain read as up to date. Any other error gives failed
// with its message, and no error gives no result. After six seconds an up-to-date result is
// cleared, while a failure stays.
TEST(UpdateControllerTest, CycleEndingsGiveTheirResults) {
  struct Case {
    const char* name;
    std::optional<Updater::Error> error;
    std::optional<Result> result;
  };
  const std::vector<Case> cases = {
      {"no error", std::nullopt, std::nullopt},
      {"no update", Updater::Error{Updater::errorDomain, 1001, "none"}, Result{Result::Kind::upToDate, {}}},
      {"2001", Updater::Error{Updater::errorDomain, 2001, "cancelled"}, Result{Result::Kind::upToDate, {}}},
      {"other", Updater::Error{"net", 7, "offline"}, Result{Result::Kind::failed, "offline"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRig rig;
    ASSERT_TRUE(rig.controller->isAvailable());
    rig.controller->checkForUpdates();
    rig.controller->checkForUpdates();
    EXPECT_EQ(rig.updater->checks, 1) << "a second check while checking does nothing";
    EXPECT_EQ(rig.controller->state().kind, State::Kind::checking);
    // Ends the check the controller started.
    rig.updater->didFinishUpdateCycle(c.error);
    EXPECT_EQ(rig.controller->state().kind, State::Kind::idle);
    EXPECT_EQ(rig.controller->lastCheckResult(), c.result);
    rig.scheduler.advance(std::chrono::seconds(6));
    if (c.result && c.result->kind == Result::Kind::upToDate) EXPECT_FALSE(rig.controller->lastCheckResult());
    else EXPECT_EQ(rig.controller->lastCheckResult(), c.result) << "a failure stays";
  }
}

// A found update moves to downloading with its version. Once install-on-quit is accepted, the
// cycle's end gives readyToInstall even with an error, and installNow() returns a callable that
// runs the stored install.
TEST(UpdateControllerTest, ScheduledUpdateWaitsToInstall) {
  UpdateRig rig;
  rig.updater->didFindValidUpdate("2.1");
  EXPECT_EQ(rig.controller->state(), (State{State::Kind::downloading, "2.1"}));
  int installs = 0;
  EXPECT_TRUE(rig.updater->willInstallUpdateOnQuit("2.1", [&] { ++installs; }));
  rig.updater->didFinishUpdateCycle(Updater::Error{"net", 1, "x"});
  EXPECT_EQ(rig.controller->state(), (State{State::Kind::readyToInstall, "2.1"}));
  EXPECT_FALSE(rig.controller->lastCheckResult()) << "a scheduled check reports no result";
  rig.controller->installNow()();
  EXPECT_EQ(installs, 1);
}

// A new check clears an up-to-date result at once, three seconds in and before it would expire.
// The failure from the second check is still there after ten seconds.
TEST(UpdateControllerTest, NewCheckClearsAnUpToDateResultAtOnce) {
  UpdateRig rig;
  rig.controller->checkForUpdates();
  rig.updater->didFinishUpdateCycle(Updater::Error{Updater::errorDomain, 1001, "none"});
  rig.scheduler.advance(std::chrono::seconds(3));
  rig.controller->checkForUpdates();
  EXPECT_FALSE(rig.controller->lastCheckResult());
  rig.updater->didFinishUpdateCycle(Updater::Error{"net", 2, "offline"});
  rig.scheduler.advance(std::chrono::seconds(10));
  EXPECT_EQ(rig.controller->lastCheckResult(), (Result{Result::Kind::failed, "offline"}));
}

// No feed is the normal state of a packaged installation: an info line, never an error.
TEST(UpdateControllerTest, StartFailuresAreLoggedByWhatWentWrong) {
  using Level = Logger::Level;
  // Case holds a unique_ptr, so the loop takes each case by non-const reference to move its
  // updater into the controller.
  struct Case {
    const char* name;
    std::unique_ptr<Updater> updater;
    Level level;
    std::string line;
  };
  auto failing = std::make_unique<ScriptedUpdater>();
  failing->startError = Updater::Error{"ParluneFeed", 1, "The update feed has no valid signing key"};
  Case cases[] = {
      {"no feed", std::make_unique<UnconfiguredUpdater>(), Level::info,
       "Updater not started: Updates are not configured for this installation"},
      {"broken feed", std::move(failing), Level::error, "Updater failed to start: The update feed has no valid signing key"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Logger::Record> records;
    // Only the Updates category is collected, and the sink is cleared before the checks so no
    // record made later reaches records.
    Logger::setSinkForTesting([&](const Logger::Record& r) {
      if (r.category == "Updates") records.push_back(r);
    });
    ManualScheduler scheduler;
    UpdateController controller(std::move(c.updater), scheduler);
    controller.start();
    Logger::setSinkForTesting({});
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, c.level);
    EXPECT_EQ(records[0].message, c.line);
    EXPECT_FALSE(controller.isAvailable());
  }
}

// Without a feed, a check leaves the state idle. With a session already in progress, a check does
// not call the updater, so checks stays 0.
TEST(UpdateControllerTest, WithoutAFeedUpdatesAreNotAvailable) {
  ManualScheduler scheduler;
  UpdateController controller(std::make_unique<UnconfiguredUpdater>(), scheduler);
  controller.start();
  EXPECT_FALSE(controller.isAvailable());
  controller.checkForUpdates();
  EXPECT_EQ(controller.state().kind, State::Kind::idle);

  UpdateRig busy;
  busy.updater->inSession = true;
  busy.controller->checkForUpdates();
  EXPECT_EQ(busy.updater->checks, 0);
}

}  // namespace
}  // namespace parlune
