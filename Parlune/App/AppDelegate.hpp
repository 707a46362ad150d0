#pragma once

// First: the monitor has a member named like Qt's `emit` keyword macro.
#include "Parlune/Dictation/DictationController.hpp"

#include <QMenu>
#include <QSystemTrayIcon>

#include <memory>

#include "Parlune/App/MenuContent.hpp"
#include "Parlune/MainWindow/MainWindowController.hpp"
#include "Parlune/Updates/UpdateController.hpp"
#include "Parlune/Onboarding/OnboardingWindowController.hpp"

namespace parlune {

// The dependencies of the running application: the desktop's real components.
DictationDependencies liveDependencies();
// The feed updater when the installation names a feed, otherwise one that reports updates as not
// configured.
std::unique_ptr<Updater> installedUpdater();

// Owns the two long-lived objects of the process, the dictation controller and the updater,
// and decides the start-up order, what a reopen shows and what happens at quit. Main thread.
class AppDelegate {
 public:
  AppDelegate(DictationDependencies deps, std::unique_ptr<Updater> updater);
  ~AppDelegate();

  void applicationDidFinishLaunching();
  void applicationShouldHandleReopen(bool hasVisibleWindows);
  void applicationWillTerminate();
  // Another launch of the application while this one runs: the reopen road, and a window that is
  // already open comes to the front.
  void reopen();

  DictationController& controller() { return *controller_; }
  UpdateController& updates() { return *updates_; }
  // The first-run guide, created on first use; closing it leads to the main window.
  OnboardingWindowController& onboarding();
  // The main window, created on first use and kept for the run.
  MainWindowController& mainWindow();
  void showMainWindow() { mainWindow().show(); }
  // The menu's "Open Parlune…" and a reopen: the main window once onboarding is completed,
  // the guide before.
  void openParlune();
  bool trayShown() const { return tray_ && tray_->isVisible(); }
  // The tray item and its menu, created when launching finishes.
  QSystemTrayIcon* tray() { return tray_.get(); }
  // Started by applicationDidFinishLaunching unless the process runs under a test host.
  bool started() const { return started_; }

 private:
  void refreshTray();

  std::unique_ptr<DictationController> controller_;
  std::unique_ptr<UpdateController> updates_;
  std::unique_ptr<OnboardingWindowController> onboarding_;
  std::unique_ptr<MainWindowController> mainWindow_;
  std::unique_ptr<MenuContent> menuContent_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  std::string shownSymbol_;
  bool started_ = false;
};

}  // namespace parlune
