#pragma once

#include <memory>

#include "Parlune/HUD/RecordingHUD.hpp"

class QQmlEngine;
class QQuickItem;

namespace parlune {

class FloatingPanel;
class HUDPresenter;

// The application's HUD panel: a floating panel that takes no click anywhere, showing the HUD
// view over the model. Its alpha is the view's opacity, so fades need no compositor. Main thread.
class FloatingHUDPanel final : public HUDPanel {
 public:
  // `engine`: the application's QML engine, readied for the views; nullptr gives the panel one
  // of its own. The clock of the hands-free time runs on `scheduler`.
  FloatingHUDPanel(HUDModel& model, Scheduler& scheduler, QQmlEngine* engine = nullptr);
  ~FloatingHUDPanel() override;

  bool isVisible() const override;
  void setFrame(const QRectF& frame) override;
  void setAlpha(double alpha) override;
  void animateAlpha(double alpha, Scheduler::Duration duration) override;
  void orderFront() override;
  void orderOut() override;
  void setExpandAnimation(HUDAnimation animation) override;

  double alpha() const;
  FloatingPanel& window() { return *window_; }
  // The HUD view, or null when it failed to load (logged).
  QQuickItem* view() const;

 private:
  std::unique_ptr<HUDPresenter> presenter_;
  std::unique_ptr<FloatingPanel> window_;
};

}  // namespace parlune
