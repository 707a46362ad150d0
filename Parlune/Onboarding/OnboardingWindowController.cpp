// First: the monitor has a member named like Qt's `emit` keyword macro.
#include "Parlune/Dictation/DictationController.hpp"

#include "Parlune/Onboarding/OnboardingWindowController.hpp"

#include "Parlune/Onboarding/OnboardingFlow.hpp"
#include "Parlune/Shared/UI/AppWindow.hpp"

namespace parlune {

OnboardingWindowController::OnboardingWindowController(DictationController& controller) : controller_(controller) {}

OnboardingWindowController::~OnboardingWindowController() {
  // Torn down with the application: no closing sequence.
  if (window_) window_->willClose = nullptr;
}

QQuickWindow* OnboardingWindowController::window() const { return window_.get(); }
OnboardingFlow* OnboardingWindowController::flow() const { return window_ ? flow_ : nullptr; }

void OnboardingWindowController::show() {
  if (!window_) makeWindow();
  window_->bringToFront();
}

void OnboardingWindowController::makeWindow() {
  auto window = std::make_unique<AppWindow>();
  std::weak_ptr<char> alive = alive_;
  // "Done" closes the window as its close button does, so both run the same sequence.
  flow_ = new OnboardingFlow(
      controller_,
      [this, alive] {
        if (alive.lock() && window_) window_->close();
      },
      nullptr, window.get());
  if (trayShown) flow_->setTrayShown(trayShown());
  window->load(QUrl(QStringLiteral("qrc:/Parlune/Onboarding/OnboardingView.qml")), QStringLiteral("flow"), flow_);

  window->setTitle(QString::fromLatin1(title));
  // Closable, not resizable and without a minimise button.
  window->setFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  const QSize size(width, height);
  window->setMinimumSize(size);
  window->setMaximumSize(size);
  window->resize(size);
  window->centre(QSize(width, height));
  window->willClose = [this, alive] {
    if (alive.lock()) windowWillClose();
  };
  window_ = std::move(window);
}

void OnboardingWindowController::windowWillClose() {
  flow_->windowClosed();
  controller_.settings().set(settingKeys::onboardingCompleted, true);
  controller_.speechModel().prepare();
  controller_.cleaner().warmUp();
  // Still inside the window's own close: it goes once the event is done with it.
  window_->willClose = nullptr;
  window_.release()->deleteLater();
  flow_ = nullptr;
  if (onClose) onClose();
}

}  // namespace parlune
