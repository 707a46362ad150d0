/*
 * Wires the desktop's real components into the dictation controller and the updater, and runs the
 * application's life cycle around them. liveDependencies keeps the X11 keyboard tap and the Qt
 * audio device system as function statics that last the whole process. AppDelegate creates the
 * controller and the update controller up front, but nothing runs until
 * applicationDidFinishLaunching applies the theme, starts both, builds the tray menu and shows the
 * guide or the main window. Both windows are created on first use and kept; the onboarding setting
 * decides which one a reopen shows. At quit, model loads are cancelled, the cleaner is shut down
 * and records are flushed.
 */
#include "Parlune/App/AppDelegate.hpp"

#include "Base/Environment.hpp"

#include <QApplication>
#include <QClipboard>
#include <QQuickWindow>
#include <QStandardPaths>

#include <cstdio>
#include <cstring>

#include "Parlune/App/FeedUpdater.hpp"
#include "Parlune/App/TrayIcon.hpp"
#include "Parlune/Dictation/LiveComponents.hpp"
#include "Parlune/HUD/DownloadCardWindow.hpp"
#include "Parlune/HUD/FloatingHUDPanel.hpp"
#include "Parlune/HUD/QtCuePlayer.hpp"
#include "Parlune/Insertion/InsertionServices.hpp"
#include "Platform/Audio/AudioCaptureEngine.hpp"
#include "Platform/Audio/QtAudioDeviceSystem.hpp"
#include "Platform/Desktop/X11KeyboardTap.hpp"
#include "Sonalith/Catalog/ModelRegistry.hpp"


namespace parlune {

DictationDependencies liveDependencies() {
  // Created on the first call and kept for the process; a second call reuses the same tap and
  // device system.
  static platform::X11KeyboardTap tap;
  static platform::QtAudioDeviceSystem deviceSystem;
  DictationDependencies deps;
  deps.settings = &Settings::standard();
  deps.scheduler = &QtScheduler::main();
  deps.workspace = InsertionServices::live().workspace;
  deps.keyboardTap = &tap;
  // No prompts on this desktop: the session may use the microphone, and the global hotkey needs
  // an X server to tap.
  deps.grants = [] {
    // Under any Qt platform plugin other than xcb (X11), such as wayland, the second grant is
    // false.
    return dictation::Grants{true, QGuiApplication::platformName() == QLatin1String("xcb")};
  };
  // The device manager and the recorder are both built over the same deviceSystem.
  deps.devices = std::make_unique<dictation::LiveDevices>(std::make_unique<AudioDeviceManager>(deviceSystem));
  deps.recorder = std::make_unique<dictation::LiveRecorder>(
      std::make_unique<AudioRecorder>(platform::makeDefaultCaptureEngineFactory(), deviceSystem));
  // The hub the registry names (its environment override included) serves both models.
  const std::string hub = sonalith::ModelRegistry::baseURL();
  deps.speechModel = std::make_unique<dictation::LiveSpeechModel>(std::make_shared<ParakeetEngine>(hub));
  deps.voiceActivity = std::make_unique<dictation::LiveVoiceActivity>(
      std::make_unique<VoiceActivity>(VoiceActivity::packageLoader(hub)));
  deps.inserter = std::make_unique<dictation::LiveInserter>();
  deps.targets = std::make_unique<dictation::LiveTargetLookup>();
  deps.editWatcher = std::make_unique<dictation::LiveEditWatch>();
  deps.loginItems = std::make_unique<XdgAutostartService>(XdgAutostartService::defaultFolder(),
                                                          QCoreApplication::applicationFilePath().toStdString(),
                                                          XdgAutostartService::defaultSystemFolders());
  deps.dataFolder = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation).toStdString();
  deps.screens = std::make_unique<QtScreenProvider>();
  // Both panels are factories: each call builds a new window for the model or presenter passed in.
  deps.hudPanel = [](HUDModel& model) { return std::make_unique<FloatingHUDPanel>(model, QtScheduler::main()); };
  deps.downloadCardPanel = [](DownloadCardPresenter& view) { return std::make_unique<DownloadCardWindow>(view); };
  deps.cuePlayer = std::make_unique<QtCuePlayer>();
  return deps;
}

// Without a feed configuration at the installed path, an updater that only reports "not
// configured" takes the feed updater's place.
std::unique_ptr<Updater> installedUpdater() {
  auto config = UpdateFeedConfig::load(UpdateFeedConfig::installedPath());
  if (!config) return std::make_unique<UnconfiguredUpdater>();
  const std::filesystem::path folder =
      QStandardPaths::writableLocation(QStandardPaths::CacheLocation).toStdString() + "/Updates";
  // Beside the user's other stores, so clearing the cache does not forget the releases seen.
  const std::filesystem::path accepted =
      QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation).toStdString() + "/Parlune/Update.json";
  return std::make_unique<FeedUpdater>(std::move(*config), folder, accepted, UpdateController::currentVersion(),
                                       [](const std::string& path) {
                                         if (auto* workspace = InsertionServices::live().workspace)
                                           workspace->openURL("file://" + path);
                                       });
}

// Only constructs. Nothing is started until applicationDidFinishLaunching.
AppDelegate::AppDelegate(DictationDependencies deps, std::unique_ptr<Updater> updater) {
  controller_ = std::make_unique<DictationController>(std::move(deps));
  updates_ = std::make_unique<UpdateController>(std::move(updater), QtScheduler::main());
}

AppDelegate::~AppDelegate() = default;

OnboardingWindowController& AppDelegate::onboarding() {
  if (!onboarding_) {
    // Both callbacks capture this, so the guide must not outlive the delegate; onboarding_ owns
    // it.
    onboarding_ = std::make_unique<OnboardingWindowController>(*controller_);
    onboarding_->onClose = [this] { showMainWindow(); };
    onboarding_->trayShown = [this] { return trayShown(); };
  }
  return *onboarding_;
}

MainWindowController& AppDelegate::mainWindow() {
  if (!mainWindow_) {
    const InsertionServices& services = InsertionServices::live();
    // The window's third argument shows the guide again, creating it first if needed.
    mainWindow_ = std::make_unique<MainWindowController>(
        *controller_, *updates_, [this] { onboarding().show(); }, *services.clipboard, *services.workspace);
  }
  return *mainWindow_;
}

void AppDelegate::openParlune() {
  if (controller_->settings().get(settingKeys::onboardingCompleted)) showMainWindow();
  else onboarding().show();
}

void AppDelegate::applicationDidFinishLaunching() {
  // Theming is skipped unless the instance is a QApplication; app itself is unused beyond that
  // check.
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
    (void)app;
    apply(controller_->theme());
  }
  // A process started as a test host (for in-app tests) stops after the theme.
  if (sonalith::Environment::get("PARLUNE_TEST_HOST")) return;

  const bool onboarded = controller_->settings().get(settingKeys::onboardingCompleted);
  // Runs only in a normal launch, after the theme, and before the tray reads the controller's
  // symbol and status.
  controller_->start(onboarded, onboarded);
  updates_->start();
  started_ = true;

  menuContent_ = std::make_unique<MenuContent>(
      *controller_, [this] { openParlune(); }, [] { QCoreApplication::quit(); },
      [](const std::string& text) {
        if (auto* clipboard = QGuiApplication::clipboard()) clipboard->setText(QString::fromStdString(text));
      });
  menu_ = std::make_unique<QMenu>();
  // Repopulates the menu each time it is about to open, and once now so it has content before the
  // first opening.
  QObject::connect(menu_.get(), &QMenu::aboutToShow, menu_.get(), [this] { menuContent_->populate(*menu_); });
  menuContent_->populate(*menu_);
  tray_ = std::make_unique<QSystemTrayIcon>();
  tray_->setContextMenu(menu_.get());
  refreshTray();
  // The observer captures this and keeps the icon, the tooltip and an open menu in step with the
  // controller.
  controller_->addObserver([this] { refreshTray(); });
  // The tray object exists even when no tray is available, in which case trayShown reports false.
  if (QSystemTrayIcon::isSystemTrayAvailable()) tray_->show();
  else std::fprintf(stderr, "Parlune: no system tray on this desktop; running without a tray icon\n");

  if (onboarded) showMainWindow();
  else onboarding().show();
}

// Before launching finishes there is no tray and nothing happens.
void AppDelegate::refreshTray() {
  if (!tray_) return;
  const std::string symbol = controller_->menuBarSymbol();
  // The icon is rebuilt only when the symbol changes, with shownSymbol_ starting empty. The
  // tooltip is set on every call: the bare name for "mic", and the status text appended for any
  // other symbol.
  if (symbol != shownSymbol_) {
    tray_->setIcon(makeTrayIcon(symbol));
    shownSymbol_ = symbol;
  }
  tray_->setToolTip(symbol == "mic" ? QStringLiteral("Parlune")
                                    : QString::fromStdString("Parlune: " + controller_->statusText()));
  if (menu_ && menu_->isVisible()) menuContent_->populate(*menu_);
}

void AppDelegate::applicationShouldHandleReopen(bool hasVisibleWindows) {
  if (hasVisibleWindows) return;
  openParlune();
}

void AppDelegate::reopen() {
  Logger("App").notice("Another launch asked to reopen");
  // A window that has not been created yet counts as not visible.
  const QWindow* guide = onboarding_ ? onboarding_->window() : nullptr;
  const QWindow* main = mainWindow_ ? mainWindow_->window() : nullptr;
  const bool guideVisible = guide && guide->isVisible();
  const bool mainVisible = main && main->isVisible();
  // When neither window is visible, this goes on to openParlune.
  applicationShouldHandleReopen(guideVisible || mainVisible);
  // A window that is open already comes to the front.
  if (guideVisible) onboarding_->show();
  if (mainVisible) mainWindow_->show();
}

void AppDelegate::applicationWillTerminate() {
  // Model loads are cancelled and the cleaner is shut down before the records are flushed.
  controller_->cancelModelLoads();
  controller_->cleaner().shutdown();
  // The last dictation's history and statistics may still be on their way to disk.
  controller_->flushRecords();
}

}  // namespace parlune
