#pragma once

#include <functional>
#include <memory>

class QQuickWindow;

namespace parlune {
class AppWindow;
}

namespace platform {
class Clipboard;
class Workspace;
}  // namespace platform

namespace parlune {

class DictationController;
class MainNavigation;
class MainWindowModel;
class UpdateController;

// The application's one ordinary window: built on `show()`, forgotten when it closes; the
// navigation outlives it, so the next window shows the section and tab the last one did. Its
// frame is kept in the settings. Main thread; everything it is given must outlive it.
class MainWindowController {
 public:
  static constexpr int width = 900;
  static constexpr int height = 660;
  static constexpr int minimumWidth = 760;
  static constexpr int minimumHeight = 560;
  static constexpr const char* title = "Parlune";

  MainWindowController(DictationController& controller, UpdateController& updates,
                       std::function<void()> showWelcomeGuide, platform::Clipboard& clipboard,
                       platform::Workspace& workspace);
  ~MainWindowController();
  MainWindowController(const MainWindowController&) = delete;
  MainWindowController& operator=(const MainWindowController&) = delete;

  // Builds the window when there is none, then brings it to the front and asks for the focus.
  void show();

  MainNavigation& navigation() { return *navigation_; }
  // The open window and its root presenter; null before the first show() and after a close.
  QQuickWindow* window() const;
  MainWindowModel* model() const;

 private:
  void makeWindow();
  void windowWillClose();
  void saveFrame();

  DictationController& controller_;
  UpdateController& updates_;
  std::function<void()> showWelcomeGuide_;
  platform::Clipboard& clipboard_;
  platform::Workspace& workspace_;
  std::unique_ptr<MainNavigation> navigation_;
  std::unique_ptr<AppWindow> window_;
  MainWindowModel* model_ = nullptr;
};

}  // namespace parlune
