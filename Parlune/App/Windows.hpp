#pragma once

#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include <functional>

#include "Parlune/HUD/RecordingHUD.hpp"

namespace parlune {

// The recording indicator: a small frameless always-on-top window that never takes focus,
// showing the phase, the notice line and the tag.
class HUDWindow final : public QWidget, public HUDPanel {
 public:
  explicit HUDWindow(HUDModel& model);
  bool isVisible() const override { return QWidget::isVisible(); }
  void setFrame(const QRectF& frame) override { setGeometry(frame.toRect()); }
  void setAlpha(double alpha) override { setWindowOpacity(alpha); }
  void animateAlpha(double alpha, Scheduler::Duration) override { setWindowOpacity(alpha); }
  void orderFront() override {
    QWidget::show();
    raise();
  }
  void orderOut() override { QWidget::hide(); }
  void setExpandAnimation(HUDAnimation) override {}
  static QString phaseText(const HUDModel& model);

 private:
  void refresh();
  HUDModel& model_;
  QLabel* main_;
  QLabel* notice_;
  QLabel* tag_;
};

// The model-download card with its two buttons.
class DownloadCardWindow final : public QWidget, public DownloadCardPanel {
 public:
  DownloadCardWindow();
  void show(const std::optional<ModelDownload>& download) override;
  void nudge() override;
  void hide() override { QWidget::hide(); }
  bool isVisible() const override { return QWidget::isVisible(); }
  static QString text(const std::optional<ModelDownload>& download);

 private:
  QLabel* label_;
};

// The first-run guide in its least form: a greeting and a button; closing it completes the
// first run.
class WelcomeWindow final : public QWidget {
 public:
  WelcomeWindow();
  std::function<void()> onClose;

 protected:
  void closeEvent(QCloseEvent* event) override;
};

}  // namespace parlune
