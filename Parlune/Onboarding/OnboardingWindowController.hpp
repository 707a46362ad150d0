#pragma once

#include <functional>
#include <memory>

class QQuickWindow;

namespace parlune {
class AppWindow;
}

namespace parlune {

class DictationController;
class OnboardingFlow;

// The first-run guide's window: built on `show()`, forgotten when it closes, so the next
// `show()` starts again at the welcome page while an open guide keeps its page. Closing it, by
// the window's close button or by "Done", on any page, completes onboarding: the setting is
// written, the speech model prepares and the cleaner warms up, and only then `onClose` runs, so
// whatever it opens already sees a completed onboarding. Main thread; the controller must outlive
// it.
class OnboardingWindowController {
 public:
  static constexpr int width = 560;
  static constexpr int height = 480;
  static constexpr const char* title = "Welcome to Parlune";

  explicit OnboardingWindowController(DictationController& controller);
  ~OnboardingWindowController();
  OnboardingWindowController(const OnboardingWindowController&) = delete;
  OnboardingWindowController& operator=(const OnboardingWindowController&) = delete;

  // Builds the window when there is none, then brings it to the front and asks for the focus.
  void show();
  // Set by the owner; replaced, never added to.
  std::function<void()> onClose;
  // Set by the owner: whether a tray icon shows, asked each time the window is made.
  std::function<bool()> trayShown;

  // The open guide's window and root presenter; null before the first show() and after a close.
  QQuickWindow* window() const;
  OnboardingFlow* flow() const;

 private:
  void makeWindow();
  void windowWillClose();

  DictationController& controller_;
  std::unique_ptr<AppWindow> window_;
  OnboardingFlow* flow_ = nullptr;
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace parlune
