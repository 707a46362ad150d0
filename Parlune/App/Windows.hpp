#pragma once

#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include <functional>

namespace parlune {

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
