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
  HUDWindow();
  void show(const HUDModel& model, HUDPosition position) override;
  void update(const HUDModel& model) override;
  void hide() override { QWidget::hide(); }
  bool isVisible() const override { return QWidget::isVisible(); }
  static QString phaseText(const HUDModel& model);

 private:
  void place(HUDPosition position);
  QLabel* main_;
  QLabel* notice_;
  QLabel* tag_;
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
