#pragma once

#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include <functional>

#include "Parlune/HUD/RecordingHUD.hpp"

namespace parlune {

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
